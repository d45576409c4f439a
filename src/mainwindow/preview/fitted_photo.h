#pragma once
// Interface pictures fitted into a box: the widgets' own, under the names the
// window's code uses.
#include "widgets/fitted_photo.h"

namespace kestrune {

using imaging::fit_inside;
using widgets::Alpha;
using widgets::fitted_photo;
using widgets::photo_of_rgba;

}  // namespace kestrune
