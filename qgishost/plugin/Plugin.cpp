// The QGIS plugin: the running project as the host's object model, the map
// window QGIS's map canvas. Loaded by QGIS through the C entry points below.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include <qgisinterface.h>
#include <qgisplugin.h>
#include <qgsapplication.h>
#include <qgsmapcanvas.h>
#include <qgsmessagebar.h>
#include <qgsmessagelog.h>
#include <qgsprocessingregistry.h>
#include <qgsproject.h>

#include <dlfcn.h>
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
#include "qgishost/plugin/Translation.h"
#include "qgishost/processing/Provider.h"

namespace {

using qgishost::Tr;

// What the log's messages are filed under.
const QString kLogTag = QStringLiteral("msk74host");
const QString kConvertedKey = QStringLiteral("converted");

// The data sources converted since they were last marked, kept across
// QGIS's sessions: msk74host.ini in the profile's folder.
QString ConvertedPath() { return QgsApplication::qgisSettingsDirPath() + QStringLiteral("msk74host.ini"); }
// What Plugin Manager shows, read before the plugin is made: in QGIS's
// language from the first of them on.
const QString& Name() {
    static const QString text = (qgishost::InstallTranslator(), QStringLiteral("MSK-74"));
    return text;
}
const QString& Description() {
    static const QString text =
        (qgishost::InstallTranslator(),
         Tr("Converts SK-42 Gauss–Krüger layers into the local system MSK-74 (zones 1, 2, 3) with the legacy "
            "series, bit for bit as the msk74 tool and msk74-convert do: the Processing algorithm "
            "\"SK-42 → MSK-74\" (also in place, with undo), the msk74 tool attached to this QGIS in one click, "
            "and the marking of converted layers as MSK-74."));
    return text;
}
const QString kCategory = QStringLiteral("Plugins");
const QString kVersion = QStringLiteral(MSK74_VERSION);
const QString kIcon = QStringLiteral(":/msk74host/msk74.svg");
const QString kMenu = QStringLiteral("&MSK-74");

// The tool to open: MSK74_TOOL when set (scripts running it from a build
// tree), else the msk74 installed beside the plugin, else msk74 on PATH.
QString ToolPath() {
    if (QString set = qEnvironmentVariable("MSK74_TOOL"); !set.isEmpty()) return set;
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&ToolPath), &self) && self.dli_fname) {
        const QString beside = QFileInfo(QString::fromLocal8Bit(self.dli_fname)).dir().filePath(QStringLiteral("msk74"));
        if (QFileInfo(beside).isExecutable()) return beside;
    }
    return QStandardPaths::findExecutable(QStringLiteral("msk74"));
}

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
        : QgisPlugin(Name(), Description(), kCategory, kVersion, QgisPlugin::UI), iface_(iface) {}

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
        AddActions();
        try {
            server_->Start();
        } catch (const std::exception& e) {
            // Another host holds the name, or there is no session bus: QGIS
            // goes on without serving, and says so when the tool is asked for.
            notServed_ = QString::fromUtf8(e.what());
            QgsMessageLog::logMessage(QStringLiteral("cannot serve the project: ") + notServed_, kLogTag,
                                      Qgis::Critical);
            server_.reset();
            return;
        }
        loop_ = std::make_unique<tavrel::server::QtLoop>(*server_);
        QgsMessageLog::logMessage(QStringLiteral("the project is served as the host's model"), kLogTag, Qgis::Info);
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
        for (QAction* action : {openAction_, markAction_}) {
            if (!action) continue;
            iface_->removePluginMenu(kMenu, action);
            if (action == openAction_) iface_->removeToolBarIcon(action);
            delete action;
        }
        openAction_ = markAction_ = nullptr;
        loop_.reset();
        server_.reset();
        model_.reset();
    }

