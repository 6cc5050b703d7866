// A source's vertex into MSK-74, as the front ends that convert whole
// geometries do it (msk74-convert, the QGIS Processing algorithm): the
// stored form, ReprojectInDomain, the result as easting and northing. One
// place, so every front end gives the same bits.
#pragma once

#include <ogr_geometry.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "geodesy/Domain.h"
#include "geodesy/Geodesy.h"
#include "gis/Crs.h"
#include "gis/Domain.h"
#include "gis/Gdal.h"
#include "gis/Geometry.h"

namespace gis {

// The meridian a layer's vertices are converted from when one is given:
// it must be the CRS's own as the CRS holds it ("61.0333" is the double
// 61.0333 there); then the given value, in full. givenText says what was
// given, as the user wrote it ("--meridian 61").
inline long double CheckedMeridian(const SourceCrs& crs, long double given, const std::string& givenText) {
    if (static_cast<double>(given) != crs.centralMeridian)
        throw GisError("its CRS " + Describe(crs.srs) + " has the axial meridian " + Number(crs.centralMeridian) +
                       ", not " + givenText);
    return given;
}

// Where a layer's vertices come from and go to.
struct MoveFrom {
    double falseEasting = 0;
    long double meridian = 0;
    std::string_view zone;  // a zone text of geodesy's table
};

// A file's vertex (easting, northing, Z; index in its part) as the zone's
// MSK-74 easting and northing, or why it has none: no plane coordinate, a
// Z not finite, outside the series' domain at either end (with its likely
// cause), an arithmetic fault.
inline std::optional<Refusal> MoveVertex(double easting, double northing, double z, const MoveFrom& from,
                                         std::size_t index, double& movedEasting, double& movedNorthing) {
    Vertex stored{};
    if (auto refusal = ToStored(easting, northing, z, from.falseEasting, index, stored)) return refusal;
    try {
        const geodesy::PlanePoint moved = geodesy::ReprojectInDomain(stored.X, stored.Y, from.meridian, from.zone);
        movedEasting = moved.y, movedNorthing = moved.x;
    } catch (const geodesy::DomainError& e) {
        return Refusal{OutsideDomain(e.miss(), index, from.falseEasting, easting, northing)};
    } catch (const std::exception& e) {
        return Refusal{"vertex " + std::to_string(index) + ": " + e.what()};
    }
    return std::nullopt;
}

// A geometry's every vertex moved in place (Z kept), with added put onto
// each result: nothing for plain MSK-74, the source's false easting and the
// northing base to write the numbers back into the source's own form, as
// the tool's run into a host does. A geometry the walk refuses (said as
// what who cannot hold) or a vertex MoveVertex refuses is left part moved:
// callers move a copy.
class Msk74Move {
public:
    Msk74Move(MoveFrom from, std::string who, Offsets added = {})
        : from_(from), who_(std::move(who)), added_(added) {}

    std::optional<Refusal> Run(OGRGeometry& g) { return WalkGeometry(g, *this, who_); }
    std::uint64_t Vertices() const { return vertices_; }

    // The walk's visits.
    void Shape() {}
    std::optional<Refusal> Point(OGRPoint& p) {
        double x = 0, y = 0;
        if (auto refusal = Move(p.getX(), p.getY(), p.Is3D() ? p.getZ() : 0.0, 0, x, y)) return refusal;
        p.setX(x);
        p.setY(y);
        return std::nullopt;
    }
    std::optional<Refusal> Curve(OGRSimpleCurve& curve) {
        const int count = curve.getNumPoints();
        const bool z = curve.Is3D();
        for (int i = 0; i < count; ++i) {
            double x = 0, y = 0;
            if (auto refusal = Move(curve.getX(i), curve.getY(i), z ? curve.getZ(i) : 0.0, i, x, y)) return refusal;
            curve.setPoint(i, x, y);  // Z stays
        }
        return std::nullopt;
    }

private:
    std::optional<Refusal> Move(double easting, double northing, double z, std::size_t index, double& x, double& y) {
        if (auto refusal = MoveVertex(easting, northing, z, from_, index, x, y)) return refusal;
        x += added_.easting, y += added_.northing;
        ++vertices_;
        return std::nullopt;
    }

    MoveFrom from_;
    std::string who_;
    Offsets added_;
    std::uint64_t vertices_ = 0;
};

}  // namespace gis
