#include "pgext/Core.h"

#include <cpl_error.h>
#include <ogr_spatialref.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "geodesy/Domain.h"
#include "geodesy/Geodesy.h"
#include "gis/Crs.h"
#include "gis/Gdal.h"
#include "gis/Msk74Move.h"

namespace pgext {
namespace {

constexpr std::uint32_t kHasZ = 0x80000000u, kHasM = 0x40000000u, kHasSrid = 0x20000000u;
constexpr std::uint32_t kFlags = kHasZ | kHasM | kHasSrid;
// Every vertex this many, the server's interrupt is looked at.
constexpr std::uint64_t kInterruptEvery = 65536;

// A refusal on its way out of the walk: its kind and message.
struct Refused {
    Failure failure;
    std::string message, hint;
};

// Copies text into an array, cut on a UTF-8 character's start.
template <std::size_t N>
void Put(char (&to)[N], const std::string& text) {
    std::size_t n = std::min(text.size(), N - 1);
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

Status Make(Failure failure, const std::string& message, const std::string& hint = "") noexcept {
    Status s;
    s.failure = failure;
    try {
        Put(s.message, message);
        Put(s.hint, hint);
    } catch (...) {
        Put(s.message, std::string());
    }
    return s;
}

// Runs work; what it throws becomes a Status.
template <typename Work>
Status Guarded(Work&& work) noexcept {
    try {
        return work();
    } catch (const Refused& r) {
        return Make(r.failure, r.message, r.hint);
    } catch (const std::bad_alloc&) {
        Status s;
        s.failure = Failure::kNoMemory;
        std::strcpy(s.message, "msk74: out of memory");
        return s;
    } catch (const std::exception& e) {
        return Make(Failure::kInternal, std::string("msk74: ") + e.what());
    } catch (...) {
        Status s;
        s.failure = Failure::kInternal;
        std::strcpy(s.message, "msk74: an unexpected failure");
        return s;
    }
}

const char* TypeName(std::uint32_t type) {
    static const char* const names[] = {"Geometry",
                                        "Point",
                                        "LineString",
                                        "Polygon",
                                        "MultiPoint",
                                        "MultiLineString",
                                        "MultiPolygon",
                                        "GeometryCollection",
                                        "CircularString",
                                        "CompoundCurve",
                                        "CurvePolygon",
                                        "MultiCurve",
                                        "MultiSurface",
                                        "Curve",
                                        "Surface",
                                        "PolyhedralSurface",
                                        "TIN",
                                        "Triangle"};
    return type < std::size(names) ? names[type] : "geometry";
}

// The box PostGIS keeps in its stored form, as it computes one: over every
// vertex but a polygon's inner rings', empties left out.
struct Box {
    bool any = false;
    double min[4], max[4];  // x, y, z, m

    void Add(const double (&v)[4], int dims) {
        for (int i = 0; i < dims; ++i) {
            if (!any || v[i] < min[i]) min[i] = v[i];
            if (!any || v[i] > max[i]) max[i] = v[i];
        }
        any = true;
    }
};

// PostGIS's rounding of a box's doubles to floats: outward, so the floats
// hold the geometry (liblwgeom's next_float_down and next_float_up).
float FloatDown(double d) {
    if (d > static_cast<double>(FLT_MAX)) return FLT_MAX;
    if (d <= static_cast<double>(-FLT_MAX)) return -FLT_MAX;
    const float f = static_cast<float>(d);
    return static_cast<double>(f) <= d ? f : std::nextafterf(f, -FLT_MAX);
}
float FloatUp(double d) {
    if (d >= static_cast<double>(FLT_MAX)) return FLT_MAX;
    if (d < static_cast<double>(-FLT_MAX)) return -FLT_MAX;
    const float f = static_cast<float>(d);
    return static_cast<double>(f) >= d ? f : std::nextafterf(f, FLT_MAX);
}

// PostGIS's stored form, after the varlena header: the SRID in 21 bits of
// three bytes, a flags byte, in version 2 eight bytes of extended flags
// when flagged, the box of floats when flagged, then the body in the
// machine's byte order with its doubles 8-aligned.
constexpr unsigned char kStoredZ = 0x01, kStoredM = 0x02, kStoredBox = 0x04, kStoredGeodetic = 0x08;
constexpr unsigned char kStoredV1Solid = 0x20, kStoredV2Extended = 0x20, kStoredVersion2 = 0x40;
constexpr std::uint64_t kStoredSolid = 0x01;  // of the extended flags

std::int32_t StoredSrid(const unsigned char* stored) {
    const std::int32_t bits = (stored[0] << 16) | (stored[1] << 8) | stored[2];
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits) << 11) >> 11;
}

// PostGIS's type numbers in its stored form, as WKB's.
std::uint32_t WkbTypeOfStored(std::uint32_t type) {
    switch (type) {
        case 13:
            return 15;  // PolyhedralSurface
        case 14:
            return 17;  // Triangle
        case 15:
            return 16;  // TIN
        default:
            return type >= 1 && type <= 12 ? type : 1000;  // 1000: none
    }
}

[[noreturn]] void RefuseNoSrid() {
    throw Refused{Failure::kInvalidParameter,
                  "msk74_from_sk42: the geometry has no SRID, so its CRS and axial meridian are unknown",
                  "Give it its SK-42 Gauss-Krueger CRS, e.g. ST_SetSRID(geom, 2536)."};
}

// The walk over one geometry, EWKB or PostGIS's stored form: bounds and
// counts checked before they are trusted; in EWKB both byte orders, Z, M
// and the SRID by their flags (ISO's 1000s too). Without a move it only
// reads.
class Walk {
public:
    Walk(const unsigned char* in, std::size_t size, unsigned char* out) : in_(in), size_(size), out_(out) {}

