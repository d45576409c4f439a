/*
 * Sets a short phrase in a real font and lays it, turned a quarter, over the centre of a design.
 * `draw_runner_text` splits the phrase into lines, picks fill and outline colours from luminance
 * samples of the design's centre, then tries font sizes downwards until the ink fits. The chosen
 * `SetLine`s hold coverage masks, which `Canvas` paints into a layer laid out horizontally; the
 * layer is trimmed, rotated and composited last. Because of that turn, the layer's width is
 * derived from the design's height and its height from the design's width.
 */
#include "tools/runner/runner_text_drawing.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/rounding.h"
#include "core/settings_values.h"
#include "core/utf8_char.h"
#include "imaging/image_bytes.h"
#include "tools/runner/runner_pixels.h"

namespace kestrune::tools::table_runner {

using vips::VImage;
namespace fs = std::filesystem;

namespace {

// Channels run 0 to 255, held as ints so blending arithmetic needs no casts.
struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Expects "#RRGGBB": offset 0 is the hash, so the pairs start at 1, 3 and 5. "#F8D46A" gives 248,
// 212, 106. `std::stoi` throws on a pair that is not hexadecimal.
Rgb parse_colour(std::string_view hex) {
  const auto part = [&](std::size_t at) { return std::stoi(std::string(hex.substr(at, 2)), nullptr, 16); };
  return Rgb{part(1), part(3), part(5)};
}

// The WCAG contrast ratio of two luminances, independent of argument order: 1 for equal values,
// 1.05 / 0.05 = 21 for white against black.
double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

int rounded(double v) { return static_cast<int>(round_half_even_int(v)); }

// FreeType objects of one call, released however it ends.
struct FreeType {
  FT_Library library = nullptr;
  FT_Stroker stroker = nullptr;
  std::vector<FT_Face> faces;
  FreeType() {
    if (FT_Init_FreeType(&library) != 0) throw Error("字体引擎无法启动。");
  }
  // The stroker and the faces go before the library, since both were created from it and use its
  // memory.
  ~FreeType() {
    if (stroker) FT_Stroker_Done(stroker);
    for (FT_Face face : faces) FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
  // Copying is barred because two owners would release the same handles twice.
  FreeType(const FreeType&) = delete;
  FreeType& operator=(const FreeType&) = delete;
  FT_Face open(const fs::path& file) {
    FT_Face face = nullptr;
    if (FT_New_Face(library, file.c_str(), 0, &face) != 0) throw Error("字体文件无法读取：" + file.filename().string());
    // Recorded at once, so the destructor closes the face even if a later step throws; callers
    // must not close it themselves.
    faces.push_back(face);
    return face;
  }
};

// A glyph's coverage bitmap placed relative to the line's pen origin (its
// left edge at the ascender line).
struct Coverage {
  int left = 0, top = 0, width = 0, rows = 0;
  std::vector<std::uint8_t> alpha;
};

// Takes ownership of `glyph` and releases it on both paths. The conversion is told to destroy its
// source, so on success the variable already names the bitmap glyph; on failure it still names the
// original, and the result is an empty coverage.
Coverage render(FT_Glyph glyph, int pen_x, int ascender) {
  Coverage out;
  if (FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
    FT_Done_Glyph(glyph);
    return out;
  }
  const auto* bitmap = reinterpret_cast<FT_BitmapGlyph>(glyph);
  out.left = pen_x + bitmap->left;
  // FreeType measures `top` upwards from the baseline, while rows here count downwards from the
  // ascender line. With an ascender of 50 and a top of 40, the bitmap starts at row 10.
  out.top = ascender - bitmap->top;
  out.width = static_cast<int>(bitmap->bitmap.width);
  out.rows = static_cast<int>(bitmap->bitmap.rows);
  out.alpha.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.rows));
  // Copied row by row because FreeType's `pitch` may exceed the width; the stored mask is tightly
  // packed.
  for (int y = 0; y < out.rows; ++y)
    std::memcpy(out.alpha.data() + static_cast<std::size_t>(y) * out.width,
                bitmap->bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap->bitmap.pitch,
                static_cast<std::size_t>(out.width));
  FT_Done_Glyph(glyph);
  return out;
}

// One line set at one size: the outline and fill coverage of every glyph and
// the ink box (left, top, right, bottom) of the outlined glyphs.
struct SetLine {
  std::vector<Coverage> outline, fill;
  int left = 0, top = 0, right = 0, bottom = 0;
};

std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  for (std::size_t i = 0; i < text.size();) {
    const text::Utf8Char c = text::utf8_at(text, i);
    out.push_back(static_cast<UChar32>(c.code_point));
    i += c.length;
  }
  return out;
}

