// SK-42 GIS data into MSK-74 outside any running GIS: every layer of the
// sources, every feature and field, with the tool's own conversion of each
// vertex (the host's stored form, geodesy::ReprojectPoint), written as the
// zone's MSK-74 CRS.
//
// A vertex (easting E, northing N, Z) of a source in an SK-42 Gauss–Krüger
// CRS with false easting FE becomes X = N − 6,000,000, Y = E − FE, then
// (x, y) = ReprojectPoint(X, Y, meridian, zone), written as easting y and
// northing x; Z as it was.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/XyColumns.h"

namespace convert {

// Options that make no sense together or name nothing: exit code 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The run was asked to stop (Options::stop) and wrote nothing.
class Stopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string zone;                     // a zone's text of the geodesy's table: "1", "2", "3"
    std::optional<std::string> meridian;  // as the tool takes it typed ("60", "61.0333"); checked against each source
    std::vector<std::string> sources;     // anything GDAL opens as vectors, PG: connection strings included
    std::vector<std::vector<std::string>> sourceLayers;  // by source: the layers chosen, in order; none or
                                                         // empty: all of them
    std::optional<XyColumns> xy;  // --xy: each source a list of points, X (northing), Y (easting), H in
                                  // these columns
    std::string sourceCrs;        // the sources' CRS where they state none (as CrsFromText takes it); one
                                  // that states another is refused
    std::string output;           // a file, a folder for one-layer formats, or PG:
    std::string format;           // a GDAL driver; empty: by output's extension
    bool overwrite = false;       // replace an output (file, folder's files, tables) that exists
    // As GDAL's own tools take them: NAME=VALUE open options of every source
    // (-oo) and of a target that is opened (-doo, a PG: one), creation
    // options of the target's layers (-lco) and of the target (-dsco); a
    // name the driver does not list is refused.
    std::vector<std::string> openOptions, targetOpenOptions, layerCreationOptions, datasetCreationOptions;
    std::string newLayerName;                            // -nln: the one source layer's name in the target
    std::string where;                                   // -where: an attribute filter in the sources' SQL dialect
    std::optional<std::array<double, 4>> spatialFilter;  // -spat: xmin ymin xmax ymax in the sources' CRS
    std::optional<std::vector<std::string>> select;      // -select: the fields kept, in this order
    unsigned jobs = 0;                                   // threads converting vertices; 0: the machine's cores
    unsigned lockTimeoutMs = 10000;           // PG: a wait on a table's lock (source or target) fails after this
    const std::atomic<bool>* stop = nullptr;  // set (by a signal, say): the run stops between batches
};

struct Counts {
    std::uint64_t features = 0, vertices = 0;
    std::vector<std::string> notes;  // what the user needs to know of the sources, one line each
};

// Called now and then in the writing thread with what is done; total is the
// sources' features when every layer counts them cheaply, else 0; finishing
// once every feature is written, while the output is closed and flushed.
using Progress = std::function<void(const Counts& done, std::uint64_t total, bool finishing)>;

// What a run with these options would convert, one line each (sources and
// their drivers; layers with their CRS, meridian, features, vertices and
// target names), reading the sources through but writing nothing. Throws as
// Convert does for what would be refused before writing.
std::string List(const Options& options);

// Converts every source into output and returns what was written. Throws
// gis::GisError naming the source, layer and feature when anything is
// refused (nothing is written then: files appear whole or not at all,
// tables in one transaction), UsageError for options that do not fit,
// Stopped when told to stop.
Counts Convert(const Options& options, const Progress& progress = {});

}  // namespace convert
