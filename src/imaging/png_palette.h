#pragma once
// Palette PNGs that stay palette pictures: the palette of a source read from
// its own chunks, its pixels told back as indices of that palette, resized by
// nearest neighbour (the only resampling that makes no new colours), and
// written as an indexed PNG. A palette picture written as RGBA costs several
// times its bytes.
#include <vips/vips8>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/byte_fields.h"

namespace kestrune::imaging {

// A PNG's big-endian 32-bit field (a chunk's length, its CRC), appended.
inline void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The entries of a palette PNG's PLTE chunk, each with its alpha from tRNS
// (255 where tRNS says nothing).
struct PngPalette {
  std::vector<std::array<std::uint8_t, 4>> entries;  // R, G, B, A
};

// The palette of PNG bytes of colour type 3; nullopt for any other picture or
// for chunks that do not hold together.
std::optional<PngPalette> png_palette_of(std::string_view png);

struct IndexedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> indices;  // row after row
  PngPalette palette;
};

// The pixels of an 8-bit RGB or RGBA picture as indices of `palette` (the first
// entry of each colour); nullopt when a pixel has a colour the palette lacks.
std::optional<IndexedPicture> index_by_palette(const vips::VImage& image, const PngPalette& palette);

// Resized to width x height by nearest neighbour, the source pixel under each
// target pixel's centre.
IndexedPicture resize_nearest(const IndexedPicture& picture, int width, int height);

// Appends one PNG chunk (length, type, data, CRC) to `out`.
void append_png_chunk(std::string& out, const char* type, std::string_view data);

// An indexed PNG at the zlib level given, rows unfiltered (filters seldom pay
// for palette data), at the smallest bit depth the palette allows; no metadata.
std::string encode_indexed_png(const IndexedPicture& picture, int compression = 6);

}  // namespace kestrune::imaging