// Sets `size` on both faces and walks the text with a pen in whole pixels. The size stays on the
// faces afterwards, so each call has to set it again. The stroker's radius is fixed by the caller
// and does not shrink with the size.
SetLine set_line(std::string_view text, FT_Face face, FT_Face fallback, FT_Stroker stroker, int size) {
  SetLine line;
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
  if (fallback) FT_Set_Pixel_Sizes(fallback, 0, static_cast<FT_UInt>(size));
  // FreeType metrics are in 1/64 pixel, hence the shift by 6. The main face's ascender also serves
  // fallback glyphs, which keeps both on one baseline.
  const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
  int pen = 0;
  bool any = false;
  for (UChar32 c : code_points(text)) {
    FT_Face use = face;
    FT_UInt index = FT_Get_Char_Index(face, static_cast<FT_ULong>(c));
    // Index 0 is the face's missing-glyph box. It is replaced only if the fallback really has the
    // character; otherwise the main face's box is drawn.
    if (index == 0 && fallback) {
      const FT_UInt other = FT_Get_Char_Index(fallback, static_cast<FT_ULong>(c));
      if (other != 0) {
        use = fallback;
        index = other;
      }
    }
    // Embedded bitmaps are refused because the stroker needs vector outlines. A glyph that fails
    // to load is skipped and takes no width.
    if (FT_Load_Glyph(use, index, FT_LOAD_NO_BITMAP) != 0) continue;
    FT_Glyph glyph = nullptr;
    if (FT_Get_Glyph(use->glyph, &glyph) != 0) continue;
    FT_Glyph widened = nullptr;
    if (FT_Glyph_Copy(glyph, &widened) == 0) {
      // The 0 selects the outer border, so the shape grows outwards by the stroke radius; the 1
      // frees the unstroked copy that `widened` held.
      FT_Glyph_StrokeBorder(&widened, stroker, 0, 1);
      line.outline.push_back(render(widened, pen, ascender));
    }
    line.fill.push_back(render(glyph, pen, ascender));
    pen += static_cast<int>(use->glyph->advance.x >> 6);
    const Coverage& box = line.outline.back();
    // A space has no ink: it has already moved the pen but must not stretch the ink box.
    if (box.width == 0 || box.rows == 0) continue;
    // The first inked glyph sets the box outright. Merging it with the initial zeros would pull
    // the box to the pen origin.
    if (!any) {
      line.left = box.left;
      line.top = box.top;
      line.right = box.left + box.width;
      line.bottom = box.top + box.rows;
      any = true;
    } else {
      line.left = std::min(line.left, box.left);
      line.top = std::min(line.top, box.top);
      line.right = std::max(line.right, box.left + box.width);
      line.bottom = std::max(line.bottom, box.top + box.rows);
    }
  }
  return line;
}

// A straight-alpha RGBA canvas in memory.
struct Canvas {
  int width, height;
  std::vector<std::uint8_t> px;
  Canvas(int w, int h) : width(w), height(h), px(static_cast<std::size_t>(w) * h * 4, 0) {}

  // Source-over for straight alpha, with `ox`, `oy` as the position of the line's pen origin;
  // pixels off the canvas are dropped. White at cover 128 over opaque black gives 128 in each
  // channel and alpha 255. Over a transparent pixel the colour comes out unchanged and only alpha
  // carries the cover.
  void paint(const Coverage& mask, int ox, int oy, Rgb colour) {
    for (int y = 0; y < mask.rows; ++y) {
      const int ty = oy + mask.top + y;
      if (ty < 0 || ty >= height) continue;
      for (int x = 0; x < mask.width; ++x) {
        const int tx = ox + mask.left + x;
        if (tx < 0 || tx >= width) continue;
        const unsigned cover = mask.alpha[static_cast<std::size_t>(y) * mask.width + x];
        // Skipping zero cover also keeps `oa` above zero for the division below.
        if (cover == 0) continue;
        std::uint8_t* d = &px[(static_cast<std::size_t>(ty) * width + tx) * 4];
        const double sa = cover / 255.0, da = d[3] / 255.0;
        const double oa = sa + da * (1 - sa);
        const int src[3] = {colour.r, colour.g, colour.b};
        for (int c = 0; c < 3; ++c)
          d[c] = static_cast<std::uint8_t>(std::lround((src[c] * sa + d[c] * da * (1 - sa)) / oa));
        d[3] = static_cast<std::uint8_t>(std::lround(oa * 255));
      }
    }
  }
};

