#include "gishost/window/Scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace gishost {

using namespace hostmodel;
namespace {

QPolygonF Polygon(const Part& part) {
    QPolygonF polygon;
    polygon.reserve(static_cast<qsizetype>(part.vertices.size()));
    for (const Vertex& v : part.vertices)
        if (std::isfinite(v.X) && std::isfinite(v.Y)) polygon.append(QPointF(v.Y, v.X));
    return polygon;
}

// Bounds that also grow by single points (QRectF's union drops empty rectangles).
class Extent {
public:
    void Add(QPointF p) {
        left_ = std::min(left_, p.x()), right_ = std::max(right_, p.x());
        top_ = std::min(top_, p.y()), bottom_ = std::max(bottom_, p.y());
    }
    void Add(const QPolygonF& polygon) {
        for (QPointF p : polygon) Add(p);
    }
    bool Empty() const { return left_ > right_; }
    QRectF Rect() const { return Empty() ? QRectF() : QRectF(QPointF(left_, top_), QPointF(right_, bottom_)); }

private:
    double left_ = INFINITY, top_ = INFINITY, right_ = -INFINITY, bottom_ = -INFINITY;
};

// A ring: at least three corners and back to where it started.
bool Closed(const QPolygonF& polygon) { return polygon.size() >= 4 && polygon.first() == polygon.last(); }

void AddShape(DrawnObject& object, Extent& extent, const Shape& shape) {
    std::vector<QPolygonF> area;
    for (const Part& part : shape.parts) {
        QPolygonF polygon = Polygon(part);
        if (polygon.isEmpty()) continue;
        if (polygon.size() == 1) {
            object.points.push_back(polygon.first());
            extent.Add(polygon.first());
            continue;
        }
        if (Closed(polygon)) area.push_back(polygon);
        extent.Add(polygon);
        object.lines.push_back(std::move(polygon));
    }
    if (!area.empty()) object.areas.push_back(std::move(area));
}

double SegmentDistance(QPointF p, QPointF a, QPointF b) {
    const QPointF ab = b - a;
    const double length2 = QPointF::dotProduct(ab, ab);
    double t = length2 > 0 ? QPointF::dotProduct(p - a, ab) / length2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    const QPointF d = p - (a + t * ab);
    return std::hypot(d.x(), d.y());
}

double Distance(const DrawnObject& object, QPointF p) {
    double best = std::numeric_limits<double>::infinity();
    for (const QPolygonF& line : object.lines)
        for (qsizetype i = 1; i < line.size(); ++i) best = std::min(best, SegmentDistance(p, line[i - 1], line[i]));
    for (QPointF point : object.points) best = std::min(best, std::hypot(p.x() - point.x(), p.y() - point.y()));
    return best;
}

bool InsideRings(const std::vector<QPolygonF>& rings, QPointF p) {
    bool inside = false;
    for (const QPolygonF& ring : rings)
        if (ring.containsPoint(p, Qt::OddEvenFill)) inside = !inside;
    return inside;
}

// Liang–Barsky: false when nothing of a→b lies in box. Ends inside stay bit
// for bit, so that pieces of one run join up.
bool ClipSegment(QPointF& a, QPointF& b, const QRectF& box) {
    const QPointF d = b - a;
    const double p[] = {-d.x(), d.x(), -d.y(), d.y()};
    const double q[] = {a.x() - box.left(), box.right() - a.x(), a.y() - box.top(), box.bottom() - a.y()};
    double t0 = 0, t1 = 1;
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0) return false;
            continue;
        }
        const double r = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, r);
        else
            t1 = std::min(t1, r);
    }
    if (t0 > t1) return false;
    if (t1 < 1) b = a + t1 * d;
    if (t0 > 0) a = a + t0 * d;
    return true;
}

// One side of the box for Sutherland–Hodgman: inside, and where a→b crosses it.
struct Side {
    bool vertical;  // x = at, else y = at
    double at;
    bool keepLess;
    bool In(QPointF p) const {
        const double v = vertical ? p.x() : p.y();
        return keepLess ? v <= at : v >= at;
    }
    QPointF Cross(QPointF a, QPointF b) const {
        const double t = vertical ? (at - a.x()) / (b.x() - a.x()) : (at - a.y()) / (b.y() - a.y());
        return a + t * (b - a);
    }
};

