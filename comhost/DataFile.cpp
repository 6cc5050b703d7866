#include "comhost/DataFile.h"

#include <memory>

#include "hostmodel/json/Json.h"
#include "hostmodel/json/JsonFileStore.h"

namespace comhost {

gishost::Host OpenDataFile(const std::string& path) {
    return gishost::Host(std::make_unique<gishost::JsonFileStore>(path));
}

void SaveDataFile(const gishost::Dataset& data, const std::string& path) { gishost::WriteJsonFile(data, path); }

}  // namespace comhost
