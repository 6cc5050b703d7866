// The whole content of a host database as plain values. Tests build small
// ones in code with the Add… helpers; the store loads and saves them, the
// JSON form mirrors them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tavrel_TLB.h"

namespace gishost {

using tavrel::Vertex;

struct Part {
    std::vector<Vertex> vertices;
};

struct Shape {
    std::vector<Part> parts;
    Part& AddPart(std::vector<Vertex> vertices = {});
};

struct MapObject {
    std::string id;
    std::string text1, text2;
    double number1 = 0, number2 = 0;
    std::vector<Shape> shapes;
    Shape& AddShape();
};

struct Layer {
    std::string id;
    std::string name;
    std::vector<MapObject> objects;
    MapObject& AddObject(std::string objectId, std::string text1 = {}, std::string text2 = {}, double number1 = 0,
                         double number2 = 0);
};

inline constexpr std::int32_t kVectorMapType = 2;

struct Map {
    std::string name;
    std::int32_t type = kVectorMapType;
    // Whether the map answers the query for the vector-map interface; a map
    // of type 2 that refuses is a fault tests need to stage.
    bool vectorInterface = true;
    std::vector<Layer> layers;
    Layer& AddLayer(std::string layerId, std::string layerName);
};

struct Project {
    std::string name;
    std::vector<Map> maps;
    Map& AddMap(std::string mapName, std::int32_t mapType = kVectorMapType);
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
// rule of the model: duplicate object or layer IDs, an entry naming no map.
void Validate(const Dataset& data);

// The SK-42 sample data set around 55°N 60°E.
Dataset SampleDataset();

}  // namespace gishost