// Samples the area the turned lettering will cover: the middle six eighths of the width and `aw`
// rows around the centre. A 336 x 2016 design with `aw` 726 gives columns 42 to 294 and rows 645
// to 1371. The clamps keep at least one pixel each way on tiny images. Shrinking to 24 x 24 yields
// 576 luminances whatever the design's size.
std::vector<double> centre_samples(const VImage& image, int aw) {
  const int w = image.width(), h = image.height();
  const auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  int left = floor_div(w, 8), right = floor_div(7 * w, 8);
  int top = floor_div(h, 2) - floor_div(aw, 2), bottom = floor_div(h, 2) + floor_div(aw, 2);
  left = std::clamp(left, 0, w - 1);
  top = std::clamp(top, 0, h - 1);
  right = std::clamp(right, left + 1, w);
  bottom = std::clamp(bottom, top + 1, h);
  const VImage rgb = imaging::without_alpha(image).extract_area(left, top, right - left, bottom - top);
  const VImage sample = imaging::resize_exact(rgb, 24, 24, VIPS_KERNEL_CUBIC).copy_memory();
  const auto* p = static_cast<const std::uint8_t*>(sample.data());
  std::vector<double> out;
  out.reserve(576);
  for (std::size_t i = 0; i < 576; ++i) out.push_back(relative_luminance(p[i * 3], p[i * 3 + 1], p[i * 3 + 2]));
  return out;
}

}  // namespace

// Each channel is linearised before weighting. The weights add up to 1, so black gives 0 and white
// gives 1.
double relative_luminance(int red, int green, int blue) {
  const auto channel = [](int c) {
    const double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(red) + 0.7152 * channel(green) + 0.0722 * channel(blue);
}

RunnerTextColours runner_text_colours(const std::vector<double>& samples) {
  std::string_view best = RUNNER_TEXT_PALETTE[0];
  // Starts below any possible score, so with no samples the first palette entry, scoring 0, is
  // chosen.
  double best_score = -1;
  for (std::string_view candidate : RUNNER_TEXT_PALETTE) {
    const Rgb c = parse_colour(candidate);
    const double l = relative_luminance(c.r, c.g, c.b);
    std::vector<double> contrasts;
    contrasts.reserve(samples.size());
    for (double s : samples) contrasts.push_back(contrast(l, s));
    std::sort(contrasts.begin(), contrasts.end());
    // With 576 sorted contrasts this reads index 115, so the 115 worst samples cannot decide the
    // choice on their own.
    const double score = contrasts.empty() ? 0 : contrasts[contrasts.size() / 5];
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  // A light fill gets a near-black outline and a dark one gets white: "#F8D46A" has a luminance of
  // about 0.68 and takes "#101010".
  const Rgb fill = parse_colour(best);
  return RunnerTextColours{std::string(best),
                           relative_luminance(fill.r, fill.g, fill.b) > 0.5 ? "#101010" : "#FFFFFF"};
}

std::vector<std::string> runner_text_lines(std::string_view text, std::string_view layout) {
  std::vector<std::string> words;
  std::string word;
  for (UChar32 c : code_points(text)) {
    // Uses Unicode white space, so an ideographic space also separates words; runs of spaces leave
    // no empty words.
    if (u_isUWhiteSpace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    char buffer[4];
    int32_t at = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), at, c);
    word.append(buffer, static_cast<std::size_t>(at));
  }
  if (!word.empty()) words.push_back(std::move(word));
  const auto join = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (i > from ? " " : "") + words[i];
    return out;
  };
  if (words.empty()) return {};
  if ((layout == "two_line" || layout == "diagonal_pair") && words.size() >= 2) {
    // The first line takes the odd word: five words split into three and two.
    const std::size_t first = (words.size() + 1) / 2;
    return {join(0, first), join(first, words.size())};
  }
  return {join(0, words.size())};
}

