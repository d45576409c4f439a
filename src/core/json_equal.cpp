/*
 * Compares two JSON trees recursively. Numbers are handled before the type check, because the same
 * value can be stored as signed, unsigned or floating point.
 */
#include "core/json_equal.h"

#include <cstdint>

namespace kestrune {

namespace {

bool numbers_equal(const ojson& a, const ojson& b) {
  using T = ojson::value_t;
  if (a.type() == T::number_float || b.type() == T::number_float) {
    // A whole number next to a fraction: compare as the reader of the JSON
    // text would, by value.
    return a.get<double>() == b.get<double>();
  }
  // Signs are compared first, because -1 read as uint64_t becomes 18446744073709551615 and would
  // equal that unsigned number.
  const bool a_neg = a.type() == T::number_integer && a.get<int64_t>() < 0;
  const bool b_neg = b.type() == T::number_integer && b.get<int64_t>() < 0;
  if (a_neg != b_neg) return false;
  if (a_neg) return a.get<int64_t>() == b.get<int64_t>();
  return a.get<uint64_t>() == b.get<uint64_t>();
}

}  // namespace

bool json_equal(const ojson& a, const ojson& b) {
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Names are unique within an object, so with equal sizes a look-up in one direction is enough:
    // b cannot hold an extra member.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !json_equal(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace kestrune
