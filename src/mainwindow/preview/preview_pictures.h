#pragma once
// The pictures of the results pane and the media viewer, made on a worker
// thread: decoded and shrunk through the imaging layer into RGBA rows that the
// Tk thread only hands to a photo image.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "generation/imaging/image_bytes.h"

namespace kestrune::preview {

// 8-bit RGBA rows, top to bottom, ready for ui::Photo.
struct RgbaPicture {
  int width = 0;
  int height = 0;
  std::string rgba;
};

// A card's thumbnail of an image file: its first frame, upright, shrunk with
// Lanczos to fit the thumbnail box (never enlarged), its alpha dropped rather
// than blended. Throws kestrune::Error naming the file when it cannot be read
// or is no picture.
RgbaPicture image_thumbnail(const std::filesystem::path& file);

// The tile that stands for every video: a play symbol on a dark ground with
// the caption "VIDEO". Drawn once; later calls share it.
std::shared_ptr<const RgbaPicture> video_tile();

// A picture as a viewer holds it: 8-bit RGB, its alpha dropped, reduced while
// decoding to no more than the screen needs, with the size of the picture
// itself, from which every fit is computed.
struct ViewerPicture {
  imaging::DecodedPicture decoded;
  int width = 0;
  int height = 0;
};

// The file's first frame for a viewer on a screen of that size. Throws like
// image_thumbnail.
std::shared_ptr<const ViewerPicture> viewer_picture(const std::filesystem::path& file, int screen_width,
                                                    int screen_height);

// The held picture fitted into the box (never enlarged beyond its own size),
// Lanczos resampling.
RgbaPicture fit_viewer_picture(const ViewerPicture& picture, int box_width, int box_height);

// A few threads that run picture jobs in the order given. Threads start with
// the first jobs; the destructor drops the jobs not yet begun and joins the
// threads, waiting for the ones running. A job reports its own outcome (it
// posts to the UI queue); a failure that escapes it is dropped.
class PictureWorkers {
 public:
  PictureWorkers(int threads, std::string name);
  ~PictureWorkers();
  PictureWorkers(const PictureWorkers&) = delete;
  PictureWorkers& operator=(const PictureWorkers&) = delete;

  void submit(std::function<void()> job);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  size_t size_;
  std::string name_;
};

}  // namespace kestrune::preview
