#include "core/base64_lenient.h"

#include <array>
#include <cstdint>

namespace kestrune {

namespace {

constexpr std::uint8_t kOutside = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kOutside;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

}  // namespace

std::optional<std::string> base64_decode_lenient(std::string_view text) {
  // Whole groups of four characters of the alphabet, as nearly all of a
  // provider's text is, are decoded straight into place; the first character
  // that is not of the alphabet hands the rest to the lenient loop below, which
  // starts where a group ends.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  std::size_t at = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (; at + 4 <= text.size(); at += 4) {
    const std::uint8_t a = kTable[in[at]], b = kTable[in[at + 1]], c = kTable[in[at + 2]], d = kTable[in[at + 3]];
    if ((a | b | c | d) & 0xC0) break;  // one of them is outside the alphabet
    const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out[written++] = static_cast<char>(group >> 16);
    out[written++] = static_cast<char>((group >> 8) & 0xFF);
    out[written++] = static_cast<char>(group & 0xFF);
  }
  out.resize(written);
  text.remove_prefix(at);

  int quad_pos = 0;  // characters of the current group of four seen so far
  int pads = 0;      // "=" seen since the last character of the alphabet
  std::uint32_t left = 0;
  int left_bits = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // Padding counts only once two characters of the group are in; enough
      // of it closes the group and ends the payload.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const std::uint8_t value = kTable[c];
    if (value == kOutside) continue;
    pads = 0;
    left = (left << 6) | value;
    left_bits += 6;
    quad_pos = (quad_pos + 1) % 4;
    if (left_bits >= 8) {
      left_bits -= 8;
      out.push_back(static_cast<char>((left >> left_bits) & 0xFF));
      left &= (1u << left_bits) - 1;
    }
  }
  if (quad_pos != 0) return std::nullopt;
  return out;
}

}  // namespace kestrune
