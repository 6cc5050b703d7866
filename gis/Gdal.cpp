/*
 * Registers GDAL's drivers once per process and installs a handler that keeps errors per thread
 * instead of printing them.
 */
#include "gis/Gdal.h"

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>

#include <cstdio>
#include <mutex>

namespace gis {
namespace {

thread_local std::string lastError;

// Keeps the first failure: later ones are usually its consequences.
void Keep(CPLErr level, CPLErrorNum, const char* message) {
    // Only CE_Failure and CE_Fatal count; warnings are dropped.
    if (level >= CE_Failure && lastError.empty()) lastError = message ? message : "";
}

}  // namespace

void UseGdal() {
    static std::once_flag once;
    std::call_once(once, [] {
        GDALAllRegister();
        CPLSetErrorHandler(Keep);
    });
}

std::string LastGdalError() { return lastError; }

void ClearGdalError() {
    lastError.clear();
    CPLErrorReset();
}

// %.15g gives up to 15 significant digits, so 6412345.678 prints as written and 1e20 prints as
// 1e+20.
std::string Number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

}  // namespace gis
