// Surveyors' lists of points as sources: text lines "N;X;Y[;H]", X the
// northing and Y the easting as Russian surveying writes them, separated by
// semicolons, tabs or commas, with a decimal comma or point, a header line
// or none. A list becomes a point layer (every column a text field, each
// feature numbered by its line) that the converter takes as any other
// source; into a CSV target it is written back as the same list with X and
// Y converted.
#pragma once

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/XyColumns.h"

namespace convert {

struct Options;

// A field of a line: its bytes as they stand (quotes included) and its value.
struct ListField {
    std::string_view raw;
    std::string value;
};

// A list read whole and checked: every data row's X, Y and H parsed.
struct CoordinateList {
    struct Row {
        std::size_t begin = 0, end = 0;  // the line's text, without its ending
        std::size_t line = 0;            // 1-based, as editors count
        double x = 0, y = 0, h = 0;      // northing, easting, height
        int xDecimals = 0, yDecimals = 0;
    };

    std::string text;  // the file's bytes, a UTF-8 BOM included
    char separator = ';';
    char decimalMark = '.';
    bool header = false;
    std::vector<std::string> names;  // the columns', header's or col1, col2...
    int x = 0, y = 0, h = -1;        // 0-based columns; h -1: none
    std::vector<Row> rows;           // the points, in file order

    // What the list is, for --list: "list of points: separator ';', decimal comma, a header line".
    std::string Kind() const;
    // A line's fields, quotes honoured; throws GisError naming the line.
    std::vector<ListField> Fields(std::size_t begin, std::size_t end, std::size_t line) const;
};

// Reads and checks the list in path (named shown in messages); throws
// GisError naming the line that cannot be read.
CoordinateList ReadCoordinateList(const std::string& path, const std::string& shown, const XyColumns& columns);

// source read as a list: a dataset of one point layer named after the
// file, each row a feature made when read (numbered by its line; a Point,
// Point Z with H, of easting Y and northing X; every column a string
// field, left unset when the list is written back as a list), filters as
// GDAL's own layers take them. Its driver is GDAL's Memory driver, which
// takes no options. Throws GisError.
GDALDatasetUniquePtr OpenList(const std::string& source, const std::string& shown, const Options& options);
// The list a layer of OpenList's was read from; throws std::logic_error for another layer.
const CoordinateList& ListOf(const OGRLayer& layer);

// An OGRLayer that only takes features, keeping each one's point (as
// easting, northing) by its FID: a list's converted points, for the list
// written back.
class ConvertedPoints : public OGRLayer {
public:
    // For the points of list, numbered by their lines.
    explicit ConvertedPoints(const CoordinateList& list);
    ~ConvertedPoints() override;
    ConvertedPoints(const ConvertedPoints&) = delete;
    ConvertedPoints& operator=(const ConvertedPoints&) = delete;
    OGRFeatureDefn* GetLayerDefn() override { return defn_; }
    void ResetReading() override {}
    OGRFeature* GetNextFeature() override { return nullptr; }
    int TestCapability(const char*) override { return FALSE; }
    // The point of feature fid, or nullptr when none came.
    const std::pair<double, double>* Find(GIntBig fid) const;

protected:
    OGRErr ICreateFeature(OGRFeature* feature) override;

private:
    OGRFeatureDefn* defn_;
    std::vector<std::pair<double, double>> points_;  // by FID; NaN where none came
};

// Writes list into path as it was read, each row's X and Y the converted
// point's northing and easting with the row's own decimals; the bytes of
// everything else as they were. Throws GisError (shown names the target).
void WriteCoordinateList(const CoordinateList& list, const ConvertedPoints& points, const std::string& path,
                         const std::string& shown);

// Whether options write a list back as a list: --xy, and a CSV target
// (--format CSV, or a .csv or .txt output).
bool WritesList(const Options& options);
// The GDAL driver of options' target: CSV's for a list written back.
GDALDriver& TargetDriver(const Options& options);
// Refuses, as UsageError, what --xy does not go with: no --source-crs,
// open options, and for a list written back GDAL's creation options,
// -select, -where and -spat (it keeps every row and column).
void CheckListOptions(const Options& options);

}  // namespace convert