    // The top geometry's SRID (0 when it has none) and where it lies.
    std::int32_t srid = 0;
    std::size_t sridAt = 0;

    void Header() {
        little_ = Order();
        const std::uint32_t word = Uint32();
        if (word & kHasSrid) {
            sridAt = pos_;
            srid = static_cast<std::int32_t>(Uint32());
        }
        pos_ = 0;
    }

    void Run(const gis::MoveFrom& from, const Job& job) {
        from_ = &from;
        job_ = &job;
        Geometry(0);
        End();
    }

    // The stored form's header: its SRID, flags and where its box and body
    // lie (version 1 or 2; a geography's form is refused).
    struct StoredHeader {
        std::int32_t srid = 0;
        bool z = false, m = false, box = false, solid = false, version2 = false;
        std::size_t boxAt = 0, bodyAt = 0;
        int dims = 2;
    };
    StoredHeader Stored() {
        form_ = "geometry";
        little_ = std::endian::native == std::endian::little;
        StoredHeader h;
        Need(4);
        h.srid = StoredSrid(in_);
        const unsigned char flags = in_[3];
        if (flags & 0x80) Malformed("unknown version " + std::to_string(flags >> 6) + " of PostGIS's form");
        if (flags & kStoredGeodetic) Malformed("a geography's form, not a geometry's");
        h.version2 = flags & kStoredVersion2;
        h.z = flags & kStoredZ;
        h.m = flags & kStoredM;
        h.box = flags & kStoredBox;
        h.dims = 2 + h.z + h.m;
        pos_ = 4;
        if (h.version2 && (flags & kStoredV2Extended)) {
            Need(8);
            std::uint64_t extended;
            std::memcpy(&extended, in_ + pos_, 8);
            h.solid = extended & kStoredSolid;
            pos_ += 8;
        } else if (!h.version2) {
            h.solid = flags & kStoredV1Solid;
        }
        h.boxAt = pos_;
        if (h.box) {
            Need(8 * h.dims);
            pos_ += 8 * h.dims;
        }
        h.bodyAt = pos_;
        return h;
    }

