// GIS files (anything GDAL reads as vectors) into a host data set.
//
// Each file becomes one vector map of a single project, named after the
// file; each layer a host layer with the ID "map/layer"; each feature an
// object with the ID "map/layer.FID", in the file's order. A vertex is kept
// as X = northing − 6,000,000 m, Y = easting − the false easting (one
// subtraction each), Z in Extra (0 without Z). Everything the file said of
// a layer and a feature (name, geometry types, fields, FIDs, values) is
// kept so an export writes it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostmodel/model/Dataset.h"

namespace gis {

// The stand-in host's model, which these files map to.
using hostmodel::Dataset;

// What an import may take in the host unless told otherwise: ten times a
// 1,000,000-vertex file's.
inline constexpr std::uint64_t kDefaultMaxImportMb = 256;

struct ImportOptions {
    // The source CRS of every file, as CrsFromText takes it; empty: each
    // layer's own.
    std::string sourceCrs;
    // The fields that feed Text1, Text2 and Number1, Number2, at most two
    // names each ("" for none); unset: the layer's first two text fields and
    // its first two numeric ones.
    std::optional<std::vector<std::string>> textFields, numberFields;
    // Leave out, and report, features whose geometry the host cannot hold
    // (curves, M values, empty geometries, collections) instead of refusing
    // the files.
    bool skipUnsupported = false;
    // The most, in MB, that the files' content may take in the host;
    // reading stops past it (a layer can be a view that never ends).
    std::uint64_t maxMb = kDefaultMaxImportMb;
};

struct ImportResult {
    Dataset data;
    std::vector<std::string> notes;  // what the user needs to know, one line each
};

// The fields of a layer that feed an object's Text1, Text2, Number1,
// Number2 (-1: none).
struct Feeds {
    int text[2] = {-1, -1};
    int number[2] = {-1, -1};
};

// What a field is to the default feeds; a field that is no data of the
// source's own (a host's joined or virtual one, the key it makes the FID) is
// kOther too.
enum class FeedKind { kText, kNumber, kOther };

// The default feeds, the same wherever a host reads a layer: its first two
// text fields and its first two numeric ones, by their index in kinds.
Feeds DefaultFeeds(const std::vector<FeedKind>& kinds);

// Reads every file, or throws GisError listing what is wrong with each (the
// first 20 problems, each naming its file and layer, running out of memory
// included); nothing is half read.
ImportResult ImportGisFiles(const std::vector<std::string>& paths, const ImportOptions& options);

// Whether path is the host's own JSON form rather than a GIS file: a .json
// file whose top level is not GeoJSON (GeoJSON's names its "type").
bool IsHostJson(const std::string& path);

}  // namespace gis
