#pragma once
// The one reading of UTF-8 that every caller shares (ICU's): overlong forms,
// surrogates, anything past U+10FFFF and cut-short sequences are invalid.
// Whether a caller replaces, drops or refuses what is invalid is its own rule.
#include <cstddef>
#include <string_view>

namespace kestrune::text {

struct Utf8Char {
  char32_t code_point;  // U+FFFD when not valid
  std::size_t length;   // bytes taken: an invalid sequence's maximal ill-formed part, at least 1
  bool valid;
};

// The character starting at s[at]; at < s.size().
Utf8Char utf8_at(std::string_view s, std::size_t at);

}  // namespace kestrune::text
