// A text and a name as PostgreSQL's SQL quotes them, for the statements
// the converter, the QGIS marking and the extension's script build.
#pragma once

#include <string>

namespace gis {

// 'it''s'
inline std::string SqlLiteral(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

// "My ""table"""
inline std::string SqlIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

}  // namespace gis
