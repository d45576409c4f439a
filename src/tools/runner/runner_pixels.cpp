/*
 * Turns one half picture into a full runner and lays lettering over its middle, on 8-bit pixels
 * held in memory. normalise_runner_half trims a dark border, crops to 1:3 and may resize;
 * runner_join puts a half-turned copy above the half and can cover the seam with a quiet strip of
 * the print; composite_runner_text turns, scales and blends a transparent layer onto the result.
 * The loops read through plain pointers, so a picture must be brought into memory first, mostly by
 * rgba_in_memory, and must stay alive while it is read.
 */
#include "tools/runner/runner_pixels.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/rounding.h"
#include "imaging/image_bytes.h"

namespace kestrune::tools::table_runner {

using vips::VImage;

namespace {

// The dark and content tests are not opposites. Grey 75 is neither, while (60, 30, 30) is both:
// its largest channel is below 70, yet its spread of 30 exceeds 25.
constexpr int kDarkCorner = 70;       // every channel below this
constexpr int kBrightContent = 85;    // largest channel above this
constexpr int kColouredContent = 25;  // spread above this

// An RGBA picture built over a buffer the image then owns.
struct RgbaBuffer {
  int width = 0;
  int height = 0;
  // Must come from GLib's allocator, because the image that takes the buffer over frees it with
  // g_free.
  std::unique_ptr<std::uint8_t, void (*)(void*)> pixels{nullptr, g_free};

  RgbaBuffer(int w, int h) : width(w), height(h) {
    // g_malloc would end the process when memory runs out; this variant returns null, which
    // becomes an exception. The bytes are uninitialised, so the user of a buffer has to write
    // every pixel.
    pixels.reset(static_cast<std::uint8_t*>(g_try_malloc(bytes())));
    if (!pixels) throw std::bad_alloc();
  }
  // Widened before multiplying, since the product of a large picture can exceed an int.
  std::size_t bytes() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4; }
  std::uint8_t* row(int y) { return pixels.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4; }

  VImage release() {
    // The length is read first, then ownership passes to the image. The buffer's pointer is null
    // afterwards, so this has to be the last use.
    const std::size_t length = bytes();
    VImage image = VImage::new_from_memory_steal(pixels.release(), length, width, height, 4, VIPS_FORMAT_UCHAR);
    // Set on the new image itself: a copy operation would leave a pipeline
    // that the next step computes into a second buffer.
    image.get_image()->Type = VIPS_INTERPRETATION_sRGB;
    return image;
  }
};

// Pixels of an image in memory, addressed without a library call per pixel.
struct Pixels {
  // Borrows the image's memory, so the image must outlive it. Assumes one byte per band and rows
  // without padding.
  explicit Pixels(const VImage& image)
      : base(static_cast<const std::uint8_t*>(image.data())), width(image.width()), bands(image.bands()) {}
  const std::uint8_t* at(int x, int y) const {
    return base + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
                      static_cast<std::size_t>(bands);
  }
  const std::uint8_t* base;
  int width, bands;
};

const std::uint8_t* pixel_at(const VImage& image, int x, int y) {
  return static_cast<const std::uint8_t*>(image.data()) +
         (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width()) + static_cast<std::size_t>(x)) *
             static_cast<std::size_t>(image.bands());
}

bool dark_corner(const std::uint8_t* p) { return std::max({p[0], p[1], p[2]}) < kDarkCorner; }

bool content_pixel(const std::uint8_t* p) {
  const int hi = std::max({p[0], p[1], p[2]});
  const int lo = std::min({p[0], p[1], p[2]});
  return hi > kBrightContent || hi - lo > kColouredContent;
}

// The content box of an RGBA picture in memory, or nullopt when it has none:
// (left, top, right, bottom), right and bottom exclusive, before the margin.
struct Box {
  int left, top, right, bottom;
};
// Notes the first and last content pixel of each row and widens the box by them; min_y == h means
// that no row has had content yet. With content at just (3, 2) and (7, 4) the result is {3, 2, 8,
// 5}.
std::optional<Box> content_box(const VImage& rgba) {
  const int w = rgba.width(), h = rgba.height();
  const Pixels px(rgba);
  int min_x = w, min_y = h, max_x = -1, max_y = -1;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* p = px.at(0, y);
    int first = -1, last = -1;
    for (int x = 0; x < w; ++x, p += 4) {
      if (!content_pixel(p)) continue;
      if (first < 0) first = x;
      last = x;
    }
    if (first < 0) continue;
    if (min_y == h) min_y = y;
    max_y = y;
    min_x = std::min(min_x, first);
    max_x = std::max(max_x, last);
  }
  if (max_x < 0) return std::nullopt;
  return Box{min_x, min_y, max_x + 1, max_y + 1};
}

