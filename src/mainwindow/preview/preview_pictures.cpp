#include "mainwindow/preview/preview_pictures.h"

#include <vips/vips8>

#include <algorithm>
#include <mutex>

#include "core/error.h"
#include "core/state_file_read.h"
#include "mainwindow/preview/results_preview_rules.h"
#include "platform/threads.h"

namespace kestrune::preview {

namespace fs = std::filesystem;
using vips::VImage;

namespace {

std::string read_picture_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw Error("文件不存在或无法读取：" + file.string());
  std::optional<std::string> bytes = read_file_bytes(file);
  if (!bytes) throw Error("文件不存在或无法读取：" + file.string());
  return std::move(*bytes);
}

VImage without_alpha(const VImage& image) {
  return imaging::has_alpha_band(image) ? image.extract_band(0, VImage::option()->set("n", image.bands() - 1))
                                        : image;
}

RgbaPicture rgba_of(const VImage& image) {
  const VImage rgba = imaging::to_rgba8(image).copy_memory();
  RgbaPicture out;
  out.width = rgba.width();
  out.height = rgba.height();
  size_t length = 0;
  void* pixels = rgba.write_to_memory(&length);
  out.rgba.assign(static_cast<const char*>(pixels), length);
  g_free(pixels);
  return out;
}

// The first frame of the file, shrunk to the size `rule` gives, its alpha
// dropped, as 8-bit sRGB; `width` and `height` receive the picture's own
// upright size.
imaging::DecodedPicture decode_shrunk(const fs::path& file, const imaging::SizeRule& rule, int& width, int& height) {
  const std::string bytes = read_picture_file(file);
  try {
    imaging::DecodedPicture picture = imaging::decode_image_resized(bytes, [&](int w, int h) {
      width = w;
      height = h;
      return rule(w, h);
    });
    picture.image = without_alpha(picture.image).copy_memory();
    return picture;
  } catch (const Error& e) {
    throw Error(std::string(e.what()) + "：" + file.filename().string());
  } catch (const vips::VError&) {
    vips_error_clear();
    throw Error("图片无法解码：" + file.filename().string());
  }
}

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
  return rgba_of(tile);
}

}  // namespace

RgbaPicture image_thumbnail(const fs::path& file) {
  int width = 0, height = 0;
  imaging::DecodedPicture picture = decode_shrunk(
      file, [](int w, int h) { const PixelSize s = thumbnail_size(w, h); return imaging::TargetSize{s.width, s.height}; },
      width, height);
  return rgba_of(picture.image);
}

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
  out->decoded = decode_shrunk(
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
    if (size.width == held.width() && size.height == held.height()) return rgba_of(held);
    return rgba_of(imaging::resize_exact(held, size.width, size.height));
  } catch (const vips::VError&) {
    vips_error_clear();
    throw Error("图片无法缩放");
  }
}

// ---- workers ------------------------------------------------------------------

struct PictureWorkers::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
};

PictureWorkers::PictureWorkers(int threads, std::string name)
    : shared_(std::make_shared<Shared>()), size_(std::max(1, threads)), name_(std::move(name)) {}

PictureWorkers::~PictureWorkers() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->jobs.clear();
  }
  shared_->wake.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void PictureWorkers::submit(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
  }
  if (threads_.size() < size_) {
    threads_.emplace_back([shared = shared_, name = name_] {
      platform::ThreadRegistration registration(name);
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(shared->mutex);
          shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
          if (shared->stopping) return;
          job = std::move(shared->jobs.front());
          shared->jobs.pop_front();
        }
        try {
          job();
        } catch (...) {
          // A job reports its own failures; nothing may end the worker.
        }
      }
    });
  }
  shared_->wake.notify_one();
}

}  // namespace kestrune::preview
