#pragma once
// Fixed-width fields of file formats read from bytes: PNG and JPEG are
// big-endian, RIFF (WebP) and BMP little-endian. The caller makes sure that
// the field's bytes are there.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrune::imaging {

inline std::uint32_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }
inline std::uint32_t be16(std::string_view s, std::size_t i) { return byte_at(s, i) << 8 | byte_at(s, i + 1); }
inline std::uint32_t be32(std::string_view s, std::size_t i) {
  return byte_at(s, i) << 24 | byte_at(s, i + 1) << 16 | byte_at(s, i + 2) << 8 | byte_at(s, i + 3);
}
inline std::uint32_t le16(std::string_view s, std::size_t i) { return byte_at(s, i) | byte_at(s, i + 1) << 8; }
inline std::uint32_t le32(std::string_view s, std::size_t i) { return le16(s, i) | le16(s, i + 2) << 16; }

}  // namespace kestrune::imaging
