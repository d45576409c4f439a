/*
 * Converts typed digits to ASCII one code point at a time.
 */
#include "core/decimal_digits.h"

#include "core/text.h"

namespace kestrune {

std::string ascii_decimal_digits(std::string_view digits) {
  std::string out;
  for (char32_t c : text::to_u32(digits)) {
    const int d = text::digit_value(c);
    if (d < 0) continue;
    // Only leading zeros go: "0070" gives "70".
    if (out.empty() && d == 0) continue;
    out.push_back(static_cast<char>('0' + d));
  }
  return out;
}

}  // namespace kestrune
