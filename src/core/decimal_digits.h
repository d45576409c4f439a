#pragma once
// Numbers that users type with any Unicode decimal digits (full-width ones
// included), as plain ASCII digit text of any length.
#include <string>
#include <string_view>

namespace kestrune {

// The decimal digits of `digits` as ASCII, leading zeros dropped ("" for zero
// or for text without digits); other characters are skipped.
std::string ascii_decimal_digits(std::string_view digits);

}  // namespace kestrune
