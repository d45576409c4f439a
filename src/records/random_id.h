#pragma once
#include <string>

namespace kestrune {

// 32 lower-case hexadecimal digits from the system's random source.
std::string random_hex_id();

}  // namespace kestrune
