#pragma once
// Natural order of names, the order people count in: "a2" before "a10",
// "a01" equal to "a1", letter case ignored. A name is cut into alternating
// runs of text and of decimal digits (any script's digits, full-width ones
// included); digit runs compare by value at any length, text runs code point
// by code point after a case mapping.
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The case mapping applied to the text runs before they are compared.
enum class NaturalCase {
  lower,  // full Unicode lower-casing (the video product groups)
  fold,   // full Unicode case folding ("ß" equals "ss"; the title writer, batch tools)
};

// The characters that make a number run.
enum class NaturalDigits {
  any,    // every Unicode decimal digit (full-width ones included)
  ascii,  // only 0-9; other digits are text
};

// The sort key of one name. Pieces alternate text and number, beginning and
// ending with a text piece (empty when the name begins or ends with digits),
// so a number only ever meets a number. Compare keys with <, ==, <=>; a key
// that is a leading part of a longer one sorts first.
class NaturalKey {
 public:
  NaturalKey() = default;

  // Pieces in name order: even positions hold case-mapped UTF-8 text, odd
  // positions a number as ASCII digits without leading zeros ("" for zero).
  const std::vector<std::string>& pieces() const { return pieces_; }

  friend std::strong_ordering operator<=>(const NaturalKey& a, const NaturalKey& b);
  friend bool operator==(const NaturalKey& a, const NaturalKey& b) { return a.pieces_ == b.pieces_; }

 private:
  friend NaturalKey natural_key(std::string_view name, NaturalCase mapping, NaturalDigits digits);
  std::vector<std::string> pieces_;
};

// The key of a whole name (a file name, a stem: whatever the caller passes).
NaturalKey natural_key(std::string_view name, NaturalCase mapping, NaturalDigits digits = NaturalDigits::any);

}  // namespace kestrune
