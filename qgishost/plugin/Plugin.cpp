// The QGIS plugin: the running project as the host's object model, the map
// window QGIS's map canvas. Loaded by QGIS through the C entry points below.
#include <QAction>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QPointer>

#include <qgisinterface.h>
#include <qgisplugin.h>
#include <qgsapplication.h>
#include <qgsmapcanvas.h>
#include <qgsmessagelog.h>
#include <qgsprocessingregistry.h>
#include <qgsproject.h>

#include <unistd.h>

#include <memory>

#include "geodesy/Geodesy.h"
#include "host/Tavrel_TLB.h"
#include "host/server/qt/QtLoop.h"
#include "host/server/Server.h"
#include "hostmodel/model/Model.h"
#include "qgishost/model/QgisModel.h"
#include "qgishost/plugin/Controls.h"
#include "qgishost/plugin/MarkDialog.h"
#include "qgishost/processing/Provider.h"

namespace {

const QString kName = QStringLiteral("msk74host");
const QString kConvertedKey = QStringLiteral("converted");

// The data sources converted since they were last marked, kept across
// QGIS's sessions: msk74host.ini in the profile's folder.
QString ConvertedPath() { return QgsApplication::qgisSettingsDirPath() + QStringLiteral("msk74host.ini"); }
const QString kDescription = QStringLiteral("Serves the project to the msk74 tool as its host");
const QString kCategory = QStringLiteral("Plugins");
const QString kVersion = QStringLiteral("0.1");
const QString kIcon;
const QString kMenu = QStringLiteral("&MSK-74");

class CanvasView final : public qgishost::MapCanvasView {
public:
    explicit CanvasView(QgsMapCanvas* canvas) : canvas_(canvas) {}
    QgsRectangle Extent() const override { return canvas_ ? canvas_->extent() : QgsRectangle(); }
    QSize Size() const override { return canvas_ ? canvas_->size() : QSize(); }
    QgsCoordinateReferenceSystem Crs() const override {
        return canvas_ ? canvas_->mapSettings().destinationCrs() : QgsCoordinateReferenceSystem();
    }

private:
    QPointer<QgsMapCanvas> canvas_;
};

class HostPlugin final : public QgisPlugin {
public:
    explicit HostPlugin(QgisInterface* iface)
        : QgisPlugin(kName, kDescription, kCategory, kVersion, QgisPlugin::UI), iface_(iface) {}

