#include "geodesy/Geodesy.h"

#include <cfenv>
#include <cmath>
#include <string>

namespace geodesy {

namespace {

// pi/180 rounded once to extended precision (not pi rounded, then divided).
constexpr long double kRadiansPerDegree = 0.0174532925199432957692369076848861271L;
// Metres of northing per radian of footpoint argument.
constexpr long double kMeridianFactor = 6367558.4969L;

constexpr long double kStoredNorthingOffset = 6000000.0L;

// sin and cos of one angle. The x87 FSINCOS instruction is the reading the
// reference results were made with, and costs a fraction of sincosl. It leaves
// operands of magnitude 2^63 and more unreduced, and NaN or infinity must go
// where they raise the invalid flag, so those take the library path.
inline void SinCos(long double angle, long double& sine, long double& cosine) {
#if defined(__x86_64__) || defined(__i386__)
    if (std::fabs(angle) < 0x1p63L) {
        asm("fsincos" : "=t"(cosine), "=u"(sine) : "0"(angle));
        return;
    }
#endif
    sine = std::sin(angle);
    cosine = std::cos(angle);
}

// Radius term shared by both directions, in metres; c = cos² of a latitude.
inline long double RadiusTerm(long double c) { return 6399698.902L - (21562.267L - (108.973L - 0.612L * c) * c) * c; }

GeodeticPoint PlaneToGeodeticUnchecked(double x, double y, long double L0) {
    const long double betaSec = (x / kMeridianFactor) * Rho;
    const long double beta = (betaSec / 3600.0L) * kRadiansPerDegree;
    long double sinBeta, cosBeta;
    SinCos(beta, sinBeta, cosBeta);
    long double c = cosBeta * cosBeta;

    const long double footSec =
        betaSec + (50221746.0L + (293622.0L + (2350.0L + 22.0L * c) * c) * c) * 1e-10L * sinBeta * cosBeta * Rho;
    const long double foot = (footSec / 3600.0L) * kRadiansPerDegree;
    long double sinFoot, cosFoot;
    SinCos(foot, sinFoot, cosFoot);
    c = cosFoot * cosFoot;

    const long double N = RadiusTerm(c);
    const long double b2 = (0.5L + 0.003369L * c) * sinFoot * cosFoot;
    const long double b3 = 0.333333L - (0.166667L - 0.001123L * c) * c;
    const long double b4 = 0.25L + (0.16161L + 0.00562L * c) * c;
    const long double b5 = 0.2L - (0.1667L - 0.0088L * c) * c;

    const long double z0 = y / (N * cosFoot);
    const long double z2 = z0 * z0;
    const long double lSec = (1.0L - (b3 - b5 * z2) * z2) * z0 * Rho;
    const long double BSec = footSec - (1.0L - (b4 - 0.12L * z2) * z2) * z2 * b2 * Rho;
    return {static_cast<double>(BSec / 3600.0L), static_cast<double>(L0 + lSec / 3600.0L)};
}

PlanePoint GeodeticToPlaneUnchecked(double B, double L, double L0) {
    const long double Br = B * kRadiansPerDegree;
    long double sinB, cosB;
    SinCos(Br, sinB, cosB);
    const long double c = cosB * cosB;

    const long double N = RadiusTerm(c);
    const long double a0 = 32140.404L - (135.3302L - (0.7092L - 0.004L * c) * c) * c;
    const long double a4 = (0.25L + 0.00252L * c) * c - 0.04166L;
    const long double a6 = (0.166L * c - 0.084L) * c;
    const long double a3 = (0.3333333L + 0.001123L * c) * c - 0.1666667L;
    const long double a5 = 0.0083L - (0.1667L - (0.1968L + 0.004L * c) * c) * c;

    // The longitude difference is narrowed to double as soon as it is formed.
    const double l = static_cast<double>(((static_cast<long double>(L) - L0) * 3600.0L) / Rho);
    const long double l2 = static_cast<long double>(l) * l;
    const long double BSec = B * 3600.0L;

    const long double x = (kMeridianFactor * BSec) / Rho - (a0 - l2 * (0.5L + l2 * (a4 + a6 * l2)) * N) * sinB * cosB;
    const long double y = (1.0L + l2 * (a3 + a5 * l2)) * l * N * cosB;
    return {static_cast<double>(x), static_cast<double>(y)};
}

// Faults are found by testing the sticky exception flags rather than by
// trapping. The flags are looked at once, after the work; only when one is up
// (possibly left by earlier, unrelated work) are they cleared and the
// deterministic work redone step by step, to tell whose fault it is and which
// came first.
constexpr int kWatchedFlags = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

inline int RaisedFlags() {
#if defined(__x86_64__)
    // The conversion runs on the x87 unit; SSE is read too for the library
    // fallback. Both keep these flags at the same bits as <cfenv>.
    unsigned short x87;
    unsigned int sse;
    asm volatile("fnstsw %0" : "=m"(x87));
    asm volatile("stmxcsr %0" : "=m"(sse));
    return static_cast<int>((x87 | sse) & kWatchedFlags);
#else
    return std::fetestexcept(kWatchedFlags);
#endif
}

// Forces both results to be computed, and rounded to double (which can
// overflow), before the flags are read: the compiler does not order
// floating-point arithmetic against the flag registers on its own.
inline void Materialise(double& a, double& b) { asm volatile("" : "+m"(a), "+m"(b) : : "memory"); }

inline double& First(GeodeticPoint& g) { return g.B; }
inline double& Second(GeodeticPoint& g) { return g.L; }
inline double& First(PlanePoint& p) { return p.x; }
inline double& Second(PlanePoint& p) { return p.y; }

template <class Point>
bool Faulty(Point r) {
    Materialise(First(r), Second(r));
    return RaisedFlags() != 0 || !std::isfinite(First(r)) || !std::isfinite(Second(r));
}

template <class Point>
void ThrowOnFault(Point r) {
    Materialise(First(r), Second(r));
    const int raised = RaisedFlags();
    if (raised) std::feclearexcept(raised);
    if (raised & FE_INVALID) throw FloatingPointError("Invalid floating point operation");
    if (raised & FE_DIVBYZERO) throw FloatingPointError("Floating point division by zero");
    if (raised & FE_OVERFLOW) throw FloatingPointError("Floating point overflow");
    if (!std::isfinite(First(r)) || !std::isfinite(Second(r)))
        throw FloatingPointError("Invalid floating point operation");
}

// work(checkEachStep) computes a result. On the fast path it runs once and
// the flags are read once; the rare second run reports the first fault.
template <class Work>
auto Checked(Work work) {
    auto result = work(false);
    if (Faulty(result)) [[unlikely]] {
        std::feclearexcept(kWatchedFlags);
        result = work(true);
        ThrowOnFault(result);
    }
    return result;
}

GeodeticPoint StoredToGeodeticUnchecked(double X, double Y, long double sourceMeridian) {
    const double x = static_cast<double>(X + kStoredNorthingOffset);
    return PlaneToGeodeticUnchecked(x, Y, sourceMeridian);
}

PlanePoint GeodeticToZoneUnchecked(const GeodeticPoint& g, const ZoneRow& zone) {
    const PlanePoint p = GeodeticToPlaneUnchecked(g.B, g.L, zone.meridian);
    return {static_cast<double>(p.x - ZoneFalseNorthing),
            static_cast<double>((zone.eastingBase + static_cast<long double>(p.y)) + ZoneEastingOffset)};
}

PlanePoint Reproject(double X, double Y, long double sourceMeridian, const ZoneRow& zone, bool checkEachStep,
                     GeodeticPoint& g) {
    g = StoredToGeodeticUnchecked(X, Y, sourceMeridian);
    if (checkEachStep) ThrowOnFault(g);
    return GeodeticToZoneUnchecked(g, zone);
}

}  // namespace

GeodeticPoint PlaneToGeodetic(double x, double y, long double L0) {
    return Checked([&](bool) { return PlaneToGeodeticUnchecked(x, y, L0); });
}

PlanePoint GeodeticToPlane(double B, double L, double L0) {
    return Checked([&](bool) { return GeodeticToPlaneUnchecked(B, L, L0); });
}

const ZoneRow* ZoneParameters(std::string_view zoneText) {
    for (const ZoneRow& zone : Msk74Zones)
        if (zoneText == zone.text) return &zone;
    return nullptr;
}

PlanePoint ReprojectPoint(double X, double Y, long double sourceMeridian, std::string_view zoneText) {
    const ZoneRow* zone = ZoneParameters(zoneText);
    if (!zone) throw UnknownZoneError("Неизвестный номер зоны '" + std::string(zoneText) + "'");

    GeodeticPoint g;
    return detail::Reproject(X, Y, sourceMeridian, *zone, g);
}

namespace detail {

PlanePoint Reproject(double X, double Y, long double sourceMeridian, const ZoneRow& zone, GeodeticPoint& g) {
    return Checked([&](bool checkEachStep) { return geodesy::Reproject(X, Y, sourceMeridian, zone, checkEachStep, g); });
}

}  // namespace detail

}  // namespace geodesy
