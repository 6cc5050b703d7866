/*
 * Builds data sets through the Add helpers, maps field type names to enums and back, converts
 * device points to world points and checks a data set against the model's rules. Each Add helper
 * appends an element and returns a reference to it, valid until that same vector grows again.
 * Validate checks identifiers across the whole data set first, then that each map entry names an
 * existing map.
 */
#include "hostmodel/model/Dataset.h"

#include <set>
#include <utility>

namespace hostmodel {

Part& Shape::AddPart(std::vector<Vertex> vertices) {
    parts.push_back(Part{std::move(vertices)});
    return parts.back();
}

Shape& MapObject::AddShape() {
    shapes.emplace_back();
    return shapes.back();
}

MapObject& Layer::AddObject(std::string objectId, std::string t1, std::string t2, double n1, double n2) {
    objects.push_back(MapObject{std::move(objectId), std::move(t1), std::move(t2), n1, n2, {}, {}, {}, {}});
    return objects.back();
}

Layer& Map::AddLayer(std::string layerId, std::string layerName) {
    layers.push_back(Layer{std::move(layerId), std::move(layerName), {}, {}});
    return layers.back();
}

Map& Project::AddMap(std::string mapName, std::int32_t mapType) {
    // vectorInterface follows the type: it starts true only for kVector.
    maps.push_back(Map{std::move(mapName), mapType, mapType == tavrel::map_type::kVector, {}, {}});
    return maps.back();
}

Project& Dataset::AddProject(std::string projectName) {
    projects.push_back(Project{std::move(projectName), {}});
    return projects.back();
}

void Dataset::AddEntry(std::int32_t project, std::int32_t map, bool visible) {
    entries.push_back(MapEntry{project, map, visible});
}

tavrel::WorldPoint View::ToWorld(std::int32_t devX, std::int32_t devY) const {
    // Device y lowers the northing and device x raises the easting. With origin (6000000, 500000),
    // scale 2 and device (10, 20), the result is (6000000 - 40, 500000 + 20) = (5999960, 500020).
    return {originX - double(devY) * scale, originY + double(devX) * scale};
}

namespace {

[[noreturn]] void Invalid(const std::string& what) { throw tavrel::HostError(tavrel::hr::kInvalidArg, what); }

// Each name's position is its enum's value, so these arrays must follow the enum declaration
// order.
constexpr std::string_view kTypeNames[] = {"Integer", "Integer64", "Real",     "String",
                                           "Date",    "Time",      "DateTime", "Binary"};
constexpr std::string_view kSubtypeNames[] = {"None", "Boolean", "Int16", "Float32", "JSON", "UUID"};

template <typename Enum, std::size_t N>
Enum Named(const std::string_view (&names)[N], std::string_view name, const char* what) {
    // A linear search. An unknown name throws, so control never reaches the end of the function.
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<Enum>(i);
    Invalid(std::string("Unknown field ") + what + " '" + std::string(name) + "'");
}

}  // namespace

std::string_view Name(FieldType type) { return kTypeNames[static_cast<std::size_t>(type)]; }
std::string_view Name(FieldSubtype subtype) { return kSubtypeNames[static_cast<std::size_t>(subtype)]; }
FieldType FieldTypeNamed(std::string_view name) { return Named<FieldType>(kTypeNames, name, "type"); }
FieldSubtype FieldSubtypeNamed(std::string_view name) { return Named<FieldSubtype>(kSubtypeNames, name, "subtype"); }

namespace {

void CheckAttributes(const Layer& layer, const MapObject& object) {
    // A layer with no GIS information requires its objects to hold no attribute values at all.
    const std::size_t fields = layer.gis ? layer.gis->fields.size() : 0;
    if (object.attributes.size() != fields)
        Invalid("Object '" + object.id + "' has " + std::to_string(object.attributes.size()) +
                " attribute values, its layer '" + layer.id + "' " + std::to_string(fields) + " fields");
}

void CheckIds(const Dataset& data) {
    // IDs must be unique across the whole data set, not only within one map or layer.
    std::set<std::string> layerIds, objectIds;
    for (const auto& project : data.projects)
        for (const auto& map : project.maps)
            for (const auto& layer : map.layers) {
                if (layer.id.empty()) Invalid("Layer ID is empty in map '" + map.name + "'");
                if (layer.id.find(',') != std::string::npos) Invalid("Layer ID '" + layer.id + "' contains a comma");
                if (!layerIds.insert(layer.id).second) Invalid("Duplicate layer ID '" + layer.id + "'");
                for (const auto& object : layer.objects) {
                    if (object.id.empty()) Invalid("Object ID is empty in layer '" + layer.id + "'");
                    if (!objectIds.insert(object.id).second) Invalid("Duplicate object ID '" + object.id + "'");
                    CheckAttributes(layer, object);
                }
            }
}

}  // namespace

// Throws at the first broken rule, with ID rules checked before map entries.
void Validate(const Dataset& data) {
    CheckIds(data);
    for (const auto& entry : data.entries) {
        // The && chain checks that project is in range before projects is indexed with it.
        const bool known = entry.project >= 0 && entry.project < static_cast<std::int32_t>(data.projects.size()) &&
                           entry.map >= 0 &&
                           entry.map < static_cast<std::int32_t>(data.projects[entry.project].maps.size());
        if (!known)
            Invalid("Map entry names no map (project " + std::to_string(entry.project) + ", map " +
                    std::to_string(entry.map) + ")");
    }
}

}  // namespace hostmodel
