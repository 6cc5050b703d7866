// The served file: a gishost JSON document, read at start and written back
// by every commit and control change, and on "save".
#pragma once

#include <string>

#include "Model.h"

namespace comhost {

gishost::Host OpenDataFile(const std::string& path);
void SaveDataFile(const gishost::Dataset& data, const std::string& path);

}  // namespace comhost
