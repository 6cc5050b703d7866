/*
 * Gives a map's axial meridian from the CRS text its import kept. Each way this can fail becomes a
 * HostError the host reports: not implemented when there is no CRS, failure otherwise.
 */
#include "gishost/serve/MapCrs.h"

#include "gis/Crs.h"
#include "gis/Gdal.h"

namespace gishost {

using namespace hostmodel;

double MapAxialMeridian(const Map& map) {
    using tavrel::HostError;
    if (!map.source || map.source->crsWkt.empty())
        throw HostError(tavrel::hr::kNotImpl, "The map '" + map.name + "' has no CRS the host knows");
    OGRSpatialReference srs;
    try {
        srs = gis::CrsFromText(map.source->crsWkt);
    } catch (const gis::GisError&) {
        // The text itself says nothing a user could act on.
        throw HostError(tavrel::hr::kFail, "its CRS as the host keeps it is no CRS GDAL knows");
    }
    try {
        // The meridian comes from CheckSourceCrs's result, and its refusal text is passed on as
        // the reason.
        return gis::CheckSourceCrs(srs).centralMeridian;
    } catch (const gis::GisError& e) {
        throw HostError(tavrel::hr::kFail, e.what());
    }
}

}  // namespace gishost
