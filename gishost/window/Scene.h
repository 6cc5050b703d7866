// What the map window draws, built from the model's working copy: the
// objects of the first project's shown vector maps in world coordinates.
// A world point is a QPointF(easting, northing), so that x runs east and a
// flip of y puts northing up on the screen.
#pragma once

#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QTransform>
#include <vector>

#include "hostmodel/model/Dataset.h"

namespace gishost {

struct DrawnObject {
    QString id;
    int map = 0;                                // the map's position in the first project, for its colour
    std::vector<std::vector<QPolygonF>> areas;  // per shape, its closed parts, odd-even: holes stay open
    std::vector<QPolygonF> lines;               // open parts and the outlines of closed ones
    std::vector<QPointF> points;                // parts of a single vertex
    QRectF bounds;
};

struct Scene {
    std::vector<DrawnObject> objects;  // in drawing order
    QRectF bounds;                     // of everything drawn; no size for a single point
};

// Whether the first project's map at that position is drawn: unless a map
// entry of the active project that names it is hidden.
bool MapShown(const hostmodel::Dataset& data, int map);
Scene BuildScene(const hostmodel::Dataset& data);

// The object under a world point: the nearest line, outline or point within
// tolerance (metres) first, else the topmost area that contains the point.
const DrawnObject* ObjectAt(const Scene& scene, QPointF world, double tolerance);

// An object in device coordinates, cut to a box around the window: a vertex
// a million pixels away (half-way through a transfer, a line runs from the
// old place to the new one) would make the painter crawl.
struct DeviceObject {
    std::vector<QPainterPath> areas;
    std::vector<QPolygonF> lines;
    std::vector<QPointF> points;
};
DeviceObject ToDevice(const DrawnObject& object, const QTransform& worldToDevice, const QRectF& box);

// The pieces of a polyline inside box.
std::vector<QPolygonF> ClipPolyline(const QPolygonF& line, const QRectF& box);
// A closed ring cut to box, closed again; what lies inside box is inside it
// exactly when it was inside the ring.
QPolygonF ClipRing(const QPolygonF& ring, const QRectF& box);

// The world point at a device position, the same arithmetic as DeviceToWorld
// but for fractional positions.
QPointF WorldAt(const hostmodel::View& view, QPointF device);

}  // namespace gishost
