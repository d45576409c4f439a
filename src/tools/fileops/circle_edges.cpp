#include "tools/fileops/circle_edges.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/file_error.h"
#include "core/rounding.h"
#include "generation/imaging/lanczos.h"
#include "platform/files.h"
#include "platform/platform_error.h"
#include "records/random_id.h"
#include "tools/fileops/fileops_errors.h"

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

// Lanczos on each axis that grows, premultiplied by alpha, rounded to the
// nearest level: an opaque area stays at 255, where truncating the filter's
// floating-point sum would leave 254.
VImage scale_up(const VImage& rgba, int width, int height) {
  VImage out = rgba.premultiply();
  if (width > rgba.width()) out = imaging::lanczos_enlarge(out, width, true);
  if (height > rgba.height()) out = imaging::lanczos_enlarge(out, height, false);
  return out.unpremultiply().round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_UCHAR);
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
    throw ValueError("没有识别到可调整的圆形主体");  // cannot happen: the shift is at most half the free margin
  const VImage visible = image.crop(box.left, box.top, box.right - box.left, box.bottom - box.top);
  return scale_up(visible, width, height);
}

imaging::DecodedPicture open_circle_source(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw_file_error("无法打开图片 " + file.filename().string(), errno ? errno : ENOENT);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw_file_error("无法读取图片 " + file.filename().string(), EIO);

  // PNG colour types 0 and 2 with a tRNS chunk carry a colour key.
  const bool colour_key = imaging::sniff_image_format(bytes) == imaging::ImageFormat::png && bytes.size() > 26 &&
                          (bytes[25] == 0 || bytes[25] == 2) && bytes.find("tRNS") != std::string::npos;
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
  const std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const std::filesystem::path temporary = folder / (".qvrn_circle_" + random_hex_id() + ".png");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) throw_file_error("无法创建临时文件 " + temporary.filename().string(), errno);
  ::close(fd);
  // Removes the temporary on every way out but a successful publication.
  struct Remove {
    const std::filesystem::path& path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{temporary};

  const std::string png = imaging::encode_png(image, 6);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) throw_file_error("无法写入临时文件 " + temporary.filename().string(), errno ? errno : EIO);
  }
  bool published = false;
  try {
    published = platform::rename_no_replace(temporary, target);
  } catch (const platform::PlatformError& e) {
    throw_file_error("无法保存 " + target.filename().string(), e.os_error());
  }
  if (!published) throw FileExistsError("目标已存在");
  cleanup.keep = true;
}

}  // namespace kestrune::tools
