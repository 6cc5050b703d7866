// The host references that outlive one step of a command. The commands and
// the object transfer share them; each assignment releases what was held, and
// ReleaseHostReferences drops them all before the program ends (while the
// link they were obtained through still exists).
#pragma once

#include <memory>

#include "host/Tavrel_TLB.h"

namespace transfer {

struct HostReferences {
    std::shared_ptr<tavrel::ITavrelApplication> application;
    std::shared_ptr<tavrel::ITavrelMapObjects> objectStore;
    std::shared_ptr<tavrel::ITavrelDb> database;
    std::shared_ptr<tavrel::ITavrelMapProjects> mapProjects;
    std::shared_ptr<tavrel::ITavrelMapProject> mapProject;
    std::shared_ptr<tavrel::ITavrelMaps> maps;
    std::shared_ptr<tavrel::ITavrelMap> map;
    std::shared_ptr<tavrel::ITavrelVectorMap> vectorMap;
    std::shared_ptr<tavrel::ITavrelLayers> layers;
    std::shared_ptr<tavrel::ITavrelLayer> layer;
    std::shared_ptr<tavrel::ITavrelObjectQuery> query;
    std::shared_ptr<tavrel::ITavrelProject> project;
    std::shared_ptr<tavrel::ITavrelMapEntries> mapEntries;
    std::shared_ptr<tavrel::ITavrelMapEntry> mapEntry;
    std::shared_ptr<tavrel::ITavrelMapObject> object;
    std::shared_ptr<tavrel::ITavrelShapes> shapes;
    std::shared_ptr<tavrel::ITavrelContour> contour;
    std::shared_ptr<tavrel::ITavrelContourPart> contourPart;
};

HostReferences& SharedReferences();
void ReleaseHostReferences();

}  // namespace transfer
