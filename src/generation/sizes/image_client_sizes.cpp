/*
 * Turns size texts such as "800x600" or "16:9" into sizes an image service accepts.
 * normalize_openai_image_size comes first: it reduces free input to "WxH", and the three stricter
 * functions read its result back as numbers. One of them scales to fixed limits, one to the limits
 * of a 1K, 2K or 4K level, and one picks from a table of canvases. parse_size_pixels and
 * ui_format_to_api_and_ext stand apart from that chain.
 */
#include "generation/sizes/image_client_sizes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/decimal_digits.h"
#include "core/file_names.h"
#include "core/image_tables.h"
#include "core/rounding.h"
#include "core/text.h"
#include "core/uregex.h"

namespace kestrune {

namespace {

constexpr std::string_view kDefaultSize = "1024x1024";

// A loop bound far beyond any real size, so that no input can hold a worker.
constexpr long kMaxShrinkSteps = 10'000'000;

const Regex& size_pattern() {
  // Created on first use and never destroyed, so it stays valid while other statics are torn down
  // at exit.
  static const Regex& pattern = *new Regex(R"(^\s*(\d+)\s*x\s*(\d+)\s*$)", Regex::icase);
  return pattern;
}

const Regex& ratio_pattern() {
  static const Regex& pattern = *new Regex(R"(^\s*(\d+)\s*[:/]\s*(\d+)\s*$)");
  return pattern;
}

// A side of at least 1, as ASCII digits.
std::string side_at_least_one(std::string_view digits) {
  std::string out = ascii_decimal_digits(digits);
  return out.empty() ? "1" : out;
}

double digits_value(std::string_view ascii) {
  if (ascii.empty()) return 0.0;
  // Read as a double so that a very long number becomes a huge value or infinity instead of
  // overflowing an integer.
  return std::strtod(std::string(ascii).c_str(), nullptr);
}

struct Dimensions {
  double width;
  double height;
};

// The two numbers of a size text that this file produced.
Dimensions dimensions_of(const std::string& size) {
  auto m = size_pattern().find(size);
  if (!m) return {1024.0, 1024.0};
  return {digits_value(ascii_decimal_digits(m->str(1))), digits_value(ascii_decimal_digits(m->str(2)))};
}

// Rounding to multiples of 16 can give 0 for a small side; this lifts it to one full step.
long long at_least_16(long long v) { return std::max<long long>(16, v); }

std::string size_text(long long w, long long h) { return fmt::format("{}x{}", w, h); }

}  // namespace

std::string normalize_openai_image_size(std::optional<std::string_view> size_text_in) {
  const std::string_view given = size_text_in && !size_text_in->empty() ? *size_text_in : kDefaultSize;
  const std::string text = normalize_size_text(given);
  if (text.empty() || text == "auto") return std::string(kDefaultSize);
  if (auto m = size_pattern().find(text)) {
    // A written size is kept without limits or rounding to a grid; those are left to the functions
    // that build on this one.
    return side_at_least_one(m->str(1)) + "x" + side_at_least_one(m->str(2));
  }
  if (auto m = ratio_pattern().find(text)) {
    // Raising both numbers to at least 1 also keeps the divisions below from dividing by zero.
    const double a = std::max(1.0, digits_value(ascii_decimal_digits(m->str(1))));
    const double b = std::max(1.0, digits_value(ascii_decimal_digits(m->str(2))));
    if (a == b) return std::string(kDefaultSize);
    // The shorter side is 1024: "16:9" gives 1024 * 16 / 9 = 1820.4, so "1820x1024".
    if (a > b) return size_text(std::max(1LL, round_half_even_int(1024.0 * a / b)), 1024);
    return size_text(1024, std::max(1LL, round_half_even_int(1024.0 * b / a)));
  }
  return std::string(kDefaultSize);
}

std::string normalize_openai_official_size(std::optional<std::string_view> size_text_in) {
  constexpr double kMaxEdge = 3840.0;
  constexpr double kMaxPixels = 8294400.0;
  constexpr double kMinPixels = 655360.0;
  const auto [w0, h0] = dimensions_of(normalize_openai_image_size(size_text_in));
  const double pixels = w0 * h0;
  // The strictest limit wins. For 4096x4096 the edge allows 0.9375 and the pixel count 0.703125,
  // which gives 2880x2880.
  double scale = std::min({1.0, kMaxEdge / std::max(w0, h0), std::pow(kMaxPixels / pixels, 0.5)});
  // Small sizes are enlarged: 512x512 is scaled by about 1.58 to 809.5 a side and rounded to
  // 816x816.
  if (pixels < kMinPixels) scale = std::max(scale, std::pow(kMinPixels / pixels, 0.5));
  long long w = at_least_16(16 * round_half_even_int(w0 * scale / 16));
  long long h = at_least_16(16 * round_half_even_int(h0 * scale / 16));
  const double ratio = w0 / h0;
  // Rounding up can pass a limit again, and so can the enlargement of a long, thin size. 4000x100
  // is first raised to 5120x128, then stepped down to 3840x96, so the upper limits outrank the
  // minimum pixel count.
  for (long step = 0; step < kMaxShrinkSteps; ++step) {
    if (!(static_cast<double>(w) * static_cast<double>(h) > kMaxPixels || std::max(w, h) > kMaxEdge)) break;
    if (w >= h) {
      w -= 16;
      // The longer side drops by one step and the other is worked out afresh from the original
      // ratio, so rounding errors do not add up.
      h = at_least_16(16 * round_half_even_int(static_cast<double>(w) / ratio / 16));
    } else {
      h -= 16;
      w = at_least_16(16 * round_half_even_int(static_cast<double>(h) * ratio / 16));
    }
  }
  return size_text(w, h);
}

std::string normalize_gpt_image_fixed_size(std::optional<std::string_view> size_text_in,
                                           std::optional<std::string_view> model) {
  const auto [w0, h0] = dimensions_of(normalize_openai_image_size(size_text_in));
  const std::string model_text = text::lower(model.value_or(""));
  std::string_view level = "1K";
  if (text::ends_with(model_text, "-4k")) {
    level = "4K";
  } else if (text::ends_with(model_text, "-2k")) {
    level = "2K";
  }
  const double pixels = w0 * h0;
  // For these models the level follows from the requested size, the smallest whose pixel budget
  // holds it, and replaces the one read from the suffix.
  if (text::contains(model_text, "gpt-image-2.6")) {
    if (pixels <= static_cast<double>(*image_pixel_budget("1K"))) {
      level = "1K";
    } else if (pixels <= static_cast<double>(*image_pixel_budget("2K"))) {
      level = "2K";
    } else {
      level = "4K";
    }
  }
  // The table must hold the three level names used here, since its answers are dereferenced
  // without a test.
  const double budget = static_cast<double>(*image_pixel_budget(level));
  const double edge = static_cast<double>(*image_max_edge(level));
  // Capped at 1, so a small size is not enlarged here.
  const double scale = std::min({1.0, edge / std::max(w0, h0), std::pow(budget / pixels, 0.5)});
  // Rounded down, not to the nearest step: at scale 1 a side of 600 becomes 592, not 608. The loop
  // below is still needed where at_least_16 lifts a very short side and the pixel count passes the
  // budget.
  long long w = at_least_16(16 * static_cast<long long>(std::floor(w0 * scale / 16)));
  long long h = at_least_16(16 * static_cast<long long>(std::floor(h0 * scale / 16)));
  for (long step = 0; step < kMaxShrinkSteps; ++step) {
    if (!(static_cast<double>(w) * static_cast<double>(h) > budget || static_cast<double>(std::max(w, h)) > edge))
      break;
    if (w >= h) {
      w -= 16;
    } else {
      h -= 16;
    }
  }
  return size_text(w, h);
}

std::string normalize_rozuza_size(std::optional<std::string_view> size_text_in, std::string_view level) {
  struct Canvas {
    double ratio;
    std::array<std::string_view, 3> sizes;  // 1K, 2K, 4K
  };
  static const std::array<Canvas, 7> kCanvases = {{
      {1.0, {"1024x1024", "2048x2048", "2880x2880"}},
      {16.0 / 9.0, {"1536x864", "3072x1728", "3840x2160"}},
      {9.0 / 16.0, {"864x1536", "1728x3072", "2160x3840"}},
      {4.0 / 3.0, {"1360x1024", "2720x2048", "3840x2880"}},
      {3.0 / 4.0, {"1024x1360", "2048x2720", "2880x3840"}},
      {3.0 / 2.0, {"1536x1024", "3072x2048", "3840x2560"}},
      {2.0 / 3.0, {"1024x1536", "2048x3072", "2560x3840"}},
  }};
  const auto [w, h] = dimensions_of(normalize_openai_image_size(size_text_in));
  const double ratio = w / std::max(1.0, h);
  // A level the lookup does not know falls back to the first column, 1K. The columns must keep the
  // order of its indexes.
  const std::size_t column = image_size_level_index(text::upper(level)).value_or(0);
  const Canvas* best = &kCanvases[0];
  for (const Canvas& c : kCanvases) {
    // The nearest ratio wins, and a tie keeps the earlier entry. 1200x1000 has ratio 1.2, closer
    // to 4:3 than to 1:1, so level 2K gives "2720x2048".
    if (std::fabs(c.ratio - ratio) < std::fabs(best->ratio - ratio)) best = &c;
  }
  return std::string(best->sizes[column]);
}

std::optional<long long> parse_size_pixels(std::string_view size_text_in) {
  const std::string text = text::strip(text::replace_all(text::lower(size_text_in), "×", "x"));
  auto m = size_pattern().find(text);
  // Text that is not a size gives no value, while a size with a zero side gives 0 below.
  if (!m) return std::nullopt;
  const std::string a = ascii_decimal_digits(m->str(1));
  const std::string b = ascii_decimal_digits(m->str(2));
  if (a.empty() || b.empty()) return 0;
  constexpr long long kMax = std::numeric_limits<long long>::max();
  // 18 digits always fit a long long, so std::stoll cannot throw for range; longer numbers count
  // as the maximum.
  if (a.size() > 18 || b.size() > 18) return kMax;
  const long long x = std::stoll(a);
  const long long y = std::stoll(b);
  // Tested by division because the product itself could overflow. y is not 0 here as long as the
  // digits of a zero come back empty and were answered above.
  if (x > kMax / y) return kMax;
  return x * y;
}

std::pair<std::string, std::string> ui_format_to_api_and_ext(std::string_view fmt) {
  const std::string f = text::lower(text::strip(fmt));
  // Only "jpg" has two names, "jpeg" for the request and "jpg" for the file; other formats use the
  // lowercased text for both.
  if (f == "jpg") return {"jpeg", "jpg"};
  return {f, f};
}

}  // namespace kestrune
