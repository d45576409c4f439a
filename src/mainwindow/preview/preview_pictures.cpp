#include "mainwindow/preview/preview_pictures.h"

#include <vips/vips8>

#include <algorithm>
#include <mutex>

#include "core/error.h"
#include "mainwindow/preview/results_preview_rules.h"

namespace kestrune::preview {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

// Paints every pixel of the RGB tile inside the right-pointing triangle with
// the corners (left, top), (left, bottom) and (tip, middle).
void fill_play_triangle(VImage& tile, int left, int top, int bottom, int tip, const std::vector<double>& ink) {
  const double middle = (top + bottom) / 2.0;
  const double half = (bottom - top) / 2.0;
  for (int y = top; y <= bottom; ++y) {
    const double reach = (tip - left) * (1.0 - std::abs(y - middle) / half);
    const int width = static_cast<int>(std::lround(reach)) + 1;
    tile.draw_rect(ink, left, y, width, 1, VImage::option()->set("fill", true));
  }
}

RgbaPicture draw_video_tile() {
  imaging::ensure_image_library();
  const std::vector<double> ground{0x20, 0x29, 0x38};
  VImage tile = (VImage::black(THUMBNAIL_WIDTH, THUMBNAIL_HEIGHT, VImage::option()->set("bands", 3)) + ground)
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy_memory();
  // The circle fills the box from (43, 34) to (102, 93).
  tile.draw_circle({0x16, 0x77, 0xff}, 72, 63, 29, VImage::option()->set("fill", true));
  fill_play_triangle(tile, 66, 49, 79, 90, {255, 255, 255});
  try {
    // The library's default font at its default size; a build without text
    // rendering still gets the circle and the play symbol.
    const VImage caption = VImage::text("VIDEO");
    tile.draw_mask({0xdb, 0xea, 0xfe}, caption, 42, 105);
  } catch (const vips::VError&) {
    vips_error_clear();
  }
  return imaging::rgba_picture(tile);
}

}  // namespace

std::shared_ptr<const RgbaPicture> video_tile() {
  static std::mutex mutex;
  static std::shared_ptr<const RgbaPicture> tile;
  std::lock_guard lock(mutex);
  if (!tile) tile = std::make_shared<const RgbaPicture>(draw_video_tile());
  return tile;
}

std::shared_ptr<const ViewerPicture> viewer_picture(const fs::path& file, int screen_width, int screen_height) {
  auto out = std::make_shared<ViewerPicture>();
  // No canvas is larger than the screen, so nothing larger is ever drawn.
  const int box_width = std::max(VIEWER_MIN_BOX, screen_width);
  const int box_height = std::max(VIEWER_MIN_BOX, screen_height);
  out->decoded = imaging::decode_file_shrunk(
      file,
      [box_width, box_height](int w, int h) {
        const PixelSize s = fit_within(w, h, box_width, box_height);
        return imaging::TargetSize{s.width, s.height};
      },
      out->width, out->height);
  return out;
}

RgbaPicture fit_viewer_picture(const ViewerPicture& picture, int box_width, int box_height) {
  const PixelSize size = fit_within(picture.width, picture.height, box_width, box_height);
  const VImage& held = picture.decoded.image;
  try {
    if (size.width == held.width() && size.height == held.height()) return imaging::rgba_picture(held);
    return imaging::rgba_picture(imaging::resize_exact(held, size.width, size.height));
  } catch (const vips::VError&) {
    vips_error_clear();
    throw Error("图片无法缩放");
  }
}

}  // namespace kestrune::preview
