/*
 * Keeps palette pictures as palette pictures. The palette is read out of an existing PNG, a
 * decoded image is matched to it colour by colour, and the resulting indices can be resized and
 * written as an indexed PNG. Matching is exact, and resizing copies indices without blending, so
 * no colour outside the palette arises. A PNG or image that does not fit gives nullopt rather than
 * an error.
 */
#include "imaging/png_palette.h"

#include "imaging/png_deflate.h"

#include <zlib.h>

#include <new>
#include <unordered_map>

namespace kestrune::imaging {

namespace {

std::uint32_t key_of(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return (static_cast<std::uint32_t>(r) << 24) | (static_cast<std::uint32_t>(g) << 16) |
         (static_cast<std::uint32_t>(b) << 8) | a;
}

// The smallest depth PNG allows for the palette: 5 entries need 4 bits, 17 need 8. Each index must
// be below the entry count, or its bits would spill into its neighbour's in packed_rows.
int depth_for(std::size_t entries) {
  if (entries <= 2) return 1;
  if (entries <= 4) return 2;
  if (entries <= 16) return 4;
  return 8;
}

// Rows with a filter byte of 0 each, the indices packed to `depth` bits.
std::string packed_rows(const IndexedPicture& picture, int depth) {
  // Each row starts on a fresh byte, so its bits are rounded up: 5 pixels at 2 bits make 10 bits,
  // hence 2 bytes.
  const std::size_t row_bytes = (static_cast<std::size_t>(picture.width) * depth + 7) / 8;
  std::string rows;
  rows.reserve((row_bytes + 1) * static_cast<std::size_t>(picture.height));
  const int per_byte = 8 / depth;
  for (int y = 0; y < picture.height; ++y) {
    rows.push_back('\0');
    const std::uint8_t* row = picture.indices.data() + static_cast<std::size_t>(y) * picture.width;
    if (depth == 8) {
      rows.append(reinterpret_cast<const char*>(row), static_cast<std::size_t>(picture.width));
      continue;
    }
    for (int x = 0; x < picture.width; x += per_byte) {
      std::uint8_t byte = 0;
      for (int k = 0; k < per_byte; ++k) {
        const std::uint8_t index = x + k < picture.width ? row[x + k] : 0;
        // The leftmost pixel takes the highest bits. At depth 2 the shifts are 6, 4, 2 and 0, so
        // indices 1, 2, 3, 0 pack to 0x6C; places past the row's end are filled with 0.
        byte = static_cast<std::uint8_t>(byte | (index << (8 - depth * (k + 1))));
      }
      rows.push_back(static_cast<char>(byte));
    }
  }
  return rows;
}

}  // namespace

void append_png_chunk(std::string& out, const char* type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  // Marked after the length field because a chunk's CRC covers its type and data but not its
  // length.
  const std::size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + start);
  put32(out, static_cast<std::uint32_t>(crc32(0, bytes, static_cast<uInt>(out.size() - start))));
}

std::optional<PngPalette> png_palette_of(std::string_view png) {
  constexpr std::size_t SIGNATURE = 8;
  if (png.size() < SIGNATURE + 25 || png.substr(0, SIGNATURE) != "\x89PNG\r\n\x1a\n") return std::nullopt;
  // Byte 12 is the type of the first chunk, and byte 25 is IHDR's colour type, where 3 means
  // palette.
  if (png.substr(12, 4) != "IHDR" || static_cast<std::uint8_t>(png[25]) != 3) return std::nullopt;
  PngPalette palette;
  for (std::size_t at = SIGNATURE; at + 12 <= png.size();) {
    const std::size_t length = be32(png, at);
    // Compared by subtraction, which the loop condition keeps from going below zero; a huge length
    // thus cannot wrap round and pass.
    if (length > png.size() - at - 12) return std::nullopt;
    const std::string_view type = png.substr(at + 4, 4), data = png.substr(at + 8, length);
    if (type == "PLTE") {
      if (length % 3 != 0 || length == 0 || length > 256 * 3) return std::nullopt;
      for (std::size_t i = 0; i < length; i += 3)
        palette.entries.push_back({static_cast<std::uint8_t>(data[i]), static_cast<std::uint8_t>(data[i + 1]),
                                   static_cast<std::uint8_t>(data[i + 2]), 255});
    } else if (type == "tRNS") {
      // Transparency applies to entries already read, so a non-empty tRNS before PLTE is refused.
      // Entries beyond its length keep alpha 255.
      if (length > palette.entries.size()) return std::nullopt;
      for (std::size_t i = 0; i < length; ++i) palette.entries[i][3] = static_cast<std::uint8_t>(data[i]);
    } else if (type == "IDAT" || type == "IEND") {
      break;
    }
    at += 12 + length;
  }
  if (palette.entries.empty()) return std::nullopt;
  return palette;
}

