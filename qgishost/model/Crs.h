// QGIS's CRSs as GDAL reads them and back, said once for the model, the
// marking and the Processing algorithm.
#pragma once

#include <cpl_conv.h>
#include <ogr_spatialref.h>

#include <qgscoordinatereferencesystem.h>

#include <string>

#include "gis/Crs.h"
#include "gis/Gdal.h"

namespace qgishost {

// srs as QGIS holds it, by its WKT.
inline QgsCoordinateReferenceSystem QgisCrs(const OGRSpatialReference& srs) {
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    const QString text = QString::fromUtf8(wkt ? wkt : "");
    CPLFree(wkt);
    return QgsCoordinateReferenceSystem::fromWkt(text);
}

// The zone's MSK-74 CRS as QGIS holds it: gis::Msk74Zone by its WKT.
inline QgsCoordinateReferenceSystem Msk74Crs(int zone) {
    gis::UseGdal();
    return QgisCrs(gis::Msk74Zone(zone));
}

// crs as GDAL reads it, checked as the import and msk74-convert check a
// file's; throws gis::GisError saying what it is and that needer ("the
// host") needs SK-42 Gauss–Krüger.
inline gis::SourceCrs Sk42CrsOf(const QgsCoordinateReferenceSystem& crs, const std::string& needer) {
    gis::UseGdal();
    OGRSpatialReference srs;
    const std::string wkt = crs.toWkt(QgsCoordinateReferenceSystem::WKT_PREFERRED_GDAL).toStdString();
    if (!crs.isValid() || srs.importFromWkt(wkt.c_str()) != OGRERR_NONE)
        throw gis::GisError("it has no CRS GDAL reads; " + needer + " needs SK-42 Gauss–Krüger");
    return gis::CheckSourceCrs(srs);
}

}  // namespace qgishost
