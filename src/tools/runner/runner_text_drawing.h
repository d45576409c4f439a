#pragma once
// The centre phrase of a table-runner design drawn locally with a real font:
// one or two lines, the largest size that fits the centre band, a fill from a
// fixed palette by its contrast with the design's centre, an outline, and the
// lettering turned to read from the bottom of the design to the top. No run
// calls it; the runs paint their lettering through the image model.
#include <vips/vips8>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "tools/runner/runner_fonts.h"

namespace kestrune::tools::table_runner {

inline constexpr std::array<std::string_view, 5> RUNNER_TEXT_PALETTE = {"#FFF8E1", "#FFFFFF", "#17202A", "#0A201B",
                                                                        "#F8D46A"};
// Drawn instead of an empty box for a character the chosen face lacks.
inline constexpr std::string_view RUNNER_FALLBACK_FONT = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";

// WCAG 2 relative luminance of an 8-bit sRGB colour.
double relative_luminance(int red, int green, int blue);

// The palette colour with the best contrast over all but the least
// favourable fifth of the sample luminances (earlier entries win ties), and
// its outline colour.
struct RunnerTextColours {
  std::string fill;
  std::string outline;
};
RunnerTextColours runner_text_colours(const std::vector<double>& samples);

// The phrase's lines for a layout: two for "two_line" or "diagonal_pair" and
// at least two words (the first takes (n + 1) / 2 of them), else one.
std::vector<std::string> runner_text_lines(std::string_view text, std::string_view layout);

// The design with the phrase of `text_spec` ("text", "layout", "style")
// drawn at its centre; `image` itself when the phrase is empty. Throws
// "未找到可用字体，无法保证文字清晰" or "文字过长，无法在中央区域清晰排版，请缩短文字".
vips::VImage draw_runner_text(const vips::VImage& image, const ojson& text_spec, const FontFiles& files = {});

}  // namespace kestrune::tools::table_runner
