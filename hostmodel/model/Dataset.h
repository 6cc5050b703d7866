// The whole content of a host database as plain values. Tests build small
// ones in code with the Add… helpers; the store loads and saves them, the
// JSON form mirrors them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/Tavrel_TLB.h"

namespace hostmodel {

using tavrel::Vertex;

struct Part {
    std::vector<Vertex> vertices;
};

struct Shape {
    std::vector<Part> parts;
    Part& AddPart(std::vector<Vertex> vertices = {});
};

// An attribute value of an object, one per field of its layer. Unset and
// null differ as they do in GIS files: a field never given, a field given
// as null.
struct Unset {
    bool operator==(const Unset&) const = default;
};
struct Null {
    bool operator==(const Null&) const = default;
};
// A date, time or date-time field's value in the GIS library's text form
// ("2024/05/17 13:45:07.250+03").
struct DateTime {
    std::string text;
    bool operator==(const DateTime&) const = default;
};
using Bytes = std::vector<std::uint8_t>;
using Attribute = std::variant<Unset, Null, std::int64_t, double, std::string, DateTime, Bytes>;

// A field's type and subtype, by the GIS library's names for them.
enum class FieldType : std::uint8_t { kInteger, kInteger64, kReal, kString, kDate, kTime, kDateTime, kBinary };
enum class FieldSubtype : std::uint8_t { kNone, kBoolean, kInt16, kFloat32, kJson, kUuid };

// "Integer", "Integer64", "Real", "String", "Date", "Time", "DateTime",
// "Binary"; subtypes "None", "Boolean", "Int16", "Float32", "JSON", "UUID".
// The database and the JSON form both keep these names.
std::string_view Name(FieldType type);
std::string_view Name(FieldSubtype subtype);
// Throws tavrel::HostError (invalid argument) for a name not in the lists.
FieldType FieldTypeNamed(std::string_view name);
FieldSubtype FieldSubtypeNamed(std::string_view name);

struct FieldDef {
    std::string name;
    FieldType type = FieldType::kString;
    FieldSubtype subtype = FieldSubtype::kNone;
    std::int32_t width = 0, precision = 0;
    bool nullable = true;
};

// What a layer read from a GIS file was there: its name, its geometry type
// as the library's code (wkbType, Z and M flags included: 3 polygon,
// 0x80000003 polygon with Z, 3003 polygon with Z and M) and its fields in
// order.
struct GisLayer {
    std::string name;
    std::uint32_t geometryType = 0;
    std::vector<FieldDef> fields;
};

// Where a map's data came from; an empty text or no false easting is not
// known.
struct MapSource {
    std::string file;
    std::string driver;
    std::string crsWkt;
    std::optional<double> falseEasting;
};

struct MapObject {
    std::string id;
    std::string text1, text2;
    double number1 = 0, number2 = 0;
    std::vector<Shape> shapes;
    // The feature's ID where its file has them, its geometry's type code
    // (none for no geometry) and its values in the order of its layer's
    // fields (none for a layer not read from a GIS file). A layer's type
    // does not tell a feature's: a polygon layer of a shapefile holds
    // multipolygons too.
    std::optional<std::int64_t> fid;
    std::optional<std::uint32_t> geometryType;
    std::vector<Attribute> attributes;
    Shape& AddShape();
};

struct Layer {
    std::string id;
    std::string name;
    std::vector<MapObject> objects;
    std::optional<GisLayer> gis;
    MapObject& AddObject(std::string objectId, std::string text1 = {}, std::string text2 = {}, double number1 = 0,
                         double number2 = 0);
};

struct Map {
    std::string name;
    std::int32_t type = tavrel::map_type::kVector;
    // Whether the map answers the query for the vector-map interface; a map
    // of type 2 that refuses is a fault tests need to stage.
    bool vectorInterface = true;
    std::vector<Layer> layers;
    std::optional<MapSource> source;
    Layer& AddLayer(std::string layerId, std::string layerName);
};

struct Project {
    std::string name;
    std::vector<Map> maps;
    Map& AddMap(std::string mapName, std::int32_t mapType = tavrel::map_type::kVector);
};

// A map entry of the active project: which map it shows, by position.
struct MapEntry {
    std::int32_t project = 0;
    std::int32_t map = 0;
    bool visible = true;
};

// The map window: a device rectangle and the affine transform behind
// DeviceToWorld. Device y grows downwards, northing upwards.
struct View {
    std::int32_t left = 0, top = 0, right = 1000, bottom = 800;
    double originX = 0;  // northing at device (0, 0)
    double originY = 0;  // easting at device (0, 0)
    double scale = 1;    // metres per device unit
    tavrel::WorldPoint ToWorld(std::int32_t devX, std::int32_t devY) const;
};

struct Dataset {
    std::vector<Project> projects;
    std::vector<MapEntry> entries;
    std::vector<std::string> selection;
    View view;
    Project& AddProject(std::string projectName);
    void AddEntry(std::int32_t project, std::int32_t map, bool visible);
};

// Throws tavrel::HostError (invalid argument) when the data set breaks a
// rule of the model: duplicate object or layer IDs, an entry naming no map,
// an object whose attribute values do not match its layer's fields in number.
void Validate(const Dataset& data);

// The SK-42 sample data set around 55°N 60°E.
Dataset SampleDataset();

}  // namespace hostmodel