// The grey level of an edge-filtered RGB sample, ITU-R 601-2 weights, rounded.
int luma(int r, int g, int b) { return (r * 299 + g * 587 + b * 114 + 500) / 1000; }

// Per-row sums of the grey edge response of an RGB probe in memory; the
// filter reads the nearest row or column where it reaches past the probe.
std::vector<long long> edge_row_scores(const VImage& probe) {
  const int w = probe.width(), h = probe.height();
  std::vector<long long> rows(static_cast<std::size_t>(h), 0);
  const Pixels px(probe);
  auto sample = [&](int x, int y, int band) {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return static_cast<int>(px.at(x, y)[band]);
  };
  for (int y = 0; y < h; ++y) {
    long long sum = 0;
    for (int x = 0; x < w; ++x) {
      int rgb[3];
      for (int band = 0; band < 3; ++band) {
        int around = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            if (dx || dy) around += sample(x + dx, y + dy, band);
        // Eight times the centre minus its eight neighbours, so flat areas give 0. A centre of 110
        // among 100s gives 880 - 800 = 80; a centre of 90 gives -80, which is clamped to 0.
        rgb[band] = std::clamp(8 * sample(x, y, band) - around, 0, 255);
      }
      sum += luma(rgb[0], rgb[1], rgb[2]);
    }
    rows[static_cast<std::size_t>(y)] = sum;
  }
  return rows;
}

// The top row of the quietest strip of the half.
int quietest_strip(const VImage& rgba, const SeamRepairPlan& plan) {
  const int w = rgba.width(), h = rgba.height();
  // Leaves out an eighth at each side: for a width of 800, columns 100 to 699 are judged. The
  // nested limits keep at least one column in very narrow pictures.
  const int right = std::min(std::max(2, w - w / 8), w);
  const int left = std::max(0, std::min(std::max(1, w / 8), right - 1));
  const VImage rgb = imaging::without_alpha(rgba).extract_area(left, 0, right - left, h);
  // Only the width shrinks. The height stays, so a probe row has the same index as the row of the
  // half it stands for.
  const VImage probe = imaging::resize_exact(rgb, std::max(8, w / 8), h, VIPS_KERNEL_CUBIC).copy_memory();
  const std::vector<long long> rows = edge_row_scores(probe);
  // prefix[i] is the sum of the rows before i, so the score of a strip is a single subtraction
  // however tall it is.
  std::vector<long long> prefix(rows.size() + 1, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) prefix[i + 1] = prefix[i] + rows[i];

  int best_y = plan.search_start;
  std::optional<long long> best;
  for (int y = plan.search_start; y < plan.search_end; y += plan.step) {
    const int end = std::min(h, y + plan.repair_h);
    // Strips that would run past the bottom are not scored. If none fits, the search start is
    // returned and runner_join repeats the last row as needed.
    if (end - y < plan.repair_h) continue;
    const long long score = prefix[static_cast<std::size_t>(end)] - prefix[static_cast<std::size_t>(y)];
    // The strict comparison keeps the topmost of equally quiet strips.
    if (!best || score < *best) {
      best = score;
      best_y = y;
    }
  }
  return best_y;
}

}  // namespace

// Gives the pixel loops what they rely on: four bytes per pixel in one contiguous block, instead
// of a pipeline still to be computed.
VImage rgba_in_memory(const VImage& image) {
  imaging::ensure_image_library();
  return imaging::to_rgba8(image).copy_memory();
}

