/*
 * A sort key is built by walking the case-mapped name one code point at a time, switching pieces
 * whenever digits give way to text or back. The comparison relies on that alternation: odd
 * positions are compared as numbers, even ones as text, and the first difference decides. Case
 * mapping comes before the split, so digits are recognised in the mapped text.
 */
#include "core/natural_order.h"

#include <algorithm>

#include "core/text.h"

namespace kestrune {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Most file names are plain ASCII; lower-casing and folding agree there and
// need no trip through ICU.
std::string mapped(std::string_view name, NaturalCase mapping) {
  if (is_ascii(name)) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return mapping == NaturalCase::lower ? text::lower(name) : text::casefold(name);
}

int digit_of(char32_t c, NaturalDigits digits) {
  if (c < 0x80) return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
  return digits == NaturalDigits::any ? text::digit_value(c) : -1;
}

// Numbers as digit strings without leading zeros: the longer is the larger,
// equal lengths compare digit by digit.
std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
  // No conversion to an integer takes place, so a long run of digits cannot overflow; "9" precedes
  // "10" because 1 digit is fewer than 2.
  if (a.size() != b.size()) return a.size() <=> b.size();
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// UTF-8 byte order is code point order.
std::strong_ordering compare_texts(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::strong_ordering operator<=>(const NaturalKey& a, const NaturalKey& b) {
  const size_t n = std::min(a.pieces_.size(), b.pieces_.size());
  for (size_t i = 0; i < n; ++i) {
    const auto order = i % 2 ? compare_numbers(a.pieces_[i], b.pieces_[i]) : compare_texts(a.pieces_[i], b.pieces_[i]);
    if (order != 0) return order;
  }
  return a.pieces_.size() <=> b.pieces_.size();
}

NaturalKey natural_key(std::string_view name, NaturalCase mapping, NaturalDigits digits) {
  NaturalKey key;
  auto& pieces = key.pieces_;
  pieces.emplace_back();
  bool in_number = false;
  for (char32_t c : text::to_u32(mapped(name, mapping))) {
    const int d = digit_of(c, digits);
    if (d >= 0) {
      if (!in_number) {
        pieces.emplace_back();
        in_number = true;
      }
      std::string& number = pieces.back();
      // Zeros are dropped while the piece is still empty: "007" becomes "7" and "000" stays "",
      // shorter than any other number and so the smallest.
      if (!number.empty() || d != 0) number.push_back(static_cast<char>('0' + d));
    } else {
      if (in_number) {
        pieces.emplace_back();
        in_number = false;
      }
      text::append_utf8(pieces.back(), c);
    }
  }
  // Closes the key with an empty text piece: "a10" gives "a", "10", "".
  if (in_number) pieces.emplace_back();
  return key;
}

}  // namespace kestrune