    // The stored body from the header's end, its box into box when given.
    void RunStored(const StoredHeader& h, Box* box, std::vector<std::size_t>& emptied, const gis::MoveFrom& from,
                   const Job& job) {
        from_ = &from;
        job_ = &job;
        box_ = box;
        emptied_ = &emptied;
        z_ = h.z, m_ = h.m;
        pos_ = h.bodyAt;
        StoredGeometry(0);
        End();
    }

private:
    [[noreturn]] void Malformed(const std::string& why) const {
        throw Refused{
            Failure::kMalformed,
            std::string("msk74_from_sk42: malformed ") + form_ + " at byte " + std::to_string(pos_) + ": " + why, ""};
    }

    void End() const {
        if (pos_ != size_) Malformed(std::to_string(size_ - pos_) + " bytes follow the geometry's end");
    }

    void Need(std::size_t bytes) const {
        if (bytes > size_ - pos_)
            Malformed("needs " + std::to_string(bytes) + " more bytes, " + std::to_string(size_ - pos_) + " left");
    }

    bool Order() {
        Need(1);
        const unsigned char order = in_[pos_++];
        if (order > 1) Malformed("byte order " + std::to_string(order) + " (0 or 1)");
        return order == 1;
    }

    std::uint32_t Uint32() {
        Need(4);
        std::uint32_t v;
        std::memcpy(&v, in_ + pos_, 4);
        pos_ += 4;
        return little_ == (std::endian::native == std::endian::little) ? v : __builtin_bswap32(v);
    }

    double DoubleAt(std::size_t at) const {
        std::uint64_t v;
        std::memcpy(&v, in_ + at, 8);
        if (little_ != (std::endian::native == std::endian::little)) v = __builtin_bswap64(v);
        return std::bit_cast<double>(v);
    }

    void PutDouble(std::size_t at, double value) const {
        std::uint64_t v = std::bit_cast<std::uint64_t>(value);
        if (little_ != (std::endian::native == std::endian::little)) v = __builtin_bswap64(v);
        std::memcpy(out_ + at, &v, 8);
    }

    // A count, no larger than what the bytes left can hold at each's least.
    std::uint32_t Count(std::size_t leastEach, const char* what) {
        const std::uint32_t n = Uint32();
        if (n > (size_ - pos_) / leastEach)
            Malformed("claims " + std::to_string(n) + " " + what + " in " + std::to_string(size_ - pos_) + " bytes");
        return n;
    }

    void Deeper(int depth) const {
        if (depth > kMaxDepth)
            throw Refused{Failure::kTooComplex,
                          "msk74_from_sk42: collections nested deeper than " + std::to_string(kMaxDepth), ""};
    }

    [[noreturn]] void Curve(std::uint32_t type) const {
        throw Refused{Failure::kNotSupported,
                      "msk74_from_sk42: " + Where() + " is a curve (" + TypeName(type) +
                          "): its arcs would not stay arcs in MSK-74, so curves are not converted",
                      "Turn curves into lines first, e.g. msk74_from_sk42(ST_CurveToLine(geom), zone)."};
    }

