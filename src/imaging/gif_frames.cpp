#include "imaging/gif_frames.h"

#include <cstddef>
#include <cstdint>

namespace kestrune::imaging {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool has(std::size_t n) const { return n <= bytes_.size() - at_; }
  std::uint8_t byte() { return static_cast<std::uint8_t>(bytes_[at_++]); }
  long long le16() {
    const long long low = byte();
    return low | (static_cast<long long>(byte()) << 8);
  }
  bool skip(std::size_t n) {
    if (!has(n)) return false;
    at_ += n;
    return true;
  }
  // A run of data sub-blocks, up to and including its empty terminator.
  bool skip_sub_blocks() {
    while (has(1)) {
      const std::size_t size = byte();
      if (size == 0) return true;
      if (!skip(size)) return false;
    }
    return false;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The size of a colour table announced by a packed field, 0 when there is none.
std::size_t colour_table_bytes(std::uint8_t packed) {
  if (!(packed & 0x80)) return 0;
  return 3u * (std::size_t{1} << ((packed & 0x07) + 1));
}

}  // namespace

GifLayout read_gif_layout(std::string_view bytes) {
  GifLayout layout;
  if (bytes.substr(0, 6) != "GIF87a" && bytes.substr(0, 6) != "GIF89a") return layout;
  Reader in(bytes);
  in.skip(6);
  if (!in.has(7)) return layout;
  layout.screen_width = in.le16();
  layout.screen_height = in.le16();
  const std::uint8_t packed = in.byte();
  in.skip(2);  // background colour, aspect ratio
  if (!in.skip(colour_table_bytes(packed))) return layout;
  while (in.has(1)) {
    const std::uint8_t introducer = in.byte();
    if (introducer == 0x2C) {  // image descriptor
      if (!in.has(9)) break;
      GifFrameBox box;
      box.left = in.le16();
      box.top = in.le16();
      box.width = in.le16();
      box.height = in.le16();
      layout.frames.push_back(box);
      const std::uint8_t frame_packed = in.byte();
      // The local colour table, the LZW minimum code size, the image data.
      if (!in.skip(colour_table_bytes(frame_packed)) || !in.skip(1) || !in.skip_sub_blocks()) break;
    } else if (introducer == 0x21) {  // extension: its label, then its sub-blocks
      if (!in.skip(1) || !in.skip_sub_blocks()) break;
    } else {
      break;  // the trailer, or something no decoder reads on from
    }
  }
  return layout;
}

}  // namespace kestrune::imaging
