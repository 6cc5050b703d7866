// What the GIS-file code needs of GDAL beyond its own headers: one
// registration of the drivers, and its errors turned into ours.
#pragma once

#include <stdexcept>
#include <string>

#include "text/Quoted.h"

namespace gis {

// A file that cannot be read or written, or holds what the host cannot
// keep. The message names the file and, where it matters, the layer and
// the feature.
class GisError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Registers GDAL's drivers once, and keeps its messages off stderr: they
// come back through LastGdalError inside ours.
void UseGdal();

// The text of GDAL's last error since the last ClearGdalError, or "" when
// there was none.
std::string LastGdalError();
void ClearGdalError();

// Pieces of messages: 'text', and a number in up to 15 digits.
using text::Quoted;
std::string Number(double value);

}  // namespace gis
