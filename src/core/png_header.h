#pragma once
// The size a PNG states in its header: the signature, then the IHDR chunk
// (length, type, width and height, big-endian). Read before any pixel, so a
// caller can lay out or refuse a picture without decoding it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune {

struct PngHeaderSize {
  std::uint32_t width = 0, height = 0;
};

// Nullopt unless `head` (the file's first 24 bytes or more) is a PNG header.
inline std::optional<PngHeaderSize> png_header_size(std::string_view head) {
  if (head.size() < 24 || head.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) ||
      head.substr(12, 4) != "IHDR")
    return std::nullopt;
  const auto be32 = [head](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  return PngHeaderSize{be32(16), be32(20)};
}

}  // namespace kestrune
