// A host data set out to GIS files through GDAL.
//
// One output layer per host layer of the first project's vector maps, named
// as in the file it came from. Layers read from a GIS file get back their
// geometry types, fields, values and FIDs; other layers get their objects'
// texts and numbers as fields and their shapes as points (one vertex) or
// multi line strings with Z.
#pragma once

#include <string>
#include <vector>

#include "gis/Staging.h"
#include "hostmodel/model/Dataset.h"

namespace gis {

// The stand-in host's model, which these files map to.
using hostmodel::Dataset;

struct ExportOptions {
    // What the stored numbers are: "msk74-" and a zone's text (that zone's
    // coordinates, written as they stand), "source" (the host's form
    // of the CRS each map was imported from: 6,000,000 and the false easting
    // are added back) or any CRS GDAL accepts (written as they stand).
    std::string crs;
    // A GDAL driver's short name; empty: chosen by the extension of the path.
    std::string format;
};

// Whether writing to path takes the GIS path rather than the host's JSON:
// a format is given, or the extension is not .json.
bool IsGisExport(const std::string& path, const ExportOptions& options);

// Writes every file in a work folder beside the target, then moves them
// into place: a failure leaves earlier files as they were. The work folder
// (".NAME.gishost-export-XXXXXX") is locked while it is in use; one whose
// writer is gone (killed) is removed by the next export to that folder.
// Refuses, before anything is written, a file that keep holds or that is
// not a regular file. A format that holds
// one layer a file writes path itself for a single layer, else one file per
// layer beside it (path's name, "_", the layer's). Returns the files
// written; throws GisError.
std::vector<std::string> ExportGisFiles(const Dataset& data, const std::string& path, const ExportOptions& options,
                                        const KeptFiles& keep = {});

}  // namespace gis
