#include "DataFile.h"

#include <stdexcept>

namespace comhost {

gishost::Host OpenDataFile(const std::string& path) {
    throw std::runtime_error("cannot read " + path + ": no JSON store yet");
}

void SaveDataFile(const gishost::Dataset&, const std::string& path) {
    throw std::runtime_error("cannot write " + path + ": no JSON store yet");
}

}  // namespace comhost