VImage normalise_runner_half(const VImage& source, std::optional<HalfSize> target) {
  imaging::ensure_image_library();
  VImage work = source;
  // Orientation is applied before anything is measured, since a quarter turn swaps width and
  // height and would misplace the corners and the crop.
  if (work.get_typeof(VIPS_META_ORIENTATION) != 0) work = work.autorot();
  work = rgba_in_memory(work);

  int w = work.width(), h = work.height();
  // All four corners must be dark before a border is assumed; one bright corner leaves the picture
  // untrimmed.
  if (dark_corner(pixel_at(work, 0, 0)) && dark_corner(pixel_at(work, w - 1, 0)) &&
      dark_corner(pixel_at(work, 0, h - 1)) && dark_corner(pixel_at(work, w - 1, h - 1))) {
    if (const std::optional<Box> box = content_box(work)) {
      // One pixel of margin on each side, held inside the picture.
      const int left = std::max(0, box->left - 1), top = std::max(0, box->top - 1);
      const int right = std::min(w, box->right + 1), bottom = std::min(h, box->bottom + 1);
      // A box less than twice as tall as wide is not taken for the runner: 300 x 500 is ignored,
      // 300 x 700 is cut out.
      if (bottom - top >= 2 * (right - left)) work = work.extract_area(left, top, right - left, bottom - top);
    }
  }

  w = work.width();
  h = work.height();
  // Centred crop to 1:3. A 1000 x 3600 picture loses 300 rows at top and bottom; a 1000 x 2400 one
  // keeps 800 columns starting at 100.
  if (h > 3 * w) {
    work = work.extract_area(0, (h - 3 * w) / 2, w, 3 * w);
  } else if (h < 3 * w) {
    const int wanted = std::max(1, h / 3);
    work = work.extract_area((w - wanted) / 2, 0, wanted, h);
  }
  if (target && (work.width() != target->width || work.height() != target->height))
    work = imaging::resize_exact(work, target->width, target->height);
  return rgba_in_memory(work);
}

double runner_blend_percent(std::string_view text) {
  // strtod needs a terminated string, which a view does not promise.
  const std::string owned(text);
  const char* begin = owned.c_str();
  while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r') ++begin;
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  if (end == begin) return 6;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  // The whole text has to be a number: " 12 " gives 12, while "8%", "nan" and an empty text give
  // the default 6. Range is not checked here; seam_repair_plan caps large values and runner_join
  // skips the repair for zero and below.
  if (*end != '\0' || std::isnan(value)) return 6;
  return value;
}

// Sizes the seam repair from the half's height. For h = 3000 and 6 percent: band 180, repair_h
// 360, search from 90 up to but excluding 1500 in steps of 36, edge 60. For h = 40 the 2.4 rows
// are raised to the minimum band of 12, and the search runs from 6 to below 15. Percentages above
// 15 count as 15.
SeamRepairPlan seam_repair_plan(int h, double blend_percent) {
  SeamRepairPlan plan;
  const double capped = std::min(15.0, blend_percent);
  plan.band = std::max(12, std::min(h / 5, static_cast<int>(round_half_even_int(h * capped / 100.0))));
  plan.repair_h = 2 * plan.band;
  plan.search_start = std::max(2, plan.band / 2);
  plan.search_end = std::max(plan.search_start + 1, std::min(h / 2, h - plan.repair_h - 1));
  plan.step = std::max(1, plan.band / 5);
  plan.edge = std::max(4, plan.band / 3);
  return plan;
}

int seam_mask_value(int y, int repair_h, int edge) {
  // Distance to the nearer end of the strip, which makes the mask symmetric. It rises on a smooth
  // curve over `edge` rows: with repair_h 360 and edge 60, row 0 gives 0, row 30 gives 128, and
  // rows 60 to 299 give 255.
  const int distance = std::min(y, repair_h - 1 - y);
  const double t = std::min(1.0, static_cast<double>(distance) / std::max(1, edge));
  return static_cast<int>(round_half_even_int(t * t * (3 - 2 * t) * 255));
}

