#pragma once
// Equality of JSON values by content: objects compare member by member
// whatever their order, arrays element by element in order, numbers by value
// (1 equals 1.0), texts by their bytes. A boolean never equals a number.
//
// ordered_json's own operator== also looks at the order of object members,
// which is the wrong question when a configuration read back from the service
// is compared with one built here.
#include "core/json_text.h"

namespace kestrune {

bool json_equal(const ojson& a, const ojson& b);

}  // namespace kestrune
