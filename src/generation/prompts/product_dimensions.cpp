/*
 * Turns three typed centimetre values into one size line in the output language. Each text is
 * parsed to a number or dropped, and the remaining numbers keep the fixed order length, width,
 * height. The language picks both the item wording and the separator by exact comparison, so a
 * language without its own branch gets the English names and ", ".
 */
#include "generation/prompts/product_dimensions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/text.h"

namespace kestrune {

namespace dimensions {

std::optional<double> to_float(std::string_view text) {
  // The full-width comma is a decimal point here, not a thousands mark: "12，5" reads as 12.5, and
  // "1，200" as 1.2.
  const std::string cleaned = text::replace_all(text::strip(text), "，", ".");
  const auto value = text::parse_float(cleaned);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::string format_num(double value, int digits) {
  // At least one decimal is forced so that a point stops the zero stripping below: 30 becomes
  // "30.0" and then "30", while a plain "30" would shrink to "3".
  std::string out = fmt::format("{:.{}f}", value, std::max(digits, 1));
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace dimensions

namespace {

constexpr double CM_PER_INCH = 2.54;

struct DimensionNames {
  std::string_view chinese, english, arabic;
};

// The order must match the values array in format_product_dimension_text, which pairs the two by
// index.
constexpr std::array<DimensionNames, 3> DIMENSION_NAMES = {{
    {"长", "Length", "الطول"},
    {"宽", "Width", "العرض"},
    {"高", "Height", "الارتفاع"},
}};

std::string dimension_item(std::string_view language, const DimensionNames& names, double cm) {
  const std::string number = dimensions::format_num(cm);
  if (language == "中文") return fmt::format("{} {}厘米", names.chinese, number);
  if (language == "English") {
    // Inches are computed from the unrounded centimetres: 30 / 2.54 = 11.81, shown as "11.8".
    return fmt::format("{} {} cm ({} in)", names.english, number, dimensions::format_num(cm / CM_PER_INCH));
  }
  if (language == "العربية") return fmt::format("{} {} سم", names.arabic, number);
  return fmt::format("{} {} cm", names.english, number);
}

std::string_view item_separator(std::string_view language) {
  if (language == "中文") return "，";
  if (language == "العربية") return "، ";
  return ", ";
}

}  // namespace

std::string format_product_dimension_text(std::string_view length_cm, std::string_view width_cm,
                                          std::string_view height_cm, std::string_view output_language) {
  const std::array<std::optional<double>, 3> values = {dimensions::to_float(length_cm), dimensions::to_float(width_cm),
                                                       dimensions::to_float(height_cm)};
  if (std::none_of(values.begin(), values.end(), [](const auto& v) { return v.has_value(); })) return "";
  const std::string language = text::strip(output_language.empty() ? DEFAULT_OUTPUT_LANGUAGE : output_language);
  std::vector<std::string> items;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i]) items.push_back(dimension_item(language, DIMENSION_NAMES[i], *values[i]));
  }
  return text::join(items, item_separator(language));
}

}  // namespace kestrune
