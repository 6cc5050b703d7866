// Writes the MSK-74 zones' CRS definitions, from gis::Msk74ZoneWkt (the
// text msk74-convert and the QGIS marking find their rows by), into the
// extension's install script and into a header the extension finds its
// zones' rows by.
//
// Usage: msk74_zone_definitions TEMPLATE.sql VERSION SCRIPT.sql HEADER.h
#include <cpl_conv.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "geodesy/Geodesy.h"
#include "gis/Crs.h"
#include "gis/PostgisCrs.h"
#include "gis/Sql.h"

namespace {

// A zone's two texts as its spatial_ref_sys row holds them: the WKT for srtext and the PROJ string
// for proj4text.
struct Definition {
    std::string wkt, proj4;
};

// The WKT the converter and the QGIS marking find the zone's row by.
Definition Of(int zone) {
    const OGRSpatialReference srs = gis::Msk74Zone(zone);
    // GDAL allocates the PROJ string, so it is copied into the Definition (a null taken as empty)
    // before CPLFree releases it.
    char* proj4 = nullptr;
    srs.exportToProj4(&proj4);
    Definition d{gis::Msk74ZoneWkt(zone), proj4 ? proj4 : ""};
    CPLFree(proj4);
    // Either text empty throws before any file is written, so no script or header ever carries a
    // blank row.
    if (d.wkt.empty() || d.proj4.empty())
        throw std::runtime_error("GDAL gave no definition of zone " + std::to_string(zone));
    return d;
}

std::string CppLiteral(const std::string& text) {
    // The text goes into a raw literal ended by the sequence checked here; a text holding it would
    // end the literal early.
    if (text.find(")msk74\"") != std::string::npos)
        throw std::runtime_error("a definition holds the raw literal's end");
    return "R\"msk74(" + text + ")msk74\"";
}

std::string Replaced(std::string text, const std::string& key, const std::string& value) {
    // Every occurrence is replaced, each search starting again from the front of the text.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    // Closing first flushes the stream, so a write that fails only on flush also reaches the
    // check.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// Any exception ends the run with its message and exit status 1; a wrong argument count gives 2.
int main(int argc, char** argv) try {
    if (argc != 5) {
        std::cerr << "usage: msk74_zone_definitions TEMPLATE.sql VERSION SCRIPT.sql HEADER.h\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream script;
    script << in.rdbuf();
    // A missing or unreadable template fails here rather than yielding an empty script.
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);

    std::string rows, header =
                          "// Made by msk74_zone_definitions from gis::Msk74Zone: the zones' CRS definitions as\n"
                          "// spatial_ref_sys's srtext holds them, zone 1 first.\n#pragma once\n\nnamespace pgext {\n"
                          "inline constexpr const char* kZoneWkt[] = {\n";
    // Zones are numbered from 1, so the header's array holds zone n at index n − 1, the index the
    // extension reads it by.
    const int zones = static_cast<int>(std::size(geodesy::Msk74Zones));
    for (int zone = 1; zone <= zones; ++zone) {
        const Definition d = Of(zone);
        // Rows are separated by a comma and a newline with an indent, none before the first, each
        // a tuple of number, WKT and PROJ string.
        rows += std::string(zone > 1 ? ",\n  " : "") + "(" + std::to_string(zone) + ", " + gis::SqlLiteral(d.wkt) +
                ", " + gis::SqlLiteral(d.proj4) + ")";
        header += "    " + CppLiteral(d.wkt) + ",\n";
    }
    header += "};\n}  // namespace pgext\n";
    std::string text = Replaced(script.str(), "@MSK74_ZONE_ROWS@", rows);
    Write(argv[3], Replaced(text, "@MSK74_VERSION@", argv[2]));
    Write(argv[4], header);
    return 0;
} catch (const std::exception& e) {
    std::cerr << "msk74_zone_definitions: " << e.what() << "\n";
    return 1;
}
