// What gishost says of a map's CRS for the layers' AxialMeridian: the axial
// meridian of a map read from a GIS file in SK-42 Gauss–Krüger, from the CRS
// the import kept beside it.
#pragma once

#include "hostmodel/model/Dataset.h"

namespace gishost {

// The meridian in degrees; hr::kNotImpl for a map without a CRS (the sample
// data, a JSON document without one); hr::kFail, saying what the CRS is,
// for one that is not SK-42 Gauss–Krüger. A hostmodel::MapMeridian.
double MapAxialMeridian(const hostmodel::Map& map);

}  // namespace gishost