    void Geometry(int depth) {
        Deeper(depth);
        little_ = Order();
        const bool order = little_;
        const std::uint32_t word = Uint32();
        std::uint32_t type = word & ~kFlags;
        bool z = word & kHasZ, m = word & kHasM;
        if (type >= 1000) {
            if (word & (kHasZ | kHasM)) Malformed("type " + std::to_string(word) + " is both EWKB's and ISO's");
            z = type / 1000 == 1 || type / 1000 == 3;
            m = type / 1000 == 2 || type / 1000 == 3;
            if (type / 1000 > 3) Malformed("unknown geometry type " + std::to_string(type));
            type %= 1000;
        }
        if (word & kHasSrid) {
            if (depth > 0) Malformed("a member states an SRID of its own");
            Need(4);
            pos_ += 4;
        }
        const std::size_t point = 16 + (z ? 8 : 0) + (m ? 8 : 0);
        where_[depth] = {type, 0};
        levels_ = depth + 1;
        switch (type) {
            case 1:
                Vertices(1, point, z, m, true);
                break;
            case 2:
                Vertices(Count(point, "points"), point, z, m, false);
                break;
            case 3:
            case 17: {
                const std::uint32_t rings = Count(4, "rings");
                for (std::uint32_t r = 0; r < rings; ++r) {
                    where_[depth].index = r + 1;
                    Vertices(Count(point, "points"), point, z, m, false);
                }
                break;
            }
            case 4:
            case 5:
            case 6:
            case 7:
            case 15:
            case 16: {
                const std::uint32_t members = Count(9, "members");
                for (std::uint32_t i = 0; i < members; ++i) {
                    where_[depth].index = i + 1;
                    Geometry(depth + 1);
                    little_ = order;  // a member may have its own
                    levels_ = depth + 1;
                }
                break;
            }
            case 8:
            case 9:
            case 10:
            case 11:
            case 12:
            case 13:
            case 14:
                Curve(type);
            default:
                Malformed("unknown geometry type " + std::to_string(type));
        }
    }

    // The stored body: no byte order or flags of its own (the header's Z
    // and M hold throughout), a polygon's ring counts before its rings and
    // padded to 8 bytes, a triangle one ring without its count, a point of
    // no vertex empty.
    void StoredGeometry(int depth) {
        Deeper(depth);
        const std::uint32_t stored = Uint32();
        const std::uint32_t type = WkbTypeOfStored(stored);
        const std::size_t point = 16 + (z_ ? 8 : 0) + (m_ ? 8 : 0);
        where_[depth] = {type, 0};
        levels_ = depth + 1;
        switch (type) {
            case 1: {
                const std::uint32_t n = Count(point, "points");
                if (n > 1) Malformed("a point of " + std::to_string(n) + " vertices");
                // PostGIS's point of NaNs is EWKB's POINT EMPTY: stored as the
                // round trip through EWKB stores it, with no vertex.
                if (n == 1 && emptied_ && std::isnan(DoubleAt(pos_)) && std::isnan(DoubleAt(pos_ + 8)))
                    emptied_->push_back(pos_ - 4);
                Vertices(n, point, z_, m_, true, box_);
                break;
            }
            case 2:
                Vertices(Count(point, "points"), point, z_, m_, false, box_);
                break;
            case 17:
                where_[depth].index = 1;
                Vertices(Count(point, "points"), point, z_, m_, false, box_);
                break;
            case 3: {
                const std::uint32_t rings = Count(4, "rings");
                const std::size_t counts = pos_;
                pos_ += 4 * std::size_t{rings};
                if (rings % 2) {
                    Need(4);
                    pos_ += 4;
                }
                for (std::uint32_t r = 0; r < rings; ++r) {
                    where_[depth].index = r + 1;
                    std::uint32_t n;
                    std::memcpy(&n, in_ + counts + 4 * std::size_t{r}, 4);
                    Vertices(n, point, z_, m_, false, r == 0 ? box_ : nullptr);  // the outer ring bounds it
                }
                break;
            }
            case 4:
            case 5:
            case 6:
            case 7:
            case 15:
            case 16: {
                const std::uint32_t members = Count(8, "members");
                for (std::uint32_t i = 0; i < members; ++i) {
                    where_[depth].index = i + 1;
                    StoredGeometry(depth + 1);
                    levels_ = depth + 1;
                }
                break;
            }
            case 8:
            case 9:
            case 10:
            case 11:
            case 12:
                Curve(type);
            default:
                Malformed("unknown geometry type " + std::to_string(stored));
        }
    }

