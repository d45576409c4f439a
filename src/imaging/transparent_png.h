#pragma once
// Transparent-background results: every image of a transparent run ends up as
// a PNG with a real alpha channel, keyed out of a flat backdrop when the
// provider drew one.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// Grey distances from the backdrop at or below this are fully transparent.
inline constexpr int TRANSPARENT_KEY_LOW = 18;
// Grey distances at or above this stay fully opaque.
inline constexpr int TRANSPARENT_KEY_HIGH = 54;

// Alpha for a grey distance v (0-255): 0 up to TRANSPARENT_KEY_LOW, 255 from
// TRANSPARENT_KEY_HIGH, and between them the integer part of
// (v - 18) * 255 / 36 (19 gives 7, 36 gives 127, 53 gives 247).
constexpr std::uint8_t transparent_key_alpha(int v) {
  if (v <= TRANSPARENT_KEY_LOW) return 0;
  if (v >= TRANSPARENT_KEY_HIGH) return 255;
  return static_cast<std::uint8_t>((v - TRANSPARENT_KEY_LOW) * 255 / (TRANSPARENT_KEY_HIGH - TRANSPARENT_KEY_LOW));
}

// The ramp for every grey level, evaluated once.
constexpr std::array<std::uint8_t, 256> transparent_key_table() {
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = transparent_key_alpha(v);
  return table;
}

// Inset of the backdrop samples from the border along a side of `length`
// pixels: 1 % of it rounded down, 0 below 100 pixels.
constexpr int transparent_sample_inset(int length) { return std::max(0, std::min(length - 1, length / 100)); }

// PNG bytes of an RGBA picture. A picture with any pixel below full opacity
// keeps its alpha exactly; a fully opaque one has the mean colour of four
// samples near its corners keyed out: the per-channel distance to that colour,
// as ITU-R 601-2 luma, goes through the ramp above (colour channels unchanged).
// Bytes that cannot be decoded as a provider's result (damaged, or declaring
// more than imaging::PROVIDER_RESULT_LIMITS allow) or re-encoded come back
// unchanged. Never throws (short of memory for the copy of the bytes).
std::string ensure_transparent_png_bytes(std::string_view image_bytes);

}  // namespace kestrune
