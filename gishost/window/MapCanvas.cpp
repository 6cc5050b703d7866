/*
 * Draws the host's data through a copy of its view and turns mouse and wheel input into changes of
 * that view. Every change goes through Publish, which hands the view to the host at once and
 * restarts a 500 ms single-shot timer that writes it to the file. The scene is built lazily from
 * the host's data and cached until InvalidateScene or Attach drops it. In the view, scale is world
 * units per pixel, originY is the world x at the left edge and originX the world y at the top
 * edge.
 */
#include "gishost/window/MapCanvas.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QSet>
#include <QWheelEvent>
#include <cmath>
#include <cstdio>

namespace gishost {

using namespace hostmodel;
namespace {

// Converted to world units by multiplying with the scale, so the pick tolerance stays 4 pixels at
// any zoom.
constexpr double kPickPixels = 4;    // how near a click must come to a line
constexpr double kWheelStep = 1.25;  // zoom per notch
constexpr double kMargin = 1.06;     // room around "show all"
constexpr double kMinScale = 1e-4, kMaxScale = 1e7;
const QColor kHighlight(255, 170, 0, 210);
constexpr double kSlack = 16;  // device pixels drawn beyond the edges: no pen end shows at a border

// Rejects zero, negative, infinite and NaN scales, each of which would break the divisions in
// WorldToDevice.
bool Usable(double scale) { return std::isfinite(scale) && scale > 0; }

}  // namespace

QColor MapColour(int map) {
    static const QColor palette[] = {QColor(0x1f, 0x6f, 0xb4), QColor(0xc0, 0x39, 0x2b), QColor(0x2e, 0x8b, 0x3a),
                                     QColor(0x8e, 0x44, 0xad), QColor(0xd3, 0x7a, 0x00), QColor(0x6d, 0x4c, 0x41)};
    // Six colours repeat: map 7 takes 7 % 6 = 1, the second colour.
    return palette[map % std::size(palette)];
}

MapCanvas::MapCanvas(QWidget* parent) : QWidget(parent) {
    // Tracking reports moves without a pressed button, so the pointer position follows the mouse
    // at all times.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // Opaque is correct because paintEvent fills the whole rectangle first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Writes the view to the file once the person stops moving it.
    saveTimer_.setSingleShot(true);
    // Every Publish restarts the timer, so the file is written once, 500 ms after the last change.
    saveTimer_.setInterval(500);
    connect(&saveTimer_, &QTimer::timeout, this, &MapCanvas::Save);
}

MapCanvas::~MapCanvas() {
    // Writes a view that is still waiting for the timer before the canvas goes.
    if (saveTimer_.isActive()) Save();
}

void MapCanvas::Attach(Host& host) {
    host_ = &host;
    // A scene built from an earlier host must not be drawn for this one.
    scene_.reset();
    AdoptView(host.Data().view);
}

void MapCanvas::AdoptView(const View& view) {
    view_ = view;
    if (!Usable(view_.scale)) view_.scale = 1;
    // The widget's size means nothing before it is shown; resizeEvent fits it later.
    if (isVisible()) FitToSize();
    Publish();
}

void MapCanvas::InvalidateScene() {
    scene_.reset();
    update();
}

// Keeps the world point at the middle of the old rectangle in the middle.
void MapCanvas::FitToSize() {
    // In double: two int32 bounds may add up past int (a view set from outside).
    const QPointF middle((double(view_.left) + view_.right) / 2, (double(view_.top) + view_.bottom) / 2);
    // With the old rectangle 0..800 by 0..600 the middle is (400, 300); its world point becomes
    // the centre of the new rectangle, and the scale is kept.
    const QPointF centre = WorldAt(view_, middle);
    view_.left = view_.top = 0;
    view_.right = width();
    view_.bottom = height();
    view_.originY = centre.x() - width() / 2.0 * view_.scale;
    view_.originX = centre.y() + height() / 2.0 * view_.scale;
}

void MapCanvas::PanBy(QPoint delta) {
    // Dragging 10 pixels right at scale 2 lowers originY by 20, so the map moves with the pointer.
    view_.originY -= delta.x() * view_.scale;
    view_.originX += delta.y() * view_.scale;
    Publish();
}

void MapCanvas::ZoomAt(QPointF device, double factor) {
    const QPointF world = WorldAt(view_, device);
    // A factor above 1 zooms in: scale 3 with factor 1.5 becomes 2, then is clamped.
    view_.scale = std::clamp(view_.scale / factor, kMinScale, kMaxScale);
    // The origin is solved so that the world point under the device position stays under it.
    view_.originY = world.x() - device.x() * view_.scale;
    view_.originX = world.y() + device.y() * view_.scale;
    Publish();
}

void MapCanvas::ShowAll() {
    const Scene& scene = CurrentScene();
    if (scene.objects.empty()) return;
    const QRectF bounds = scene.bounds;
    // The larger ratio wins so both sides fit: bounds 2000 by 1000 in an 800 by 600 widget give
    // max(2.5, 1.67) = 2.5, times 1.06 is 2.65; max(…, 1) avoids dividing by a zero size.
    const double fit = std::max(bounds.width() / std::max(width(), 1), bounds.height() / std::max(height(), 1));
    // A single point or zero-size bounds give fit 0; the scale is then kept and the view only
    // centred.
    if (Usable(fit)) view_.scale = std::clamp(fit * kMargin, kMinScale, kMaxScale);
    view_.originY = bounds.center().x() - width() / 2.0 * view_.scale;
    view_.originX = bounds.center().y() + height() / 2.0 * view_.scale;
    Publish();
}

// The host answers the new view at once; the file follows a little later.
void MapCanvas::Publish() {
    // Without a host the timer still starts, and Save then returns at once.
    if (host_) host_->ShowView(view_);
    saveTimer_.start();
    update();
}

void MapCanvas::Save() {
    if (!host_) return;
    try {
        host_->SaveView();
    } catch (const std::exception& e) {
        // Printed, not thrown: Save runs from the timer or the destructor, where an exception
        // could not be handled.
        std::fprintf(stderr, "gishost: cannot save the view: %s\n", e.what());
    }
}

QTransform MapCanvas::WorldToDevice() const {
    const double s = view_.scale;
    // Device x is (world x − originY) / s and device y is (originX − world y) / s: with s 2,
    // originY 100 and originX 500, world (110, 480) lands at (5, 10).
    return QTransform(1 / s, 0, 0, -1 / s, -view_.originY / s, view_.originX / s);
}

const Scene& MapCanvas::CurrentScene() {
    // Without a host an empty scene is cached; Attach resets it.
    if (!scene_) scene_ = host_ ? BuildScene(host_->Data()) : Scene{};
    return *scene_;
}

QString MapCanvas::ObjectAt(QPoint device) {
    const DrawnObject* object = gishost::ObjectAt(CurrentScene(), WorldAt(view_, device), kPickPixels * view_.scale);
    return object ? object->id : QString();
}

void MapCanvas::paintEvent(QPaintEvent*) {
    // Counts every paint, whether or not a host is attached.
    ++frames_;
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0xf7, 0xf5, 0xef));
    if (!host_) return;
    painter.setRenderHint(QPainter::Antialiasing);
    QSet<QString> selection;
    for (const std::string& id : host_->Data().selection) selection.insert(QString::fromStdString(id));
    const QTransform t = WorldToDevice();
    // The same widened rectangle clips the drawing in DrawObject.
    const QRectF area = QRectF(rect()).adjusted(-kSlack, -kSlack, kSlack, kSlack);
    std::vector<const DrawnObject*> selected;  // drawn last, on top
    for (const DrawnObject& object : CurrentScene().objects) {
        // The one-pixel widening also lets a point's empty rectangle intersect the area.
        if (!t.mapRect(object.bounds).adjusted(-1, -1, 1, 1).intersects(area)) continue;  // bare points have no size
        if (selection.contains(object.id))
            selected.push_back(&object);
        else
            DrawObject(painter, t, object, false);
    }
    // Drawn after all others so their highlight lies on top.
    for (const DrawnObject* object : selected) DrawObject(painter, t, *object, true);
}

