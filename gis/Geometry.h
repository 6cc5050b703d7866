// A geometry into a host object's shapes and back, as GIS files and a GIS's
// layers map them: members are shapes, rings are parts, closing vertices
// kept; X = northing - 6,000,000 m, Y = easting - the false easting, Z in
// Extra.
#pragma once

#include <ogr_geometry.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gishost/gis/Crs.h"
#include "gishost/gis/Gdal.h"
#include "hostmodel/model/Dataset.h"

namespace gishost::gis {

// Beyond this a number is no plane coordinate of any zone (the equator to
// a pole is 10,002 km; a zone number in the false easting adds at most 60).
inline constexpr double kCoordinateLimit = 100'000'000.0;

// Why a feature cannot come in; a geometry the host cannot hold may be
// skipped on request, a bad coordinate never.
struct Refusal {
    std::string why;
    bool unsupported = false;
};

// A feature's geometry into an object's shapes.
class GeometryReader {
public:
    GeometryReader(double falseEasting, std::size_t& inexact) : falseEasting_(falseEasting), inexact_(inexact) {}

    std::optional<Refusal> Read(const OGRGeometry& g, MapObject& object) {
        const OGRwkbGeometryType type = g.getGeometryType();
        const std::string name = OGRGeometryTypeToName(type);
        if (g.IsMeasured()) return Refusal{"a " + name + " with M values, which the host cannot keep", true};
        if (g.IsEmpty()) return Refusal{"an empty " + name + ", which the host cannot keep", true};
        switch (wkbFlatten(type)) {
            case wkbPoint:
            case wkbLineString:
            case wkbPolygon:
                return Member(g, object.AddShape());
            case wkbMultiPoint:
            case wkbMultiLineString:
            case wkbMultiPolygon:
                for (const OGRGeometry* member : *g.toGeometryCollection()) {
                    if (member->IsEmpty()) return Refusal{"a " + name + " with an empty member", true};
                    if (auto refusal = Member(*member, object.AddShape())) return refusal;
                }
                return std::nullopt;
            default:
                return Refusal{
                    "a " + name + ", which the host cannot hold (points, lines, polygons and their multi forms only)",
                    true};
        }
    }

private:
    std::optional<Refusal> Member(const OGRGeometry& g, Shape& shape) {
        switch (wkbFlatten(g.getGeometryType())) {
            case wkbPoint: {
                const OGRPoint& p = *g.toPoint();
                return Add(p.getX(), p.getY(), p.Is3D() ? p.getZ() : 0.0, shape.AddPart().vertices);
            }
            case wkbLineString:
                return Curve(*g.toLineString(), shape);
            default:
                for (const OGRLinearRing* ring : *g.toPolygon())
                    if (auto refusal = Curve(*ring, shape)) return refusal;
                return std::nullopt;
        }
    }

    std::optional<Refusal> Curve(const OGRSimpleCurve& curve, Shape& shape) {
        if (curve.IsEmpty()) return Refusal{"a polygon with an empty ring, which the host cannot keep", true};
        auto& vertices = shape.AddPart().vertices;
        const int count = curve.getNumPoints();
        vertices.reserve(count);
        const bool z = curve.Is3D();
        for (int i = 0; i < count; ++i)
            if (auto refusal = Add(curve.getX(i), curve.getY(i), z ? curve.getZ(i) : 0.0, vertices)) return refusal;
        return std::nullopt;
    }

    std::optional<Refusal> Add(double easting, double northing, double z, std::vector<Vertex>& vertices) {
        const double fromMeridian = easting - falseEasting_;
        if (!(std::fabs(northing) <= kCoordinateLimit && std::fabs(fromMeridian) <= kCoordinateLimit))
            return Refusal{"vertex " + std::to_string(vertices.size()) + " at easting " + Number(easting) +
                           ", northing " + Number(northing) + ", which is no plane coordinate of the zone"};
        if (!std::isfinite(z)) return Refusal{"vertex " + std::to_string(vertices.size()) + " has Z " + Number(z)};
        const double x = northing - kNorthingBase;
        if (x + kNorthingBase != northing || fromMeridian + falseEasting_ != easting) ++inexact_;
        vertices.push_back({x, fromMeridian, z});
        return std::nullopt;
    }

