// The JSON form of a whole host database (see gishost/README.md). Doubles
// read back bit for bit. Plain C++: the Linux host and the Windows server
// share it.
#pragma once

#include <string>
#include <string_view>

#include "hostmodel/json/JsonTree.h"
#include "hostmodel/model/Dataset.h"

namespace hostmodel {

// The document: keys sorted, four-space indented, UTF-8, a final newline.
std::string ToJson(const Dataset& data);
Dataset FromJson(std::string_view json);  // throws JsonError, tavrel::HostError
// Throws JsonError naming the first text of data that is not UTF-8 (the
// object and its field, or the project, map, layer or field definition):
// the JSON form carries such bytes only as U+FFFD, so an export refuses them.
void CheckTexts(const Dataset& data);
// Throws JsonError naming the file.
Dataset ReadJsonFile(const std::string& path);
// Writes beside the target, flushes that to disk and renames it into place:
// a failure (a full disk) leaves the target as it was. Throws JsonError.
void WriteJsonFile(const Dataset& data, const std::string& path);

}  // namespace hostmodel