void MapCanvas::DrawObject(QPainter& painter, const QTransform& t, const DrawnObject& object, bool selected) {
    const DeviceObject device = ToDevice(object, t, QRectF(rect()).adjusted(-kSlack, -kSlack, kSlack, kSlack));
    const QColor colour = MapColour(object.map);
    // A wide halo is drawn first; the normal drawing then goes over it.
    if (selected) {
        painter.setPen(QPen(kHighlight, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        const QRectF bounds = t.mapRect(object.bounds);
        // Below 12 pixels the halo would hide in the shape, so a ring of radius 11 marks the
        // object.
        if (std::max(bounds.width(), bounds.height()) < 12) {  // too small to see at this scale: ring it
            painter.setPen(QPen(kHighlight, 2.5));
            painter.drawEllipse(bounds.center(), 11, 11);
            painter.setPen(QPen(kHighlight, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        }
        for (const QPolygonF& line : device.lines) painter.drawPolyline(line);
        for (QPointF point : device.points) painter.drawEllipse(point, 5, 5);
    }
    QColor fill = colour;
    fill.setAlpha(selected ? 120 : 45);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    for (const QPainterPath& path : device.areas) painter.drawPath(path);
    painter.setPen(QPen(colour, selected ? 2.5 : 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    for (const QPolygonF& line : device.lines) painter.drawPolyline(line);
    painter.setBrush(colour);
    for (QPointF point : device.points) painter.drawEllipse(point, 3, 3);
}

void MapCanvas::resizeEvent(QResizeEvent*) {
    // The view keeps its centre and scale; only the rectangle follows the widget.
    FitToSize();
    Publish();
}

void MapCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // pressedAt_ marks a left press in progress; the other buttons never start a drag or a click.
    pressedAt_ = lastAt_ = event->position().toPoint();
    dragging_ = false;
}

// A press that moves further than the drag distance pans; one that does not is a click.
void MapCanvas::mouseMoveEvent(QMouseEvent* event) {
    emit PointerMoved(WorldAt(view_, event->position()));
    if (!pressedAt_) return;
    const QPoint at = event->position().toPoint();
    if (!dragging_ && (at - *pressedAt_).manhattanLength() < QApplication::startDragDistance()) return;
    if (!dragging_) setCursor(Qt::ClosedHandCursor);
    dragging_ = true;
    // Pans by the distance since the last move, not since the press, so each step is applied once.
    PanBy(at - lastAt_);
    lastAt_ = at;
}

void MapCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressedAt_) return;
    // The pick uses the press position; Ctrl makes the click toggle the object in the selection.
    if (!dragging_) emit ObjectClicked(ObjectAt(*pressedAt_), event->modifiers().testFlag(Qt::ControlModifier));
    pressedAt_.reset();
    dragging_ = false;
    unsetCursor();
}

void MapCanvas::wheelEvent(QWheelEvent* event) {
    // 120 units are one notch: one notch up zooms in by 1.25; a purely horizontal wheel gives 0
    // and is ignored but still accepted.
    const double notches = event->angleDelta().y() / 120.0;
    if (notches != 0) ZoomAt(event->position(), std::pow(kWheelStep, notches));
    event->accept();
}

}  // namespace gishost
