// How far the series of geodesy/ depart from PROJ's exact transverse
// Mercator (Krassovsky, scale 1) with the distance from the axial meridian,
// at several latitudes: the measurement geodesy/Domain.h's limits come from.
//
// Each direction is measured on its own, in millimetres on the plane: the
// plane-to-geodetic series (a PROJ plane point through them, back through
// PROJ) and the geodetic-to-plane ones (a point's series plane coordinates
// against PROJ's). Both share a term in latitude (0.18 m at 55°) that cancels
// in a re-projection, so it is taken off: what is printed is the departure
// beyond the same latitude's value on the meridian.
//
//   build/bench/domain_curve     (built with -DMSK74_BUILD_BENCH=ON)
#include <proj.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

#include "geodesy/Domain.h"
#include "geodesy/Geodesy.h"

namespace {

constexpr double kRadian = std::numbers::pi / 180.0;

struct Departure {
    double inverse, forward;  // metres
};

class Tmerc {
public:
    Tmerc() : pj_(proj_create(PJ_DEFAULT_CTX, "+proj=tmerc +ellps=krass +lon_0=0 +k=1 +x_0=0 +y_0=0 +units=m")) {
        if (!pj_) throw std::runtime_error("PROJ has no transverse Mercator");
    }
    ~Tmerc() { proj_destroy(pj_); }
    Tmerc(const Tmerc&) = delete;
    Tmerc& operator=(const Tmerc&) = delete;

    // Northing, easting of latitude B, longitude l (degrees).
    geodesy::PlanePoint Forward(double B, double l) const {
        PJ_COORD c{};
        c.lp.phi = B * kRadian;
        c.lp.lam = l * kRadian;
        const PJ_COORD p = proj_trans(pj_, PJ_FWD, c);
        return {p.xy.y, p.xy.x};
    }

    // Vector departures of both series at (B, l), before the meridian's term is taken off.
    void Raw(double B, double l, double d[4]) const {
        const geodesy::PlanePoint exact = Forward(B, l);
        const geodesy::GeodeticPoint g = geodesy::PlaneToGeodetic(exact.x, exact.y, 0);
        const geodesy::PlanePoint back = Forward(g.B, g.L);
        const geodesy::PlanePoint series = geodesy::GeodeticToPlane(B, l, 0);
        d[0] = back.x - exact.x, d[1] = back.y - exact.y;
        d[2] = series.x - exact.x, d[3] = series.y - exact.y;
    }

    // The larger of east and west.
    Departure At(double B, double l) const {
        double onMeridian[4], d[4];
        Raw(B, 0, onMeridian);
        Departure worst{0, 0};
        for (double sign : {-1.0, 1.0}) {
            Raw(B, sign * l, d);
            worst.inverse = std::fmax(worst.inverse, std::hypot(d[0] - onMeridian[0], d[1] - onMeridian[1]));
            worst.forward = std::fmax(worst.forward, std::hypot(d[2] - onMeridian[2], d[3] - onMeridian[3]));
        }
        return worst;
    }

    // The worst over latitudes [from, to] and every longitude up to l.
    Departure Worst(double from, double to, double l) const {
        Departure worst{0, 0};
        for (double B = from; B <= to + 1e-9; B += 1.0)
            for (double ll = 0; ll <= l + 1e-9; ll += 0.05) {
                const Departure d = At(B, ll);
                worst.inverse = std::fmax(worst.inverse, d.inverse);
                worst.forward = std::fmax(worst.forward, d.forward);
            }
        return worst;
    }

private:
    PJ* pj_;
};

// The whole re-projection against PROJ's pipeline, over random points that
// lie in the domain at both ends (latitudes from..to, any meridian's data,
// every zone): the largest distance, metres.
double EndToEnd(double from, double to) {
    std::mt19937_64 random(74);
    std::uniform_real_distribution<double> latitude(from, to), offset(-geodesy::kSourceLongitude,
                                                                      geodesy::kSourceLongitude);
    const Tmerc tmerc;
    double worst = 0;
    for (int i = 0; i < 200000; ++i) {
        const double B = latitude(random), l = offset(random);
        const geodesy::ZoneRow& zone = geodesy::Msk74Zones[i % std::size(geodesy::Msk74Zones)];
        const double meridian = 57.0 + 3.0 * (i / 3 % 3);  // 57°, 60°, 63°
        if (std::fabs(meridian + l - zone.meridian) > geodesy::kTargetLongitude) continue;
        const geodesy::PlanePoint source = tmerc.Forward(B, l);
        const geodesy::PlanePoint target = tmerc.Forward(B, meridian + l - zone.meridian);
        try {
            const geodesy::PlanePoint p = geodesy::ReprojectInDomain(source.x - 6e6, source.y, meridian, zone.text);
            const double x = target.x - static_cast<double>(geodesy::ZoneFalseNorthing);
            const double y = target.y + geodesy::ZoneFalseEasting(zone);
            worst = std::fmax(worst, std::hypot(p.x - x, p.y - y));
        } catch (const geodesy::DomainError&) {
            // the series' own edge a hair from PROJ's: not part of the figure
        }
    }
    return worst;
}

}  // namespace

int main() {
    const Tmerc tmerc;
    const double latitudes[] = {0, 20, 40, 50, 55, 60, 70, 80};
    std::printf("departure from PROJ's tmerc, mm (plane-to-geodetic / geodetic-to-plane)\n%-9s", "from L0");
    for (double B : latitudes) std::printf(" %11.0f°", B);
    std::printf("\n");
    for (double l = 0.5; l <= 9.0 + 1e-9; l += 0.5) {
        std::printf("%7.1f° ", l);
        for (double B : latitudes) {
            const Departure d = tmerc.At(B, l);
            std::printf(" %5.1f/%-6.1f", d.inverse * 1e3, d.forward * 1e3);
        }
        std::printf("\n");
    }
    std::printf("\nworst up to each distance, latitudes 0°–%.0f° (and 50°–60°), mm:\n", geodesy::kDomainLatitude);
    for (double l = 3.5; l <= 7.0 + 1e-9; l += 0.5) {
        const Departure all = tmerc.Worst(0, geodesy::kDomainLatitude, l);
        const Departure region = tmerc.Worst(50, 60, l);
        std::printf("%4.1f°  plane-to-geodetic %6.1f (%5.1f)  geodetic-to-plane %6.1f (%5.1f)%s\n", l,
                    all.inverse * 1e3, region.inverse * 1e3, all.forward * 1e3, region.forward * 1e3,
                    l == geodesy::kSourceLongitude   ? "  <- the domain before conversion"
                    : l == geodesy::kTargetLongitude ? "  <- the domain after conversion"
                                                     : "");
    }
    std::printf("\nthe whole re-projection inside the domain at both ends, against PROJ's pipeline: at most %.1f mm "
                "(%.1f mm at 50°–60°)\n",
                EndToEnd(0, geodesy::kDomainLatitude) * 1e3, EndToEnd(50, 60) * 1e3);
}