VImage runner_join(const VImage& half, double blend_percent) {
  const VImage rgba = rgba_in_memory(half);
  const int w = rgba.width(), h = rgba.height();
  RgbaBuffer out(w, 2 * h);
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
  const Pixels px(rgba);
  for (int y = 0; y < h; ++y) {
    // Rows from the bottom up and pixels from right to left make a half turn. The half's top row
    // therefore lands on both sides of the seam, at output rows h - 1 and h.
    const std::uint8_t* src = px.at(0, h - 1 - y);
    std::uint8_t* dst = out.row(y);
    for (int x = 0; x < w; ++x) std::memcpy(dst + static_cast<std::size_t>(x) * 4, src + static_cast<std::size_t>(w - 1 - x) * 4, 4);
    std::memcpy(out.row(h + y), px.at(0, y), row_bytes);
  }

  if (blend_percent > 0) {
    const SeamRepairPlan plan = seam_repair_plan(h, blend_percent);
    const int best_y = quietest_strip(rgba, plan);
    for (int r = 0; r < plan.repair_h; ++r) {
      // Centres the strip on the seam: h = 3000 and band 180 cover output rows 2820 to 3179. The
      // check below matters for halves shorter than the minimum band.
      const int target = h - plan.band + r;
      if (target < 0 || target >= 2 * h) continue;
      const unsigned m = static_cast<unsigned>(seam_mask_value(r, plan.repair_h, plan.edge));
      if (m == 0) continue;
      // A strip reaching past the half's bottom repeats its last row.
      const std::uint8_t* src = px.at(0, std::min(h - 1, best_y + r));
      std::uint8_t* dst = out.row(target);
      // Rounded mix of all four channels, alpha included; m = 255 gives the strip's own value. The
      // strip is read from the half, not from the output, so rows already blended are not picked
      // up again.
      for (std::size_t i = 0; i < row_bytes; ++i)
        dst[i] = static_cast<std::uint8_t>((src[i] * m + dst[i] * (255 - m) + 127) / 255);
    }
  }
  return out.release();
}

// One scale for both sides keeps the lettering's proportions. Ink of 400 x 1500 on a 1000 x 6000
// design may take 820 x 2280 as a single line, so the scale is 1.52 and the size 608 x 2280;
// otherwise the height limit is 1200 and the size 320 x 1200. The ink sides must not be zero, as
// they are divisors.
HalfSize runner_text_fit(int design_width, int design_height, int ink_width, int ink_height, bool single_line) {
  const double max_w = design_width * 0.82;
  const double max_h = design_height * (single_line ? 0.38 : 0.2);
  const double scale = std::min(max_w / ink_width, max_h / ink_height);
  const auto side = [](double v) { return static_cast<int>(std::max<long long>(1, round_half_even_int(v))); };
  return HalfSize{side(ink_width * scale), side(ink_height * scale)};
}

namespace {

void premultiply_pixel(const std::uint8_t* s, std::uint8_t* d) {
  const unsigned a = s[3];
  // Adding 127 rounds to the nearest value: channel 200 at alpha 128 becomes 25727 / 255 = 100.
  for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a + 127) / 255);
  d[3] = static_cast<std::uint8_t>(a);
}

VImage premultiplied_copy(const VImage& straight) {
  const VImage in = rgba_in_memory(straight);
  RgbaBuffer out(in.width(), in.height());
  const auto* src = static_cast<const std::uint8_t*>(in.data());
  for (std::size_t i = 0; i < out.bytes(); i += 4) premultiply_pixel(src + i, out.pixels.get() + i);
  return out.release();
}

// The box (left, top, width, height) of `layer` turned a quarter turn
// counter-clockwise, its colours premultiplied by alpha when asked: one pass
// over the box, each pixel moved exactly.
VImage turned_box(const VImage& layer, int left, int top, int width, int height, bool premultiply) {
  const Pixels in(layer);
  RgbaBuffer out(height, width);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* s = in.at(left, top + y);
    for (int x = 0; x < width; ++x, s += 4) {
      // Pixel (x, y) of the box goes to column y, row width - 1 - x. In a box 4 wide, the top
      // right pixel lands at the top left and the top left one in row 3, so a line of text then
      // reads upwards.
      std::uint8_t* d = out.row(width - 1 - x) + static_cast<std::size_t>(y) * 4;
      if (premultiply) {
        premultiply_pixel(s, d);
      } else {
        std::memcpy(d, s, 4);
      }
    }
  }
  return out.release();
}

