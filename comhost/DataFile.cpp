/*
 * Opens the served JSON file as a host whose store writes back to that path, and writes a dataset
 * whole to any path.
 */
#include "comhost/DataFile.h"

#include <memory>

#include "hostmodel/json/Json.h"
#include "hostmodel/json/JsonFileStore.h"

namespace comhost {

hostmodel::Host OpenDataFile(const std::string& path) {
    return hostmodel::Host(std::make_unique<hostmodel::JsonFileStore>(path));
}

void SaveDataFile(const hostmodel::Dataset& data, const std::string& path) { hostmodel::WriteJsonFile(data, path); }

}  // namespace comhost
