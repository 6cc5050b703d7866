// The served file: a gishost JSON document (UTF-8 path), read at start and
// written whole by every commit and control change (gishost's JSON-file
// store), and to any file on "save".
#pragma once

#include <string>

#include "hostmodel/model/Model.h"

namespace comhost {

hostmodel::Host OpenDataFile(const std::string& path);
void SaveDataFile(const hostmodel::Dataset& data, const std::string& path);

}  // namespace comhost