    double falseEasting_;
    std::size_t& inexact_;
};

// What is added to the stored numbers: the easting to Y, the northing to X.
struct Offsets {
    double easting = 0, northing = 0;
};

// An object's shapes as the geometry its type names.
class GeometryBuilder {
public:
    GeometryBuilder(const MapObject& object, Offsets offsets) : object_(object), offsets_(offsets) {}

    std::unique_ptr<OGRGeometry> Build(std::uint32_t type) {
        const auto geometryType = static_cast<OGRwkbGeometryType>(type);
        z_ = wkbHasZ(geometryType);
        const auto& shapes = object_.shapes;
        switch (wkbFlatten(geometryType)) {
            case wkbPoint:
            case wkbLineString:
            case wkbPolygon:
                if (shapes.size() != 1) Mismatch(type);
                return Member(wkbFlatten(geometryType), shapes[0], type);
            case wkbMultiPoint:
                return Multi<OGRMultiPoint>(wkbPoint, type);
            case wkbMultiLineString:
                return Multi<OGRMultiLineString>(wkbLineString, type);
            case wkbMultiPolygon:
                return Multi<OGRMultiPolygon>(wkbPolygon, type);
            default:
                Mismatch(type);
        }
    }

private:
    template <typename Collection>
    std::unique_ptr<OGRGeometry> Multi(OGRwkbGeometryType memberType, std::uint32_t type) {
        auto multi = std::make_unique<Collection>();
        for (const auto& shape : object_.shapes) multi->addGeometryDirectly(Member(memberType, shape, type).release());
        return multi;
    }

    std::unique_ptr<OGRGeometry> Member(OGRwkbGeometryType flat, const Shape& shape, std::uint32_t type) {
        const auto& parts = shape.parts;
        if (flat == wkbPoint) {
            if (parts.size() != 1 || parts[0].vertices.size() != 1) Mismatch(type);
            const Vertex& v = parts[0].vertices[0];
            const auto [x, y] = Place(v);
            return z_ ? std::make_unique<OGRPoint>(x, y, v.Extra) : std::make_unique<OGRPoint>(x, y);
        }
        if (flat == wkbLineString) {
            if (parts.size() != 1) Mismatch(type);
            return Curve<OGRLineString>(parts[0]);
        }
        if (parts.empty()) Mismatch(type);
        auto polygon = std::make_unique<OGRPolygon>();
        for (const auto& part : parts) polygon->addRingDirectly(Curve<OGRLinearRing>(part).release());
        return polygon;
    }

    template <typename C>
    std::unique_ptr<C> Curve(const Part& part) {
        auto curve = std::make_unique<C>();
        const int count = static_cast<int>(part.vertices.size());
        curve->setNumPoints(count, FALSE);
        for (int i = 0; i < count; ++i) {
            const Vertex& v = part.vertices[i];
            const auto [x, y] = Place(v);
            z_ ? curve->setPoint(i, x, y, v.Extra) : curve->setPoint(i, x, y);
        }
        return curve;
    }

    // Easting, northing; refused when not finite, so no NaN reaches a file.
    std::pair<double, double> Place(const Vertex& v) const {
        const double x = v.Y + offsets_.easting, y = v.X + offsets_.northing;
        if (!std::isfinite(x) || !std::isfinite(y) || (z_ && !std::isfinite(v.Extra)))
            throw GisError("object " + Quoted(object_.id) + ": a vertex is not a finite number");
        return {x, y};
    }

    [[noreturn]] void Mismatch(std::uint32_t type) const {
        throw GisError("object " + Quoted(object_.id) + ": its shapes do not make a " +
                       OGRGeometryTypeToName(static_cast<OGRwkbGeometryType>(type)));
    }

    const MapObject& object_;
    Offsets offsets_;
    bool z_ = false;
};

}  // namespace gishost::gis
