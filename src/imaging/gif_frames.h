#pragma once
// The frames of a GIF as its blocks declare them, read without decoding a
// pixel. libvips reports one canvas for the whole animation (grown to the first
// frame when that frame is larger than the screen) and a frame count, so a
// frame far beyond its screen, or frames whose own sizes add up past a bound,
// pass a check of the canvas alone.
#include <string_view>
#include <vector>

namespace kestrune::imaging {

struct GifFrameBox {
  long long left = 0, top = 0, width = 0, height = 0;
};

struct GifLayout {
  long long screen_width = 0, screen_height = 0;
  std::vector<GifFrameBox> frames;  // in file order, as far as the data goes
};

// Walks the blocks of GIF bytes: the logical screen and every image
// descriptor, skipping colour tables, image data and extensions. Data cut
// short, or a block of no known kind, ends the walk with the frames read so
// far: telling truncated data is the decoder's job. Bytes that do not begin
// with a GIF header give an empty layout.
GifLayout read_gif_layout(std::string_view bytes);

}  // namespace kestrune::imaging
