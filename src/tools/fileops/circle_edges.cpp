#include "tools/fileops/circle_edges.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/file_error.h"
#include "core/rounding.h"
#include "imaging/lanczos.h"
#include "platform/processors.h"
#include "platform/worker_pool.h"
#include "tools/fileops/fileops_errors.h"
#include "tools/fileops/new_file.h"
#include "tools/fileops/png_parallel.h"

namespace kestrune::tools {

namespace {

using vips::VImage;

constexpr int MIN_BAND = 3;
constexpr int BAND_DIVISOR = 150;
constexpr std::uint8_t OPAQUE = 200;

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The alpha samples of an 8-bit RGBA picture held in memory.
class AlphaView {
 public:
  explicit AlphaView(const VImage& rgba)
      : px_(static_cast<const std::uint8_t*>(rgba.data())), width_(rgba.width()), height_(rgba.height()) {}
  std::uint8_t at(int x, int y) const { return px_[(static_cast<std::size_t>(y) * width_ + x) * 4 + 3]; }
  int width() const { return width_; }
  int height() const { return height_; }

  // The box of every pixel with alpha 1 or more; nullopt when there is none.
  std::optional<Box> visible_box() const {
    Box box{width_, height_, -1, -1};
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x)
        if (at(x, y) != 0) {
          box.left = std::min(box.left, x);
          box.right = std::max(box.right, x + 1);
          box.top = std::min(box.top, y);
          box.bottom = y + 1;
        }
    if (box.right < 0) return std::nullopt;
    return box;
  }

 private:
  const std::uint8_t* px_;
  int width_, height_;
};

// The upper median of a strip is 200 or more exactly when at least half of
// its samples, rounded up, are.
bool strip_passes(int opaque, int length) { return opaque >= length - length / 2; }

// Runs work(from, to) over the rows [0, rows) cut into as many parts as there
// are processors (never under 64 rows a part), the first on this thread.
void in_parallel(int rows, const std::function<void(int from, int to)>& work) {
  const int parts = std::clamp(static_cast<int>(platform::usable_processors()), 1, std::max(1, rows / 64));
  platform::run_parts(parts, "circle-rows", [&](int i) { work(rows * i / parts, rows * (i + 1) / parts); });
}

// One axis grown with Lanczos, strip by strip across that axis (every output
// sample reads inputs of its own row or column only).
VImage grow_in_strips(const VImage& image, int length, bool horizontal) {
  const int across = horizontal ? image.height() : image.width();
  const int strips = std::clamp(static_cast<int>(platform::usable_processors()), 1, std::max(1, across / 64));
  std::vector<VImage> parts(static_cast<std::size_t>(strips));
  in_parallel(strips * 64, [&](int from, int to) {
    for (int i = from / 64; i < to / 64; ++i) {
      const int a = across * i / strips, b = across * (i + 1) / strips;
      const VImage strip = horizontal ? image.crop(0, a, image.width(), b - a) : image.crop(a, 0, b - a, image.height());
      parts[static_cast<std::size_t>(i)] = imaging::lanczos_enlarge(strip, length, horizontal);
    }
  });
  // Strips differ by a pixel; join places each exactly after the last.
  VImage joined = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i)
    joined = joined.join(parts[i], horizontal ? VIPS_DIRECTION_VERTICAL : VIPS_DIRECTION_HORIZONTAL);
  return joined.copy_memory();
}

// 8-bit RGBA in memory with every sample replaced by map(sample, alpha).
template <typename Map>
VImage map_colours(const VImage& rgba, Map map) {
  const VImage in = rgba.copy_memory();
  const auto* src = static_cast<const std::uint8_t*>(in.data());
  const std::size_t row = static_cast<std::size_t>(in.width()) * 4;
  std::vector<std::uint8_t> out(row * static_cast<std::size_t>(in.height()));
  in_parallel(in.height(), [&](int from, int to) {
    for (std::size_t i = row * static_cast<std::size_t>(from); i < row * static_cast<std::size_t>(to); i += 4) {
      const unsigned a = src[i + 3];
      for (std::size_t b = 0; b < 3; ++b) out[i + b] = map(src[i + b], a);
      out[i + 3] = static_cast<std::uint8_t>(a);
    }
  });
  return VImage(vips_image_new_from_memory_copy(out.data(), out.size(), in.width(), in.height(), 4, VIPS_FORMAT_UCHAR))
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Lanczos on each axis that grows, the colours premultiplied by alpha at 8
// bits (rounded), so that transparent pixels lend no colour to the artwork's
// edge; an opaque area keeps its exact colours.
VImage scale_up(const VImage& rgba, int width, int height) {
  VImage out = map_colours(rgba, [](unsigned c, unsigned a) { return static_cast<std::uint8_t>((c * a + 127) / 255); });
  if (width > rgba.width()) out = grow_in_strips(out, width, true);
  if (height > rgba.height()) out = grow_in_strips(out, height, false);
  return map_colours(out, [](unsigned c, unsigned a) {
    return a == 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
  });
}

}  // namespace