QPolygonF ClipBySide(const QPolygonF& open, const Side& side) {
    QPolygonF out;
    for (qsizetype i = 0; i < open.size(); ++i) {
        const QPointF a = open[i], b = open[(i + 1) % open.size()];
        if (side.In(a)) out.append(a);
        if (side.In(a) != side.In(b)) out.append(side.Cross(a, b));
    }
    return out;
}

}  // namespace

std::vector<QPolygonF> ClipPolyline(const QPolygonF& line, const QRectF& box) {
    std::vector<QPolygonF> pieces;
    bool joined = false;  // whether the last piece ends where the next segment starts
    for (qsizetype i = 1; i < line.size(); ++i) {
        QPointF a = line[i - 1], b = line[i];
        const bool whole = box.contains(a) && box.contains(b);
        if (!whole && !ClipSegment(a, b, box)) {
            joined = false;
            continue;
        }
        if (!joined) pieces.push_back(QPolygonF{a});
        pieces.back().append(b);
        joined = b == line[i];
    }
    return pieces;
}

QPolygonF ClipRing(const QPolygonF& ring, const QRectF& box) {
    QPolygonF open(ring.begin(), ring.end() - (Closed(ring) ? 1 : 0));
    for (const Side& side : {Side{true, box.left(), false}, Side{true, box.right(), true},
                             Side{false, box.top(), false}, Side{false, box.bottom(), true}}) {
        if (open.size() < 3) return {};
        open = ClipBySide(open, side);
    }
    if (open.size() < 3) return {};
    open.append(open.first());
    return open;
}

DeviceObject ToDevice(const DrawnObject& object, const QTransform& t, const QRectF& box) {
    DeviceObject device;
    const bool whole = box.contains(t.mapRect(object.bounds));
    for (const auto& rings : object.areas) {
        QPainterPath path;
        path.setFillRule(Qt::OddEvenFill);
        for (const QPolygonF& ring : rings) path.addPolygon(whole ? t.map(ring) : ClipRing(t.map(ring), box));
        device.areas.push_back(std::move(path));
    }
    for (const QPolygonF& line : object.lines) {
        if (whole)
            device.lines.push_back(t.map(line));
        else
            for (QPolygonF& piece : ClipPolyline(t.map(line), box)) device.lines.push_back(std::move(piece));
    }
    for (QPointF point : object.points)
        if (box.contains(t.map(point))) device.points.push_back(t.map(point));
    return device;
}

bool MapShown(const Dataset& data, int map) {
    for (const MapEntry& entry : data.entries)
        if (entry.project == 0 && entry.map == map && !entry.visible) return false;
    return true;
}

Scene BuildScene(const Dataset& data) {
    Scene scene;
    Extent all;
    if (data.projects.empty()) return scene;
    const auto& maps = data.projects.front().maps;
    for (int m = 0; m < static_cast<int>(maps.size()); ++m) {
        if (maps[m].type != tavrel::map_type::kVector || !MapShown(data, m)) continue;
        for (const Layer& layer : maps[m].layers)
            for (const MapObject& source : layer.objects) {
                DrawnObject object{QString::fromStdString(source.id), m, {}, {}, {}, {}};
                Extent extent;
                for (const Shape& shape : source.shapes) AddShape(object, extent, shape);
                if (extent.Empty()) continue;
                object.bounds = extent.Rect();
                all.Add(object.bounds.topLeft()), all.Add(object.bounds.bottomRight());
                scene.objects.push_back(std::move(object));
            }
    }
    scene.bounds = all.Rect();
    return scene;
}

const DrawnObject* ObjectAt(const Scene& scene, QPointF world, double tolerance) {
    const DrawnObject* nearest = nullptr;
    double best = tolerance;
    for (auto it = scene.objects.rbegin(); it != scene.objects.rend(); ++it) {
        const double d = Distance(*it, world);
        if (d < best || (d == best && !nearest)) nearest = &*it, best = d;
    }
    if (nearest) return nearest;
    for (auto it = scene.objects.rbegin(); it != scene.objects.rend(); ++it)
        for (const auto& rings : it->areas)
            if (InsideRings(rings, world)) return &*it;
    return nullptr;
}

QPointF WorldAt(const View& view, QPointF device) {
    return {view.originY + device.x() * view.scale, view.originX - device.y() * view.scale};
}

}  // namespace gishost
