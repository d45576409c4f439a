#pragma once
// The product's real size, typed as length, width and height in centimetres,
// as one size text in the run's output language.
#include <optional>
#include <string>
#include <string_view>

#include "core/prompt_library.h"

namespace kestrune {

// "长 30厘米，宽 20厘米，高 10厘米" in "中文", "Length 30 cm (11.8 in), ..." in
// "English", the Arabic names and unit in "العربية", and the English names
// without inches in any other language. The language is trimmed and a missing
// or empty one counts as "English". Dimensions that are no number are left
// out; the empty text when none is a number.
std::string format_product_dimension_text(std::string_view length_cm = "", std::string_view width_cm = "",
                                          std::string_view height_cm = "",
                                          std::string_view output_language = DEFAULT_OUTPUT_LANGUAGE);

namespace dimensions {

// The number a user typed: the whole trimmed text as a decimal number (sign,
// Unicode digits, one decimal point, exponent), a full-width comma "，" read as
// the decimal point. nullopt for anything else, units and infinities included.
std::optional<double> to_float(std::string_view text);

// The value in fixed point with `digits` decimals (correctly rounded, halfway
// cases to even), trailing zeros and then a trailing point removed.
std::string format_num(double value, int digits = 1);

}  // namespace dimensions

}  // namespace kestrune
