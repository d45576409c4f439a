#pragma once
// The pictures of the results pane and the media viewer, made on a worker
// thread: decoded and shrunk through the imaging layer into RGBA rows that the
// Tk thread only hands to a photo image.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imaging/image_bytes.h"
#include "imaging/picture_workers.h"

namespace kestrune::preview {

using imaging::RgbaPicture;
using imaging::PictureWorkers;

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
// decode_file_shrunk.
std::shared_ptr<const ViewerPicture> viewer_picture(const std::filesystem::path& file, int screen_width,
                                                    int screen_height);

// The held picture fitted into the box (never enlarged beyond its own size),
// Lanczos resampling.
RgbaPicture fit_viewer_picture(const ViewerPicture& picture, int box_width, int box_height);

}  // namespace kestrune::preview
