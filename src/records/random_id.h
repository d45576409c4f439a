#pragma once
#include <string>

namespace kestrune {

// 32 lower-case hexadecimal digits from the system's random source.
std::string random_hex_id();

// A random version-4 UUID as 32 lower-case hexadecimal digits, without hyphens.
std::string random_uuid_hex();

}  // namespace kestrune
