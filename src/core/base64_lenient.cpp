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

// The table again, each value already in its place within a group's 24 bits
// (the first character's at the top), and bit 24 set for characters outside
// the alphabet, so that one OR of four lookups gives both the group and
// whether it is whole.
constexpr std::uint32_t kOutsideBit = 1u << 24;

constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c)
    table[c] = kTable[c] == kOutside ? kOutsideBit : std::uint32_t{kTable[c]} << shift;
  return table;
}

constexpr std::array<std::uint32_t, 256> kFirst = make_shifted(18), kSecond = make_shifted(12),
                                         kThird = make_shifted(6), kFourth = make_shifted(0);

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
  char* to = out.data();
  for (; at + 4 <= text.size(); at += 4) {
    const std::uint32_t group = kFirst[in[at]] | kSecond[in[at + 1]] | kThird[in[at + 2]] | kFourth[in[at + 3]];
    if (group & kOutsideBit) break;  // one of them is outside the alphabet
    to[written] = static_cast<char>(group >> 16);
    to[written + 1] = static_cast<char>((group >> 8) & 0xFF);
    to[written + 2] = static_cast<char>(group & 0xFF);
    written += 3;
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
