#pragma once
// The truth value of a JSON value as the settings and state files use it:
// null, false, zero and empty texts, lists and objects are false.
#include <string_view>

#include "core/json_text.h"

namespace kestrune {

bool json_truthy(const ojson& v);
// The member `key` of an object, or null where the value is no object or
// lacks it: stored records are read as they are, also when a field is missing.
const ojson& json_member(const ojson& map, std::string_view key);

}  // namespace kestrune