    void Vertices(std::uint32_t n, std::size_t point, bool z, bool m, bool single, Box* box = nullptr) {
        Need(std::size_t{n} * point);
        const int dims = 2 + z + m;
        for (std::uint32_t i = 0; i < n; ++i, pos_ += point) {
            const double x = DoubleAt(pos_), y = DoubleAt(pos_ + 8);
            if (single && std::isnan(x) && std::isnan(y)) continue;  // POINT EMPTY
            double v[4] = {0, 0, 0, 0};  // as written: easting, northing, then Z and M as they are
            v[2] = z ? DoubleAt(pos_ + 16) : 0.0;
            Move(i, x, y, v[2], v[0], v[1]);
            if (m) {
                v[dims - 1] = DoubleAt(pos_ + (z ? 24 : 16));
                if (!std::isfinite(v[dims - 1]))
                    Refuse("vertex " + std::to_string(i) + " has M " + gis::Number(v[dims - 1]));
            }
            if (box) box->Add(v, dims);
        }
    }

    void Move(std::uint32_t index, double easting, double northing, double z, double& movedEasting,
              double& movedNorthing) {
        if (job_->interrupt && ++moved_ % kInterruptEvery == 0 && *job_->interrupt)
            throw Refused{Failure::kInterrupted, "", ""};
        if (auto refusal = gis::MoveVertex(easting, northing, z, *from_, index, movedEasting, movedNorthing))
            Refuse(refusal->why);
        PutDouble(pos_, movedEasting);
        PutDouble(pos_ + 8, movedNorthing);
    }

    [[noreturn]] void Refuse(const std::string& why) const {
        throw Refused{Failure::kOutOfRange, "msk74_from_sk42: " + Where() + ": " + why, ""};
    }

    // "the LineString", "member 2 (a Polygon) of the MultiPolygon, its ring 1".
    std::string Where() const {
        std::string text = std::string("the ") + TypeName(where_[0].type);
        for (int i = 0; i + 1 < levels_; ++i)
            text = "member " + std::to_string(where_[i].index) + " (a " + TypeName(where_[i + 1].type) + ") of " + text;
        const Place& last = where_[levels_ - 1];
        if ((last.type == 3 || last.type == 17) && last.index > 0) text += ", its ring " + std::to_string(last.index);
        return text;
    }

    struct Place {
        std::uint32_t type;
        std::uint32_t index;  // the member or ring under way, from 1
    };

    const unsigned char* in_;
    std::size_t size_;
    unsigned char* out_;
    std::size_t pos_ = 0;
    bool little_ = true;
    Place where_[kMaxDepth + 1] = {};  // the geometries from the top to the one under way
    int levels_ = 0;
    const gis::MoveFrom* from_ = nullptr;
    const Job* job_ = nullptr;
    std::uint64_t moved_ = 0;
    const char* form_ = "EWKB";
    bool z_ = false, m_ = false;  // the stored form's, for every member
    Box* box_ = nullptr;
    std::vector<std::size_t>* emptied_ = nullptr;  // where points of NaNs state their one vertex
};

// A source CRS checked.
struct Source {
    gis::SourceCrs crs;
};

std::map<std::int32_t, std::unique_ptr<Source>>& Sources() {
    static std::map<std::int32_t, std::unique_ptr<Source>> sources;
    return sources;
}

const geodesy::ZoneRow& ZoneRowOf(int zone) {
    if (zone < 1 || zone > static_cast<int>(std::size(geodesy::Msk74Zones)))
        throw Refused{
            Failure::kInvalidParameter,
            "msk74: there is no MSK-74 zone " + std::to_string(zone) + "; the zones are " + gis::Msk74ZoneTexts(), ""};
    return geodesy::Msk74Zones[zone - 1];
}

// The CRS a spatial_ref_sys row states, read as GDAL's PostgreSQL driver
// reads it for msk74-convert: EPSG's own definition for an EPSG row of its
// own code, else srtext; proj4text when srtext is empty.
OGRSpatialReference CrsOfRow(std::int32_t srid, const char* authName, const char* authSrid, const char* srtext,
                             const char* proj4text) {
    const CPLErrorStateBackuper state;
    const CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    OGRSpatialReference srs;
    if (authName && authSrid && EQUAL(authName, "EPSG") && std::atoi(authSrid) == srid &&
        srs.importFromEPSG(srid) == OGRERR_NONE)
        return srs;
    srs.Clear();
    if (srtext && *srtext && srs.importFromWkt(srtext) == OGRERR_NONE) return srs;
    srs.Clear();
    if (proj4text && *proj4text && srs.importFromProj4(proj4text) == OGRERR_NONE) return srs;
    throw Refused{
        Failure::kInvalidParameter,
        "msk74_from_sk42: SRID " + std::to_string(srid) + " has no definition in spatial_ref_sys that GDAL reads", ""};
}

}  // namespace