private:
    // Plugins → MSK-74: the tool (also a toolbar button) and the marking.
    void AddActions() {
        QWidget* window = iface_->mainWindow();
        openAction_ = new QAction(QIcon(kIcon), Tr("Open msk74"), window);
        openAction_->setObjectName(QStringLiteral("msk74OpenTool"));
        openAction_->setToolTip(Tr("Open the msk74 tool attached to this QGIS"));
        QObject::connect(openAction_, &QAction::triggered, [this] { OpenTool(); });
        iface_->addPluginToMenu(kMenu, openAction_);
        iface_->addToolBarIcon(openAction_);
        markAction_ = new QAction(Tr("Mark converted layers as MSK-74 zone…"), window);
        markAction_->setObjectName(QStringLiteral("msk74MarkConverted"));
        QObject::connect(markAction_, &QAction::triggered, [this] { MarkConverted(); });
        iface_->addPluginToMenu(kMenu, markAction_);
    }

    // The tool's window, attached to this QGIS: only when this QGIS serves
    // the project, else a tool would start that cannot attach or would
    // attach to another host.
    void OpenTool() {
        QgsMessageBar* bar = iface_->messageBar();
        if (!server_) {
            bar->pushWarning(Tr("msk74"), Tr("This QGIS does not serve its project to msk74 (%1), so the tool "
                                             "cannot attach to it.")
                                              .arg(notServed_));
            return;
        }
        const QString tool = ToolPath();
        if (tool.isEmpty()) {
            bar->pushCritical(Tr("msk74"), Tr("The msk74 tool was found neither beside the plugin nor on PATH."));
            return;
        }
        if (!QProcess::startDetached(tool, {}))
            bar->pushCritical(Tr("msk74"), Tr("%1 could not be started.").arg(tool));
    }

    // The layers converted since they were last marked, all into the zone
    // the user picks; the results in QGIS's message bar, each refusal with
    // its reason under "more".
    void MarkConverted() {
        QWidget* window = iface_->mainWindow();
        const std::vector<QString> layers = model_->ConvertedLayers();
        if (layers.empty()) {
            iface_->messageBar()->pushInfo(Tr("MSK-74"), Tr("No layer was converted since it was last marked."));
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
        int marked = 0;
        for (const QString& id : layers) {
            QgsMapLayer* layer = QgsProject::instance()->mapLayer(id);
            const QString name = layer ? layer->name() : id;
            try {
                model_->MarkLayer(id, zone);
                said << Tr("%1: marked as MSK-74 zone %2").arg(name, zones[zone - 1]);
                ++marked;
            } catch (const tavrel::HostError& e) {
                said << QString::fromStdString(e.description());
            }
        }
        const int refused = static_cast<int>(layers.size()) - marked;
        const Qgis::MessageLevel level = refused == 0 ? Qgis::Success : marked == 0 ? Qgis::Critical : Qgis::Warning;
        const QString summary = Tr("%1 of %2 layers marked as MSK-74 zone %3; %4 refused")
                                    .arg(marked)
                                    .arg(layers.size())
                                    .arg(zones[zone - 1])
                                    .arg(refused);
        // Success goes after a while; a refusal stays until read.
        iface_->messageBar()->pushMessage(Tr("MSK-74"), summary, said.join('\n'), level, refused ? 0 : 10);
    }

    QgisInterface* iface_;
    QAction* openAction_ = nullptr;
    QAction* markAction_ = nullptr;
    QString notServed_;  // why the project is not served, when it is not
    QPointer<qgishost::Msk74Provider> provider_;  // the registry's, which deletes it
    tavrel::FaultPlan faults_;
    std::unique_ptr<qgishost::QgisModel> model_;
    std::unique_ptr<tavrel::server::Server> server_;
    std::unique_ptr<tavrel::server::QtLoop> loop_;
};

}  // namespace

QGISEXTERN QgisPlugin* classFactory(QgisInterface* iface) { return new HostPlugin(iface); }
QGISEXTERN const QString* name() { return &Name(); }
QGISEXTERN const QString* description() { return &Description(); }
QGISEXTERN const QString* category() { return &kCategory; }
QGISEXTERN const QString* version() { return &kVersion; }
QGISEXTERN const QString* icon() { return &kIcon; }
QGISEXTERN const QString* experimental() {
    static const QString no = QStringLiteral("false");
    return &no;
}
QGISEXTERN int type() { return QgisPlugin::UI; }
QGISEXTERN void unload(QgisPlugin* plugin) { delete plugin; }
