// The columns of a list of points (--xy), apart from the list itself so
// that the options carry them without GDAL's headers.
#pragma once

#include <optional>
#include <string>

namespace convert {

// Which columns hold X (northing), Y (easting) and, when given, H: a header
// name, or a 1-based number.
struct XyColumns {
    struct Column {
        std::string name;  // empty when given by number
        int number = 0;    // 1-based; 0 when given by name
    };
    Column x, y;
    std::optional<Column> h;
};

// "X,Y" or "X,Y,H" as --xy takes it; throws UsageError.
XyColumns ParseXyColumns(const std::string& text);

}  // namespace convert