Status ReadSrid(const unsigned char* ewkb, std::size_t size, std::int32_t& srid) noexcept {
    return Guarded([&] {
        Walk walk(ewkb, size, nullptr);
        walk.Header();
        if (walk.sridAt == 0) RefuseNoSrid();
        srid = walk.srid;
        return Status{};
    });
}

Status CheckZone(int zone) noexcept {
    return Guarded([&] {
        ZoneRowOf(zone);
        return Status{};
    });
}

bool Known(std::int32_t srid) noexcept { return Sources().count(srid) != 0; }

Status Learn(std::int32_t srid, const char* authName, const char* authSrid, const char* srtext, const char* proj4text,
             char (&note)[512]) noexcept {
    note[0] = '\0';
    return Guarded([&] {
        if (!authName && !srtext && !proj4text)
            throw Refused{Failure::kInvalidParameter,
                          "msk74_from_sk42: SRID " + std::to_string(srid) + " is not in spatial_ref_sys", ""};
        const OGRSpatialReference srs = CrsOfRow(srid, authName, authSrid, srtext, proj4text);
        auto source = std::make_unique<Source>();
        try {
            source->crs = gis::CheckSourceCrs(srs);
        } catch (const gis::GisError& e) {
            throw Refused{Failure::kInvalidParameter, "msk74_from_sk42: SRID " + std::to_string(srid) + ": " + e.what(),
                          ""};
        }
        if (const std::string said = gis::DatumNote(source->crs); !said.empty())
            Put(note, "msk74_from_sk42: SRID " + std::to_string(srid) + ": " + said);
        Sources()[srid] = std::move(source);
        return Status{};
    });
}

namespace {

// Where the source's vertices lie (its CRS checked, the meridian given
// checked against it) for the zone.
gis::MoveFrom MoveFromOf(const Job& job) {
    const geodesy::ZoneRow& zone = ZoneRowOf(job.zone);
    const auto found = Sources().find(job.srid);
    if (found == Sources().end()) throw std::logic_error("SRID " + std::to_string(job.srid) + " not checked");
    const gis::SourceCrs& crs = found->second->crs;
    gis::MoveFrom from{crs.falseEasting, crs.centralMeridian, zone.text};
    if (job.meridian) {
        try {
            from.meridian =
                gis::CheckedMeridian(crs, *job.meridian, "the meridian " + gis::Number(*job.meridian) + " given");
        } catch (const gis::GisError& e) {
            throw Refused{Failure::kInvalidParameter,
                          "msk74_from_sk42: SRID " + std::to_string(job.srid) + ": " + e.what(), ""};
        }
    }
    return from;
}

}  // namespace

Status Convert(const unsigned char* ewkb, std::size_t size, unsigned char* out, const Job& job) noexcept {
    return Guarded([&] {
        const gis::MoveFrom from = MoveFromOf(job);
        std::memcpy(out, ewkb, size);
        Walk walk(ewkb, size, out);
        walk.Header();
        if (walk.sridAt == 0 || walk.srid != job.srid) throw std::logic_error("the geometry's SRID changed");
        walk.Run(from, job);
        std::uint32_t v = static_cast<std::uint32_t>(job.zoneSrid);
        if ((ewkb[0] == 1) != (std::endian::native == std::endian::little)) v = __builtin_bswap32(v);
        std::memcpy(out + walk.sridAt, &v, 4);
        return Status{};
    });
}

