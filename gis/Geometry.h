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

#include "gis/Crs.h"
#include "gis/Domain.h"
#include "gis/Gdal.h"
#include "hostmodel/model/Dataset.h"

namespace gis {

// The stand-in host's model, which these files map to.
using hostmodel::MapObject;
using hostmodel::Part;
using hostmodel::Shape;
using tavrel::Vertex;

// Beyond this a number is no plane coordinate of any zone (the equator to
// a pole is 10,002 km; a zone number in the false easting adds at most 60).
inline constexpr double kCoordinateLimit = 100'000'000.0;

// Why a feature cannot come in; a geometry the host cannot hold may be
// skipped on request, a bad coordinate never.
struct Refusal {
    std::string why;
    bool unsupported = false;
};

// Walks a geometry the host can hold in its order: each member a shape
// (visit.Shape()), each line or ring a part (visit.Curve(curve)), a point a
// part of one vertex (visit.Point(point)); G is OGRGeometry, const or not.
// Returns why the geometry cannot be held by who (M values, empty, a kind
// other than points, lines, polygons and their multi forms), or the first
// refusal of a part's visit.
template <typename G, typename Visitor>
std::optional<Refusal> WalkGeometry(G& g, Visitor& visit, const std::string& who = "the host") {
    const OGRwkbGeometryType type = g.getGeometryType();
    const std::string name = OGRGeometryTypeToName(type);
    if (g.IsMeasured()) return Refusal{"a " + name + " with M values, which " + who + " cannot keep", true};
    if (g.IsEmpty()) return Refusal{"an empty " + name + ", which " + who + " cannot keep", true};
    auto member = [&visit, &who](auto& m) -> std::optional<Refusal> {
        visit.Shape();
        switch (wkbFlatten(m.getGeometryType())) {
            case wkbPoint:
                return visit.Point(*m.toPoint());
            case wkbLineString:
                return visit.Curve(*m.toLineString());
            default:
                for (auto* ring : *m.toPolygon()) {
                    if (ring->IsEmpty())
                        return Refusal{"a polygon with an empty ring, which " + who + " cannot keep", true};
                    if (auto refusal = visit.Curve(*ring)) return refusal;
                }
                return std::nullopt;
        }
    };
    switch (wkbFlatten(type)) {
        case wkbPoint:
        case wkbLineString:
        case wkbPolygon:
            return member(g);
        case wkbMultiPoint:
        case wkbMultiLineString:
        case wkbMultiPolygon:
            for (auto* m : *g.toGeometryCollection()) {
                if (m->IsEmpty()) return Refusal{"a " + name + " with an empty member", true};
                if (auto refusal = member(*m)) return refusal;
            }
            return std::nullopt;
        default:
            return Refusal{
                "a " + name + ", which " + who + " cannot hold (points, lines, polygons and their multi forms only)",
                true};
    }
}

// A file's vertex (index in its part) in the stored form, or why it has
// none: a number no zone has, a Z that is not finite.
inline std::optional<Refusal> ToStored(double easting, double northing, double z, double falseEasting,
                                       std::size_t index, Vertex& stored) {
    const double fromMeridian = easting - falseEasting;
    if (!(std::fabs(northing) <= kCoordinateLimit && std::fabs(fromMeridian) <= kCoordinateLimit))
        return Refusal{"vertex " + std::to_string(index) + " at easting " + Number(easting) + ", northing " +
                       Number(northing) + ", which is no plane coordinate of the zone"};
    if (!std::isfinite(z)) return Refusal{"vertex " + std::to_string(index) + " has Z " + Number(z)};
    stored = {northing - kNorthingBase, fromMeridian, z};
    return std::nullopt;
}

// A feature's geometry into an object's shapes; given the source's axial
// meridian, a vertex outside the series' domain about it is refused too (a
// reader of numbers that are not SK-42, MSK-74 ones say, is given none).
class GeometryReader {
public:
    GeometryReader(double falseEasting, std::size_t& inexact) : falseEasting_(falseEasting), inexact_(inexact) {}
    GeometryReader(double falseEasting, long double meridian, std::size_t& inexact)
        : falseEasting_(falseEasting), inexact_(inexact), meridian_(meridian), domain_(std::in_place, meridian) {}

    std::optional<Refusal> Read(const OGRGeometry& g, MapObject& object) {
        object_ = &object;
        return WalkGeometry(g, *this);
    }

    // The walk's visits.
    void Shape() { object_->AddShape(); }
    std::optional<Refusal> Point(const OGRPoint& p) {
        auto& vertices = object_->shapes.back().AddPart().vertices;
        return Add(p.getX(), p.getY(), p.Is3D() ? p.getZ() : 0.0, vertices);
    }
    std::optional<Refusal> Curve(const OGRSimpleCurve& curve) {
        auto& vertices = object_->shapes.back().AddPart().vertices;
        const int count = curve.getNumPoints();
        vertices.reserve(count);
        const bool z = curve.Is3D();
        for (int i = 0; i < count; ++i)
            if (auto refusal = Add(curve.getX(i), curve.getY(i), z ? curve.getZ(i) : 0.0, vertices)) return refusal;
        return std::nullopt;
    }

private:
    std::optional<Refusal> Add(double easting, double northing, double z, std::vector<Vertex>& vertices) {
        Vertex v{};
        if (auto refusal = ToStored(easting, northing, z, falseEasting_, vertices.size(), v)) return refusal;
        if (domain_ && !domain_->SurelyInside(v.X, v.Y)) {
            geodesy::DomainMiss miss{};
            if (!geodesy::InSourceDomain(v.X, v.Y, meridian_, &miss))
                return Refusal{OutsideDomain(miss, vertices.size(), falseEasting_, easting, northing)};
        }
        if (v.X + kNorthingBase != northing || v.Y + falseEasting_ != easting) ++inexact_;
        vertices.push_back(v);
        return std::nullopt;
    }

    double falseEasting_;
    std::size_t& inexact_;
    long double meridian_ = 0;
    std::optional<DomainGate> domain_;
    MapObject* object_ = nullptr;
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

}  // namespace gis
