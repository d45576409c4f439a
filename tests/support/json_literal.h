#pragma once
// JSON that a test writes out as text, in the system's member order.
#include "core/json_text.h"

namespace kestrune::testing {

inline ojson J(const char* text) { return ojson::parse(text); }

}  // namespace kestrune::testing