Status ReadStoredSrid(const unsigned char* stored, std::size_t size, std::int32_t& srid) noexcept {
    return Guarded([&] {
        Walk walk(stored, size, nullptr);
        srid = walk.Stored().srid;
        if (srid == 0) RefuseNoSrid();
        return Status{};
    });
}

Status ConvertStored(const unsigned char* stored, std::size_t size, unsigned char* out, std::size_t& outSize,
                     const Job& job) noexcept {
    return Guarded([&] {
        const gis::MoveFrom from = MoveFromOf(job);
        Walk walk(stored, size, nullptr);
        const Walk::StoredHeader h = walk.Stored();
        if (h.srid != job.srid) throw std::logic_error("the geometry's SRID changed");
        // Version 1 becomes 2, as PostGIS writes every geometry now: its
        // solid flag moves into extended flags, 8 bytes before the box.
        const std::size_t shift = !h.version2 && h.solid ? 8 : 0;
        std::memcpy(out + shift, stored, size);
        Box box;
        std::vector<std::size_t> emptied;
        Walk(stored, size, out + shift).RunStored(h, h.box ? &box : nullptr, emptied, from, job);

        const auto zoneSrid = static_cast<std::uint32_t>(job.zoneSrid);
        out[0] = (zoneSrid >> 16) & 0x1F;
        out[1] = (zoneSrid >> 8) & 0xFF;
        out[2] = zoneSrid & 0xFF;
        if (!h.version2) {
            out[3] = static_cast<unsigned char>((h.z ? kStoredZ : 0) | (h.m ? kStoredM : 0) | (h.box ? kStoredBox : 0) |
                                                (h.solid ? kStoredV2Extended : 0) | kStoredVersion2);
            if (h.solid) std::memcpy(out + 4, &kStoredSolid, 8);
        }
        // A box over no vertex (only empties) is left as it came.
        if (box.any) {
            float floats[8];
            for (int i = 0; i < h.dims; ++i) {
                floats[2 * i] = FloatDown(box.min[i]);
                floats[2 * i + 1] = FloatUp(box.max[i]);
            }
            std::memcpy(out + shift + h.boxAt, floats, 8 * h.dims);
        }
        // Points of NaNs lose their vertex: each count made 0, the bytes
        // after it moved up over the vertex.
        std::size_t to = emptied.empty() ? size : emptied[0] + 4, removed = 0;
        const std::size_t point = 8 * static_cast<std::size_t>(h.dims);
        for (std::size_t i = 0; i < emptied.size(); ++i) {
            std::memset(out + shift + emptied[i] - removed, 0, 4);
            const std::size_t next = emptied[i] + 4 + point, end = i + 1 < emptied.size() ? emptied[i + 1] + 4 : size;
            std::memmove(out + shift + to, out + shift + next, end - next);
            to += end - next;
            removed += point;
        }
        outSize = size + shift - removed;
        return Status{};
    });
}

Status ReprojectPoint(double x, double y, double meridian, int zone, double& northing, double& easting) noexcept {
    return Guarded([&] {
        const geodesy::ZoneRow& row = ZoneRowOf(zone);
        try {
            const geodesy::PlanePoint p = geodesy::ReprojectInDomain(x, y, meridian, row.text);
            northing = p.x, easting = p.y;
        } catch (const geodesy::DomainError& e) {
            throw Refused{Failure::kOutOfRange, std::string("msk74_reproject_point: the vertex ") + e.what(), ""};
        } catch (const geodesy::FloatingPointError& e) {
            throw Refused{Failure::kOutOfRange, std::string("msk74_reproject_point: ") + e.what(), ""};
        }
        return Status{};
    });
}

}  // namespace pgext
