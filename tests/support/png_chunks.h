#pragma once
// PNG files put together chunk by chunk, for readers that look only at the
// header: the size a file announces need not match its pixel data.
#include <zlib.h>

#include <cstdint>
#include <string>

namespace kestrune::testing {

inline std::string png_be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  return png_be32(static_cast<std::uint32_t>(data.size())) + body +
         png_be32(static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// An 8-bit RGB PNG announcing width x height around the given IDAT bytes.
inline std::string png_file(std::uint32_t width, std::uint32_t height, const std::string& idat) {
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         png_chunk("IHDR", png_be32(width) + png_be32(height) + std::string("\x08\x02\0\0\0", 5)) +
         png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

}  // namespace kestrune::testing