// The inked box of `layer`, turned, scaled to the size `fit_of` gives for the
// turned box, with its colours premultiplied by alpha so that transparent
// pixels lend no colour to the glyph edges. Shrinking stays in 8 bits, where
// the image library's Lanczos reducer is fastest; lettering that must grow
// takes the exact enlarger and is premultiplied afterwards.
template <class FitOf>
VImage premultiplied_lettering(const VImage& layer, int left, int top, int width, int height, FitOf fit_of) {
  // Height and width change places because the fit is computed for the box after its quarter turn.
  const HalfSize fit = fit_of(height, width);
  if (fit.width > height || fit.height > width) {
    return premultiplied_copy(
        imaging::resize_exact(turned_box(layer, left, top, width, height, false), fit.width, fit.height));
  }
  VImage scaled = turned_box(layer, left, top, width, height, true);
  if (fit.width == scaled.width() && fit.height == scaled.height()) return scaled;
  const double hscale = static_cast<double>(fit.width) / scaled.width();
  const double vscale = static_cast<double>(fit.height) / scaled.height();
  scaled = scaled.resize(hscale, VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
  // The reducer may round to a size slightly off the wanted one; the surplus is cut and missing
  // pixels repeat the edge, so the result has exactly the fitted size.
  if (scaled.width() != fit.width || scaled.height() != fit.height)
    scaled = scaled.crop(0, 0, std::min(fit.width, scaled.width()), std::min(fit.height, scaled.height()))
                 .embed(0, 0, fit.width, fit.height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
  return scaled.copy_memory();
}

}  // namespace

VImage composite_runner_text(const VImage& design, const VImage& layer, bool single_line) {
  const VImage ink_layer = rgba_in_memory(layer);
  const int lw = ink_layer.width(), lh = ink_layer.height();
  bool opaque = true;
  int left = lw, top = lh, right = -1, bottom = -1;
  const Pixels layer_px(ink_layer);
  for (int y = 0; y < lh; ++y) {
    const std::uint8_t* p = layer_px.at(0, y);
    for (int x = 0; x < lw; ++x, p += 4) {
      // One pass settles two questions: whether any pixel is less than opaque, and the box around
      // all pixels with some alpha.
      if (p[3] != 255) opaque = false;
      if (p[3] == 0) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  // A layer opaque throughout has a painted background and would cover the design with a solid
  // block, so it is refused. The next check catches the opposite case, where no pixel had ink and
  // `right` kept its start value.
  if (opaque) throw Error("文字接口未返回真正透明的PNG图层，请重试");
  if (right < 0) throw Error("文字图层为空，请重试");

  const VImage base = rgba_in_memory(design);
  const int W = base.width(), H = base.height();
  // `right` and `bottom` are inclusive, hence the + 1.
  const VImage ink = premultiplied_lettering(ink_layer, left, top, right - left + 1, bottom - top + 1,
                                             [&](int turned_width, int turned_height) {
                                               return runner_text_fit(W, H, turned_width, turned_height, single_line);
                                             });

  RgbaBuffer out(W, H);
  std::memcpy(out.pixels.get(), base.data(), out.bytes());
  // Centred on both axes: 608 x 2280 lettering on a 1000 x 6000 design starts at (196, 1860).
  const int ox = (W - ink.width()) / 2, oy = (H - ink.height()) / 2;
  const Pixels ink_px(ink);
  for (int y = 0; y < ink.height(); ++y) {
    const int ty = oy + y;
    if (ty < 0 || ty >= H) continue;
    for (int x = 0; x < ink.width(); ++x) {
      const int tx = ox + x;
      if (tx < 0 || tx >= W) continue;
      const std::uint8_t* s = ink_px.at(x, y);
      if (s[3] == 0) continue;
      std::uint8_t* d = out.row(ty) + static_cast<std::size_t>(tx) * 4;
      // At full alpha, premultiplied and straight colours are equal, so the pixel can be copied as
      // it is.
      if (s[3] == 255) {
        std::memcpy(d, s, 4);
        continue;
      }
      // Source-over of premultiplied lettering onto the straight design.
      const double sa = s[3] / 255.0, da = d[3] / 255.0;
      // Cannot be zero, since s[3] is above 0 here. Dividing by it brings the colour back to
      // straight alpha: premultiplied 100 at alpha 128 over an opaque 50 gives 100 + 50 * 0.498,
      // rounded to 125.
      const double oa = sa + da * (1 - sa);
      for (int c = 0; c < 3; ++c)
        d[c] = static_cast<std::uint8_t>(std::clamp(std::lround((s[c] + d[c] * da * (1 - sa)) / oa), 0L, 255L));
      d[3] = static_cast<std::uint8_t>(std::lround(oa * 255));
    }
  }
  return out.release();
}

}  // namespace kestrune::tools::table_runner
