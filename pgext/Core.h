// The extension's work in plain C++, behind calls that never throw: what
// PostgreSQL's side (Extension.cpp) calls between its own, so no C++
// exception reaches PostgreSQL and no PostgreSQL error jumps over a C++
// frame. Every call answers with a Status: its kind (the SQLSTATE it
// becomes) and its message, in arrays, so nothing needs a destructor.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace pgext {

enum class Failure {
    kNone,
    kInvalidParameter,  // 22023: an unknown zone, a wrong meridian, an SRID that is not SK-42
    kOutOfRange,        // 22003: a vertex outside the series' domain, a number no zone has
    kNotSupported,      // 0A000: curves
    kMalformed,         // 22P03: EWKB that is not
    kTooComplex,        // 54000: nesting beyond kMaxDepth
    kNoMemory,          // 53200
    kInternal,          // XX000
    kInterrupted,       // the server asked to stop: its own check then raises its error
};

struct Status {
    // Only the first characters are cleared: every row makes a few, and
    // the texts are read only from a failure, which fills them.
    Status() noexcept { message[0] = hint[0] = '\0'; }
    Failure failure = Failure::kNone;
    char message[1024];
    char hint[512];
    bool ok() const { return failure == Failure::kNone; }
};

// Collections nest no deeper than this (a member of a member … of a
// geometry): far beyond any real data, far below any stack's limit.
inline constexpr int kMaxDepth = 32;

// The SRID an EWKB geometry states, or a refusal when it states none or
// is too short to say.
Status ReadSrid(const unsigned char* ewkb, std::size_t size, std::int32_t& srid) noexcept;

// The MSK-74 zone's row, by its number from 1.
Status CheckZone(int zone) noexcept;

// The source CRS of an SRID, checked once and kept for the backend's life:
// Known says whether it has been; Learn checks a spatial_ref_sys row (the
// texts as the table holds them, nullptr for NULL) and, when it holds, keeps
// it; note is then what the user should be told once (a CRS naming no
// datum is taken as SK-42), or "".
bool Known(std::int32_t srid) noexcept;
Status Learn(std::int32_t srid, const char* authName, const char* authSrid, const char* srtext, const char* proj4text,
             char (&note)[512]) noexcept;

// One geometry's conversion: its EWKB copied into out (as many bytes) with
// every vertex moved into the zone, and the zone's SRID in place of the
// source's, which must be Known. meridian, when given, must be the CRS's.
// interrupt, when set, is looked at now and then: once set, the work
// stops with kInterrupted.
struct Job {
    std::int32_t srid = 0;  // the source's
    int zone = 0;
    std::int32_t zoneSrid = 0;
    const double* meridian = nullptr;
    const volatile std::sig_atomic_t* interrupt = nullptr;
};
Status Convert(const unsigned char* ewkb, std::size_t size, unsigned char* out, const Job& job) noexcept;

// The same for a geometry in PostGIS's stored form ("GSERIALIZED", version
// 1 or 2), from just after its varlena header: its SRID, refused when it
// has none or the header is not one.
Status ReadStoredSrid(const unsigned char* stored, std::size_t size, std::int32_t& srid) noexcept;

// Its conversion into out, with room for size + kStoredGrowth bytes, and
// outSize set: always version 2, as PostGIS writes it now (version 1 data
// grows by the extended flags when it is solid), every vertex moved, the
// zone's SRID, the box, when there is one, computed anew as PostGIS
// computes it, all else as it came.
inline constexpr std::size_t kStoredGrowth = 8;
Status ConvertStored(const unsigned char* stored, std::size_t size, unsigned char* out, std::size_t& outSize,
                     const Job& job) noexcept;

// A vertex in the host's stored form into the zone, inside the domain:
// northing, easting.
Status ReprojectPoint(double x, double y, double meridian, int zone, double& northing, double& easting) noexcept;

}  // namespace pgext
