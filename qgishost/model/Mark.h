// Finishing a converted layer: the MSK-74 numbers the tool wrote in the
// stored form become the layer's plain coordinates (easting = stored Y,
// northing = stored X) in the zone's CRS, written to the data source.
#pragma once

#include <QtGlobal>

#include <map>
#include <vector>

#include "hostmodel/model/Dataset.h"

class QgsVectorLayer;

namespace qgishost {

// The shapes a client committed, by fid, in the stored form.
using WrittenShapes = std::map<qint64, std::vector<hostmodel::Shape>>;

// Rewrites every geometry of layer (SK-42 with falseEasting) and sets the
// zone's CRS in its data source: a GeoPackage or a PostGIS table in one
// transaction, or a shapefile and its .prj. written is keyed by the FID
// GDAL reads (a PostGIS table's integer key). A vertex whose written value
// still gives the source's number is taken as written, bit for bit; any
// other is read back from the source. Throws HostError before writing anything when a feature
// or the data source cannot be marked.
void MarkLayerAs(QgsVectorLayer& layer, double falseEasting, const WrittenShapes& written, int zone);

}  // namespace qgishost