VImage circle_to_edges(const VImage& source) {
  imaging::ensure_image_library();
  const VImage image = imaging::to_rgba8(source.autorot()).copy_memory();
  const AlphaView alpha(image);
  const int width = alpha.width(), height = alpha.height();

  const int band = std::max(MIN_BAND, std::min(width, height) / BAND_DIVISOR);
  const int middle_x = width / 2, middle_y = height / 2;
  const int x0 = std::max(0, middle_x - band), x1 = std::min(width, middle_x + band + 1);
  const int y0 = std::max(0, middle_y - band), y1 = std::min(height, middle_y + band + 1);
  auto row_passes = [&](int y) {
    int opaque = 0;
    for (int x = x0; x < x1; ++x) opaque += alpha.at(x, y) >= OPAQUE;
    return strip_passes(opaque, x1 - x0);
  };
  auto column_passes = [&](int x) {
    int opaque = 0;
    for (int y = y0; y < y1; ++y) opaque += alpha.at(x, y) >= OPAQUE;
    return strip_passes(opaque, y1 - y0);
  };

  std::optional<Box> found;
  int top = 0;
  while (top < height && !row_passes(top)) ++top;
  if (top < height) {
    int bottom = height;
    while (!row_passes(bottom - 1)) --bottom;
    int left = 0;
    while (left < width && !column_passes(left)) ++left;
    if (left < width) {
      int right = width;
      while (!column_passes(right - 1)) --right;
      found = Box{left, top, right, bottom};
    }
  }
  if (!found) {
    found = alpha.visible_box();
    if (!found) throw ValueError("没有识别到可调整的圆形主体");
  }
  const Box box = *found;
  if (box.left == 0 && box.top == 0 && box.right == width && box.bottom == height) return image;

  // The shift puts the box's centre on the picture's centre. The shifted box
  // always lies inside the picture, so the crop of the shifted canvas holds
  // exactly the box's own pixels: cropping the box from the picture is the
  // same, without the canvas. Fully transparent pixels lend no colour because
  // the scaling works premultiplied.
  const long long shift_x = round_half_even_int(width / 2.0 - (box.left + box.right) / 2.0);
  const long long shift_y = round_half_even_int(height / 2.0 - (box.top + box.bottom) / 2.0);
  const long long crop_left = box.left + shift_x, crop_top = box.top + shift_y;
  if (crop_left < 0 || crop_top < 0 || box.right + shift_x > width || box.bottom + shift_y > height)
    throw std::logic_error("centred box outside the picture");  // the shift is at most half the free margin
  const VImage visible = image.crop(box.left, box.top, box.right - box.left, box.bottom - box.top);
  return scale_up(visible, width, height);
}

std::string read_source_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw_file_error("无法打开图片 " + file.filename().string(), errno ? errno : ENOENT);
  // In large blocks into a buffer of the file's size: one character at a time
  // through a stream iterator is a visible share of a photo's conversion.
  std::string bytes;
  std::error_code size_error;
  const auto size = std::filesystem::file_size(file, size_error);
  if (!size_error) bytes.reserve(static_cast<std::size_t>(size));
  char block[1 << 16];
  do {
    in.read(block, sizeof block);
    bytes.append(block, static_cast<std::size_t>(in.gcount()));
  } while (in);
  if (in.bad()) throw_file_error("无法读取图片 " + file.filename().string(), EIO);
  return bytes;
}

imaging::DecodedPicture open_circle_source(const std::filesystem::path& file) {
  const std::string bytes = read_source_bytes(file);

  // PNG colour types 0 and 2 with a tRNS chunk (before the image data) carry a colour key.
  const bool colour_key = imaging::sniff_image_format(bytes) == imaging::ImageFormat::png && bytes.size() > 26 &&
                          (bytes[25] == 0 || bytes[25] == 2) && bytes.find("tRNS") < bytes.find("IDAT");
  if (!colour_key) return imaging::decode_image_bytes(bytes, imaging::USER_IMAGE_LIMITS, imaging::Orientation::as_stored);

  const imaging::DeclaredSize size = imaging::check_declared_size(bytes, imaging::USER_IMAGE_LIMITS);
  imaging::DecodedPicture out;
  out.format = imaging::ImageFormat::png;
  out.lease = imaging::image_pixel_budget().acquire(size.width * size.height);
  VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
  try {
    out.image = VImage::pngload_buffer(blob, VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED)).copy_memory();
    vips_area_unref(VIPS_AREA(blob));
  } catch (const vips::VError&) {
    vips_area_unref(VIPS_AREA(blob));
    vips_error_clear();
    throw imaging::ImageUnidentified("无法识别的图片数据，或图片文件已损坏。", {.kinds = kinds_of(Kind::image_unidentified)});
  }
  return out;
}

void save_circle(const VImage& image, const std::filesystem::path& target) {
  // Encoded first: an image that cannot be encoded leaves nothing behind.
  const std::string png = encode_png_in_parallel(image);
  write_new_file(png, target, NameTaken::refuse);
}

}  // namespace kestrune::tools