    void initGui() override {
        model_ = std::make_unique<qgishost::QgisModel>(*QgsProject::instance(),
                                                       std::make_shared<CanvasView>(iface_->mapCanvas()));
        // The converted sources in a file of the plugin's own beside this
        // profile's settings (which a start script may write anew).
        const qgishost::ConvertedStore store{
            [] { return QSettings(ConvertedPath(), QSettings::IniFormat).value(kConvertedKey).toStringList(); },
            [](const QStringList& sources) {
                QSettings file(ConvertedPath(), QSettings::IniFormat);
                file.setValue(kConvertedKey, sources);
                file.sync();
            }};
        model_->SetConvertedStore(store);
        // The Processing provider whether or not the project can be served;
        // layers saved after its in-place runs are listed for marking.
        provider_ = new qgishost::Msk74Provider(qgishost::RecordInModel(*model_, store));
        if (!QgsApplication::processingRegistry()->addProvider(provider_)) provider_ = nullptr;
        // The controls that fail calls or end QGIS only where tests ask.
        const bool testing = qgishost::TestControlsAsked();
        tavrel::CallHook hook;
        if (testing) {
            faults_.SetExitHandler([] { ::_exit(3); });
            hook = [this](std::string_view op, std::uint64_t call) { faults_(op, call); };
        }
        server_ = std::make_unique<tavrel::server::Server>(*model_, std::move(hook));
        server_->AddControls(
            qgishost::Controls(*QgsProject::instance(), iface_->mapCanvas(), testing ? &faults_ : nullptr, *model_));
        if (!testing) server_->RemoveControls({"StartCallLog", "CallLog"});
        markAction_ = new QAction(QStringLiteral("Mark converted layers as MSK-74 zone…"), iface_->mainWindow());
        QObject::connect(markAction_, &QAction::triggered, [this] { MarkConverted(); });
        iface_->addPluginToMenu(kMenu, markAction_);
        try {
            server_->Start();
        } catch (const std::exception& e) {
            // Another host holds the name, or there is no session bus: QGIS
            // goes on without serving.
            QgsMessageLog::logMessage(QStringLiteral("cannot serve the project: ") + QString::fromUtf8(e.what()), kName,
                                      Qgis::Critical);
            server_.reset();
            return;
        }
        loop_ = std::make_unique<tavrel::server::QtLoop>(*server_);
        QgsMessageLog::logMessage(QStringLiteral("the project is served as the host's model"), kName, Qgis::Info);
        // Scripts and tests learn that the plugin is up from a file they name.
        if (const QString ready = qEnvironmentVariable("MSK74_QGIS_READY"); !ready.isEmpty()) {
            QFile file(ready);
            if (file.open(QIODevice::WriteOnly)) file.write("ready\n");
        }
    }
    // The provider first (its watches of in-place runs call the model), the
    // loop before the server, the server before the model it serves.
    void unload() override {
        if (provider_) QgsApplication::processingRegistry()->removeProvider(provider_);
        if (markAction_) {
            iface_->removePluginMenu(kMenu, markAction_);
            delete markAction_;
            markAction_ = nullptr;
        }
        loop_.reset();
        server_.reset();
        model_.reset();
    }

private:
    // The layers converted since they were last marked, all into the zone
    // the user picks; each layer refused is said with its reason.
    void MarkConverted() {
        QWidget* window = iface_->mainWindow();
        const std::vector<QString> layers = model_->ConvertedLayers();
        if (layers.empty()) {
            QMessageBox::information(window, kName, QStringLiteral("No layer was converted since it was last marked."));
            return;
        }
        QStringList zones;
        for (const geodesy::ZoneRow& row : geodesy::Msk74Zones)
            zones << QString::fromUtf8(row.text.data(), static_cast<int>(row.text.size()));
        // Each layer with the zone its numbers are of; offered first: the
        // first layer's zone.
        std::vector<qgishost::MarkRow> rows;
        int written = 0;
        for (const QString& id : layers) {
            QgsMapLayer* layer = QgsProject::instance()->mapLayer(id);
            const int zone = model_->ConvertedZone(id);
            rows.push_back({layer ? layer->name() : id, zone});
            written = written ? written : zone;
        }
        qgishost::MarkDialog dialog(rows, zones, written, window);
        if (dialog.exec() != QDialog::Accepted) return;
        const int zone = dialog.Zone();
        QStringList said;
        for (const QString& id : layers) {
            QgsMapLayer* layer = QgsProject::instance()->mapLayer(id);
            const QString name = layer ? layer->name() : id;
            try {
                model_->MarkLayer(id, zone);
                said << QStringLiteral("%1: marked as MSK-74 zone %2").arg(name, zones[zone - 1]);
            } catch (const tavrel::HostError& e) {
                said << QString::fromStdString(e.description());
            }
        }
        QMessageBox::information(window, kName, said.join('\n'));
    }

    QgisInterface* iface_;
    QAction* markAction_ = nullptr;
    QPointer<qgishost::Msk74Provider> provider_;  // the registry's, which deletes it
    tavrel::FaultPlan faults_;
    std::unique_ptr<qgishost::QgisModel> model_;
    std::unique_ptr<tavrel::server::Server> server_;
    std::unique_ptr<tavrel::server::QtLoop> loop_;
};

}  // namespace

QGISEXTERN QgisPlugin* classFactory(QgisInterface* iface) { return new HostPlugin(iface); }
QGISEXTERN const QString* name() { return &kName; }
QGISEXTERN const QString* description() { return &kDescription; }
QGISEXTERN const QString* category() { return &kCategory; }
QGISEXTERN const QString* version() { return &kVersion; }
QGISEXTERN const QString* icon() { return &kIcon; }
QGISEXTERN int type() { return QgisPlugin::UI; }
QGISEXTERN void unload(QgisPlugin* plugin) { delete plugin; }
