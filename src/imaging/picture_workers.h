#pragma once
// Pictures for the screen, made on worker threads: decoded and shrunk into
// RGBA rows that the Tk thread only hands to a photo image, and the small pool
// of threads every page's pictures run on. Nothing here touches Tk.
#include <vips/vips8>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imaging/image_bytes.h"
#include "platform/worker_pool.h"

namespace kestrune::imaging {

// 8-bit RGBA rows, top to bottom, ready for ui::Photo.
struct RgbaPicture {
  int width = 0;
  int height = 0;
  std::string rgba;
};

// The picture as RGBA rows (alpha 255 where it has none).
RgbaPicture rgba_picture(const vips::VImage& image);

// The first frame of the file, shrunk to the size `rule` gives, its alpha
// dropped, as 8-bit sRGB; `width` and `height` receive the picture's own
// upright size. Throws kestrune::Error naming the file when it cannot be read
// or is no picture.
DecodedPicture decode_file_shrunk(const std::filesystem::path& file, const SizeRule& rule, int& width, int& height);

// A thumbnail of an image file: its first frame, upright, shrunk with Lanczos
// to fit the box (never enlarged), its alpha dropped rather than blended.
// Throws like decode_file_shrunk.
RgbaPicture image_thumbnail(const std::filesystem::path& file, int box_width, int box_height);

// A few threads that run picture jobs in the order given. Threads start with
// the first jobs; the destructor drops the jobs not yet begun and joins the
// threads, waiting for the ones running. A job reports its own outcome (it
// posts to a UI queue); a failure that escapes it is dropped.
class PictureWorkers {
 public:
  PictureWorkers(int threads, std::string name)
      : pool_(threads, std::move(name), platform::WorkerPool::OnClose::drop_waiting) {}

  void submit(std::function<void()> job) { pool_.submit(std::move(job)); }

 private:
  platform::WorkerPool pool_;
};

}  // namespace kestrune::imaging