std::optional<IndexedPicture> index_by_palette(const vips::VImage& image, const PngPalette& palette) {
  if (image.format() != VIPS_FORMAT_UCHAR || (image.bands() != 3 && image.bands() != 4)) return std::nullopt;
  std::unordered_map<std::uint32_t, std::uint8_t> index_of;
  const bool alpha = image.bands() == 4;
  // Filled from the last entry to the first so that the lowest index wins among equal colours: if
  // entries 2 and 7 match, 7 is stored first and then overwritten by 2.
  for (std::size_t i = palette.entries.size(); i-- > 0;) {
    const auto& e = palette.entries[i];
    // Without an alpha band every entry reads as opaque.
    index_of[key_of(e[0], e[1], e[2], alpha ? e[3] : 255)] = static_cast<std::uint8_t>(i);
  }
  const vips::VImage pixels = image.copy_memory();
  const auto* data = static_cast<const std::uint8_t*>(pixels.data());
  IndexedPicture out{pixels.width(), pixels.height(), {}, palette};
  const std::size_t count = static_cast<std::size_t>(out.width) * out.height;
  out.indices.resize(count);
  const int bands = pixels.bands();
  std::uint32_t last_key = 0;
  std::uint8_t last_index = 0;
  bool have_last = false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = data + i * bands;
    const std::uint32_t key = key_of(p[0], p[1], p[2], alpha ? p[3] : 255);
    // Neighbouring pixels often share a colour, so a run costs one lookup.
    if (!have_last || key != last_key) {
      const auto found = index_of.find(key);
      // One colour missing from the palette rejects the whole picture; nothing is approximated.
      if (found == index_of.end()) return std::nullopt;
      last_key = key;
      last_index = found->second;
      have_last = true;
    }
    out.indices[i] = last_index;
  }
  return out;
}

IndexedPicture resize_nearest(const IndexedPicture& picture, int width, int height) {
  IndexedPicture out{width, height, {}, picture.palette};
  out.indices.resize(static_cast<std::size_t>(width) * height);
  // Source columns are worked out once for all rows, from pixel centres: 10 pixels reduced to 4
  // take columns 1, 3, 6 and 8. The min keeps the result inside the row.
  std::vector<int> columns(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x)
    columns[static_cast<std::size_t>(x)] =
        std::min(picture.width - 1, static_cast<int>((x + 0.5) * picture.width / width));
  for (int y = 0; y < height; ++y) {
    const int from = std::min(picture.height - 1, static_cast<int>((y + 0.5) * picture.height / height));
    const std::uint8_t* row = picture.indices.data() + static_cast<std::size_t>(from) * picture.width;
    std::uint8_t* target = out.indices.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) target[x] = row[columns[static_cast<std::size_t>(x)]];
  }
  return out;
}

std::string encode_indexed_png(const IndexedPicture& picture, int compression) {
  const std::size_t entries = picture.palette.entries.size();
  const int depth = depth_for(entries);
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, static_cast<std::uint32_t>(picture.width));
  put32(header, static_cast<std::uint32_t>(picture.height));
  header += static_cast<char>(depth);
  header += '\3';  // palette
  header.append(3, '\0');
  append_png_chunk(out, "IHDR", header);
  std::string plte, trns;
  std::size_t last_translucent = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    const auto& e = picture.palette.entries[i];
    plte.append({static_cast<char>(e[0]), static_cast<char>(e[1]), static_cast<char>(e[2])});
    trns += static_cast<char>(e[3]);
    // tRNS may stop early, as missing entries count as opaque. Alphas 255, 0, 255 give 2 here, so
    // two bytes are written; a fully opaque palette gets no tRNS at all.
    if (e[3] != 255) last_translucent = i + 1;
  }
  append_png_chunk(out, "PLTE", plte);
  if (last_translucent) append_png_chunk(out, "tRNS", std::string_view(trns).substr(0, last_translucent));
  append_png_chunk(out, "IDAT", zlib_stream(packed_rows(picture, depth), compression));
  append_png_chunk(out, "IEND", {});
  return out;
}

}  // namespace kestrune::imaging
