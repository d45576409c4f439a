#include "generation/sizes/size_level.h"

#include "core/image_tables.h"
#include "core/text.h"
#include "core/uregex.h"

namespace kestrune {

namespace {

std::string_view level_for_pixels(long double pixels) {
  if (pixels <= static_cast<long double>(*image_pixel_budget("1K"))) return "1K";
  if (pixels <= static_cast<long double>(*image_pixel_budget("2K"))) return "2K";
  return "4K";
}

// A run of decimal digits of any length; exact for every size that could be a
// threshold, and only ever compared with the budgets.
long double exact_digits_value(std::string_view digits) {
  long double v = 0;
  for (char32_t c : text::to_u32(digits)) v = v * 10 + text::digit_value(c);
  return v;
}

}  // namespace

std::string_view size_level_for_dimensions(long long width, long long height) {
  return level_for_pixels(static_cast<long double>(width) * static_cast<long double>(height));
}

std::string_view request_size_level(std::string_view size) {
  static const Regex& pattern = *new Regex(R"(\s*(\d+)\s*[xX×]\s*(\d+)\s*)");
  if (!pattern.full_match(size)) return level_for_pixels(static_cast<long double>(*image_pixel_budget("1K")));
  const auto m = pattern.find(size);
  return level_for_pixels(exact_digits_value(m->str(1)) * exact_digits_value(m->str(2)));
}

}  // namespace kestrune
