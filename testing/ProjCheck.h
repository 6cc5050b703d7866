// Where PROJ puts a point of an SK-42 CRS in an MSK-74 zone: the check,
// apart from the tool's series, that a conversion lands where a rigorous
// transverse Mercator does (within a few millimetres near the meridian).
// Package: libproj-dev.
#pragma once

#include <proj.h>

#include <stdexcept>
#include <string>

namespace projcheck {

// The MSK-74 zones as their definitions read, written here apart from the
// tool's table.
inline std::string Msk74Zone(int zone) {
    static const char* const meridians[] = {"58.033333333333333", "61.033333333333333", "64.033333333333333"};
    if (zone < 1 || zone > 3) throw std::invalid_argument("no MSK-74 zone " + std::to_string(zone));
    return "+proj=tmerc +lat_0=0 +lon_0=" + std::string(meridians[zone - 1]) + " +k=1 +x_0=" + std::to_string(zone) +
           "300000 +y_0=-5509414.69 +ellps=krass +units=m +no_defs +type=crs";
}

// Easting, northing from source (as PROJ takes it: "EPSG:2536", a PROJ
// string) into the MSK-74 zone.
class Proj {
public:
    Proj(const std::string& source, int zone) {
        PJ* raw = proj_create_crs_to_crs(ctx_, source.c_str(), Msk74Zone(zone).c_str(), nullptr);
        if (!raw) throw std::runtime_error("PROJ: " + source);
        pj_ = proj_normalize_for_visualization(ctx_, raw);  // easting first on both sides
        proj_destroy(raw);
    }
    ~Proj() {
        proj_destroy(pj_);
        proj_context_destroy(ctx_);
    }
    Proj(const Proj&) = delete;
    Proj& operator=(const Proj&) = delete;

    PJ_XY operator()(double easting, double northing) const {
        return proj_trans(pj_, PJ_FWD, proj_coord(easting, northing, 0, 0)).xy;
    }

private:
    PJ_CONTEXT* ctx_ = proj_context_create();
    PJ* pj_ = nullptr;
};

}  // namespace projcheck
