/*
 * Reads JSON values of uncertain shape: one function reduces a value to a bool by its stored type,
 * the other looks up a member.
 */
#include "core/json_truth.h"

namespace kestrune {

bool json_truthy(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return false;
    case ojson::value_t::boolean: return v.get<bool>();
    case ojson::value_t::number_integer: return v.get<int64_t>() != 0;
    case ojson::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case ojson::value_t::number_float: return v.get<double>() != 0.0;
    case ojson::value_t::string: return !v.get_ref<const std::string&>().empty();
    case ojson::value_t::array:
    case ojson::value_t::object: return !v.empty();
    default: return false;
  }
}

const ojson& json_member(const ojson& map, std::string_view key) {
  // Static, so the reference handed out for a missing member outlives the call.
  static const ojson kNull;
  if (!map.is_object()) return kNull;
  auto it = map.find(key);
  return it == map.end() ? kNull : *it;
}

}  // namespace kestrune
