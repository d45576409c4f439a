#pragma once
// The truth value of a JSON value as the settings and state files use it:
// null, false, zero and empty texts, lists and objects are false.
#include "core/json_text.h"

namespace kestrune {

bool json_truthy(const ojson& v);

}  // namespace kestrune
