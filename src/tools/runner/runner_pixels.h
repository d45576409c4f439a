#pragma once
// The pixel steps of a table-runner design: cleaning the half the image model
// drew, the mirrored join with its optional seam repair, and placing the
// lettering layer the model painted. Pure image work on 8-bit RGBA, no state,
// safe on any thread.
#include <vips/vips8>

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::tools::table_runner {

struct HalfSize {
  int width = 0;
  int height = 0;
};

// A clean vertical 1:3 half: the orientation tag applied, a dark frame around
// the artwork cut to a one-pixel margin (only when all four corners are dark
// and what is left stays at least twice as tall as wide), the centre cut to
// exactly 1:3, then a Lanczos scale to `target` unless it already has that
// size.
vips::VImage normalise_runner_half(const vips::VImage& source, std::optional<HalfSize> target = std::nullopt);

// The blend percentage a caller's text stands for: 6 when it reads as no number.
double runner_blend_percent(std::string_view text);

// The w x 2h design: the half turned by 180 degrees above the half itself.
// With a positive `blend_percent` (capped at 15) the quietest horizontal strip
// near the half's inner end is feathered across the centre seam.
vips::VImage runner_join(const vips::VImage& half, double blend_percent = 6);

// The quantities of the seam repair for a half of height `h`.
struct SeamRepairPlan {
  int band = 0;
  int repair_h = 0;
  int search_start = 0;
  int search_end = 0;
  int step = 0;
  int edge = 0;
};
SeamRepairPlan seam_repair_plan(int h, double blend_percent);
// The feather value of row `y` of a strip `repair_h` rows tall with `edge`
// rows of ramp at each end.
int seam_mask_value(int y, int repair_h, int edge);

// The lettering of a reply laid over a design: its bounding box of visible
// pixels, a quarter turn counter-clockwise, scaled (Lanczos, no upper limit)
// into 0.82 of the design's width and 0.38 (one line) or 0.2 (two lines) of
// its height, and composited source-over at the centre. Throws
// "文字接口未返回真正透明的PNG图层，请重试" for a layer opaque everywhere and
// "文字图层为空，请重试" for one transparent everywhere.
vips::VImage composite_runner_text(const vips::VImage& design, const vips::VImage& layer, bool single_line);

// The size the turned lettering of `ink_width` x `ink_height` is scaled to.
HalfSize runner_text_fit(int design_width, int design_height, int ink_width, int ink_height, bool single_line);

// 8-bit RGBA held in memory.
vips::VImage rgba_in_memory(const vips::VImage& image);

}  // namespace kestrune::tools::table_runner
