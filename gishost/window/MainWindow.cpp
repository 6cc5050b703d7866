/*
 * Builds the window around one Host, shows the canvas, the map list and two status-bar labels, and
 * follows the model through its change hook. The hook only ORs change flags into pending_ and
 * starts a single-shot timer; Refresh then runs from the event loop and applies everything noted
 * so far. Clicks, ticks and actions go back to the host through SetEntryVisible and SetSelection,
 * and any failure is shown in the status bar rather than thrown. The destructor clears the hook,
 * so the host cannot call into a window that is gone.
 */
#include "gishost/window/MainWindow.h"

#include <QListWidgetItem>
#include <QPixmap>
#include <QStatusBar>

#include "gishost/window/MapCanvas.h"
#include "ui_MainWindow.h"

namespace gishost {

using namespace hostmodel;
namespace {

// Redraws wait this long for more changes: a run of the tool commits after
// every shape, and each redraw would hold up the next bus call.
constexpr int kRefreshMs = 40;
// ZoomAt divides the scale by its factor, so 1.5 zooms in and 1 / 1.5 zooms out by the same step.
constexpr double kZoomStep = 1.5;

QIcon Swatch(const QColor& colour) {
    QPixmap pixmap(12, 12);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

// No digit grouping: a group comma would read as a decimal comma.
QString Metres(double value) { return QString::number(value, 'f', 2); }

}  // namespace

// Both labels are parented to the window, so Qt deletes them with it.
MainWindow::MainWindow(Host& host, QWidget* parent)
    : QMainWindow(parent),
      ui_(std::make_unique<Ui::MainWindow>()),
      host_(host),
      selectionLabel_(new QLabel(this)),
      pointerLabel_(new QLabel(this)) {
    // Must run first: every ui_ widget used below exists only after setupUi.
    ui_->setupUi(this);
    statusBar()->addPermanentWidget(pointerLabel_);
    statusBar()->addPermanentWidget(selectionLabel_);
    pointerLabel_->setMinimumWidth(280);
    resizeDocks({ui_->mapsDock}, {210}, Qt::Horizontal);
    refreshTimer_.setSingleShot(true);
    refreshTimer_.setInterval(kRefreshMs);
    // Attaching first gives the canvas the host's stored view before the list and count are
    // filled.
    ui_->canvas->Attach(host_);
    SyncMapList();
    ShowSelectionCount();
    // The hook is set last, so the initial state is read directly and not through Refresh.
    Connect();
}

// Clears the hook so that later model changes never call Note on a destroyed window.
MainWindow::~MainWindow() { host_.SetChangeHook(nullptr); }

MapCanvas& MainWindow::Canvas() { return *ui_->canvas; }

void MainWindow::Connect() {
    host_.SetChangeHook([this](unsigned changes) { Note(changes); });
    connect(&refreshTimer_, &QTimer::timeout, this, &MainWindow::Refresh);
    connect(ui_->maps, &QListWidget::itemChanged, this, &MainWindow::OnMapItemChanged);
    connect(ui_->canvas, &MapCanvas::ObjectClicked, this, &MainWindow::OnObjectClicked);
    connect(ui_->canvas, &MapCanvas::PointerMoved, this, &MainWindow::ShowPointer);
    connect(ui_->actionShowAll, &QAction::triggered, ui_->canvas, &MapCanvas::ShowAll);
    connect(ui_->actionClearSelection, &QAction::triggered, this, &MainWindow::ClearSelection);
    connect(ui_->actionZoomIn, &QAction::triggered, this,
            [this] { ui_->canvas->ZoomAt(QRectF(ui_->canvas->rect()).center(), kZoomStep); });
    connect(ui_->actionZoomOut, &QAction::triggered, this,
            [this] { ui_->canvas->ZoomAt(QRectF(ui_->canvas->rect()).center(), 1 / kZoomStep); });
}

// Runs inside the model's call (maybe a bus call): only takes note.
void MainWindow::Note(unsigned changes) {
    // The timer is not restarted while it runs, so a redraw comes at most 40 ms after the first
    // change of a run, and all flags noted meanwhile merge into that one Refresh.
    pending_ |= changes;
    if (!refreshTimer_.isActive()) refreshTimer_.start();
}

void MainWindow::Refresh() {
    // Clearing pending_ before the work keeps any change noted during Refresh for the next round.
    const unsigned changes = std::exchange(pending_, 0);
    if (changes & (kGeometryChanged | kVisibilityChanged)) ui_->canvas->InvalidateScene();
    if (changes & kVisibilityChanged) SyncMapList();
    if (changes & kSelectionChanged) ShowSelectionCount();
    if (changes & kViewChanged) ui_->canvas->AdoptView(host_.Data().view);
    ui_->canvas->update();
}

// One row per map entry of the active project, ticked when it is visible.
void MainWindow::SyncMapList() {
    const Dataset& data = host_.Data();
    // Refilling ticks the boxes, and without the blocker each tick would reach OnMapItemChanged
    // and write the visibility back to the host.
    const QSignalBlocker quiet(ui_->maps);
    ui_->maps->clear();
    // Row i is entry i; OnMapItemChanged relies on this order to find the entry.
    for (const MapEntry& entry : data.entries) {
        // at() throws if an entry names a project or map that does not exist.
        const Map& map = data.projects.at(entry.project).maps.at(entry.map);
        auto* item = new QListWidgetItem(QString::fromStdString(map.name), ui_->maps);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(entry.visible ? Qt::Checked : Qt::Unchecked);
        // Only vector maps of project 0 get a colour, the same one MapColour gives the canvas for
        // that map index.
        const bool drawn = entry.project == 0 && map.type == tavrel::map_type::kVector;
        item->setIcon(drawn ? Swatch(MapColour(entry.map)) : Swatch(Qt::transparent));
        if (!drawn) item->setToolTip(tr("Not drawn here: map type %1").arg(map.type));
    }
}

void MainWindow::OnMapItemChanged(QListWidgetItem* item) {
    try {
        // The row of the changed item is the entry index.
        host_.SetEntryVisible(ui_->maps->row(item), item->checkState() == Qt::Checked);
    } catch (const std::exception& e) {
        statusBar()->showMessage(tr("Cannot change the map's visibility: %1").arg(e.what()));
    }
}

// An empty id is a click on no object: a plain click then clears the selection, a toggling click
// does nothing.
void MainWindow::OnObjectClicked(const QString& id, bool toggle) {
    if (!toggle) {
        Select(id.isEmpty() ? std::vector<std::string>{} : std::vector<std::string>{id.toStdString()});
        return;
    }
    if (id.isEmpty()) return;
    // Toggles one id in a copy of the selection: with {a, b}, a toggle on b gives {a}, and a
    // toggle on c gives {a, b, c}.
    std::vector<std::string> ids = host_.Data().selection;
    auto at = std::find(ids.begin(), ids.end(), id.toStdString());
    if (at == ids.end())
        ids.push_back(id.toStdString());
    else
        ids.erase(at);
    Select(std::move(ids));
}

void MainWindow::ClearSelection() { Select({}); }

void MainWindow::Select(std::vector<std::string> ids) {
    try {
        host_.SetSelection(std::move(ids));
    } catch (const std::exception& e) {
        statusBar()->showMessage(tr("Cannot change the selection: %1").arg(e.what()));
    }
}

void MainWindow::ShowPointer(QPointF world) {
    // The label's X is the point's y and its Y the point's x, the same pairing the view uses for
    // originX and originY.
    pointerLabel_->setText(tr("X %1  Y %2").arg(Metres(world.y()), Metres(world.x())));
}

void MainWindow::ShowSelectionCount() {
    selectionLabel_->setText(tr("Selected: %1").arg(host_.Data().selection.size()));
}

}  // namespace gishost