VImage draw_runner_text(const VImage& image, const ojson& text_spec, const FontFiles& files) {
  const std::string layout = settings_stored_text(text_spec, "layout", "single_line");
  const std::vector<std::string> lines = runner_text_lines(settings_stored_text(text_spec, "text", ""), layout);
  if (lines.empty()) return image;
  imaging::ensure_image_library();
  const int w = image.width(), h = image.height();
  // `aw` is the reading length, later vertical on the design, and `ah` the line stack, later
  // horizontal. A 336 x 2016 design gives 726 by 276.
  const int aw = std::max(32, rounded(0.36 * h)), ah = std::max(32, rounded(0.82 * w));

  const RunnerTextColours colours = runner_text_colours(centre_samples(image, aw));
  const std::optional<std::string> font = runner_font(settings_stored_text(text_spec, "style", "serif"), "main", files);
  if (!font) throw Error("未找到可用字体，无法保证文字清晰");

  FreeType ft;
  FT_Face face = ft.open(files.file(*font));
  FT_Face fallback = nullptr;
  std::error_code ec;
  // The `error_code` form does not throw when the path is absent; `fallback` then stays null and
  // `set_line` skips the second lookup.
  if (fs::is_regular_file(RUNNER_FALLBACK_FONT, ec)) fallback = ft.open(fs::path(RUNNER_FALLBACK_FONT));
  const int stroke = std::max(1, rounded(0.015 * ah));
  if (FT_Stroker_New(ft.library, &ft.stroker) != 0) throw Error("字体引擎无法启动。");
  // The radius is in 1/64 pixel. For an `ah` of 276 the stroke is 4 pixels, passed as 256.
  FT_Stroker_Set(ft.stroker, stroke * 64, FT_STROKER_LINECAP_ROUND, FT_STROKER_LINEJOIN_ROUND, 0);

  const int count = static_cast<int>(lines.size());
  std::vector<SetLine> set;
  int gap = 0;
  bool fits = false;
  // Tries each whole size down to 8 and stops at the first that fits, leaving `set` and `gap` from
  // that size for the painting below. An `ah` of 276 starts at 220 for one line and 110 for two.
  for (int size = std::max(14, static_cast<int>(ah / (1.25 * count))); size >= 8 && !fits; --size) {
    set.clear();
    for (const std::string& line : lines) set.push_back(set_line(line, face, fallback, ft.stroker, size));
    gap = std::max(2, rounded(0.18 * size));
    int widest = 0, block = gap * (count - 1);
    for (const SetLine& line : set) {
      widest = std::max(widest, line.right - line.left);
      block += line.bottom - line.top;
    }
    // Measures ink with its outline, not advances, and leaves a margin: 726 by 276 allows 682 by
    // 248 pixels.
    fits = widest <= 0.94 * aw && block <= 0.9 * ah;
  }
  if (!fits) throw Error("文字过长，无法在中央区域清晰排版，请缩短文字");

  Canvas layer(aw, ah);
  int block = gap * (count - 1);
  for (const SetLine& line : set) block += line.bottom - line.top;
  int y = (ah - block) >= 0 ? (ah - block) / 2 : -((block - ah + 1) / 2);
  const int d = rounded(0.015 * aw);
  const Rgb fill = parse_colour(colours.fill), outline = parse_colour(colours.outline);
  for (const SetLine& line : set) {
    const int span = line.right - line.left;
    // Subtracting `line.left` centres the ink itself, since the first glyph's ink seldom starts
    // exactly at the pen origin.
    int x = ((aw - span) >= 0 ? (aw - span) / 2 : -((span - aw + 1) / 2)) - line.left;
    // Lines starting in the upper half move left and the others right, by 11 pixels for an `aw` of
    // 726.
    if (layout == "diagonal_pair") x += y < ah / 2.0 ? -d : d;
    // The whole line's outlines go down before any fill, so a glyph's border cannot cover its
    // neighbour's face.
    for (const Coverage& c : line.outline) layer.paint(c, x, y - line.top, outline);
    for (const Coverage& c : line.fill) layer.paint(c, x, y - line.top, fill);
    y += line.bottom - line.top + gap;
  }

  VImage drawn = VImage::new_from_memory(layer.px.data(), layer.px.size(), aw, ah, 4, VIPS_FORMAT_UCHAR)
                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                     .copy_memory();
  // Trim to the visible pixels.
  int left = aw, top = ah, right = -1, bottom = -1;
  // Finds the inclusive bounds of pixels with any alpha. `right` stays -1 if nothing was painted,
  // and the layer is then left untrimmed.
  for (int yy = 0; yy < ah; ++yy)
    for (int xx = 0; xx < aw; ++xx)
      if (layer.px[(static_cast<std::size_t>(yy) * aw + xx) * 4 + 3] != 0) {
        left = std::min(left, xx);
        right = std::max(right, xx);
        top = std::min(top, yy);
        bottom = std::max(bottom, yy);
      }
  if (right >= 0) drawn = drawn.extract_area(left, top, right - left + 1, bottom - top + 1);
  // 270 degrees clockwise is a quarter turn counter-clockwise; width and height swap here.
  const VImage turned = drawn.rot(VIPS_ANGLE_D270).copy_memory();
  const VImage base = rgba_in_memory(image);
  // Integer division truncates towards zero, so the negative branch rounds down by hand: -5
  // becomes -3. It is reached when the lettering is wider than the design, which the 32-pixel
  // minimum allows on very small images.
  const int ox = (w - turned.width()) >= 0 ? (w - turned.width()) / 2 : -((turned.width() - w + 1) / 2);
  const int oy = (h - turned.height()) >= 0 ? (h - turned.height()) / 2 : -((turned.height() - h + 1) / 2);
  return base.composite2(turned, VIPS_BLEND_MODE_OVER, VImage::option()->set("x", ox)->set("y", oy))
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .copy_memory();
}

}  // namespace kestrune::tools::table_runner
