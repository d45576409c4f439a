/*
 * Turns single JSON values into text, flags or whole numbers. The settings_* readers look a member
 * up through settings_value, which gives nullptr both for a missing key and for a non-object, and
 * hand what they find to the json_* converters. No state is kept between calls. The text
 * conversions accept a value of any type, while the whole-number conversion throws for what it
 * cannot represent.
 */
#include "core/settings_values.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "core/error.h"
#include "core/json_truth.h"
#include "core/text.h"

namespace kestrune {

namespace {

[[noreturn]] void not_a_whole_number(std::string_view what, const ojson& value) {
  ErrorOptions options;
  options.kinds = kinds_of(Kind::wrong_type);
  throw Error(fmt::format("设置项 {} 不是整数：{}", what, json_text_form(value)), std::move(options));
}

}  // namespace

std::string json_text_form(const ojson& value) {
  switch (value.type()) {
    case ojson::value_t::string: return value.get<std::string>();
    case ojson::value_t::null: return "None";
    case ojson::value_t::boolean: return value.get<bool>() ? "True" : "False";
    default: {
      JsonStyle style;
      style.ensure_ascii = false;
      return dumps(value, style);
    }
  }
}

std::string json_text_or_empty(const ojson& value) { return json_truthy(value) ? json_text_form(value) : std::string(); }

// The pointer refers into `settings`, so it must not outlive that object or a change to it.
const ojson* settings_value(const ojson& settings, std::string_view key) {
  if (!settings.is_object()) return nullptr;
  auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

// The fallback covers absence alone: with fallback "x", a stored null gives "" here but "x" from
// settings_text.
std::string settings_stored_text(const ojson& settings, std::string_view key, std::string_view fallback) {
  const ojson* v = settings_value(settings, key);
  return v ? json_text_or_empty(*v) : std::string(fallback);
}

std::string settings_text(const ojson& settings, std::string_view key, std::string_view fallback) {
  const ojson* v = settings_value(settings, key);
  return text::strip(v && json_truthy(*v) ? json_text_form(*v) : std::string(fallback));
}

bool settings_flag(const ojson& settings, std::string_view key, bool when_absent) {
  const ojson* v = settings_value(settings, key);
  return v ? json_truthy(*v) : when_absent;
}

long long json_whole_number(const ojson& value, std::string_view what) {
  switch (value.type()) {
    case ojson::value_t::number_integer: return value.get<int64_t>();
    case ojson::value_t::number_unsigned: {
      const auto u = value.get<uint64_t>();
      // Checked before the cast: 9223372036854775807 passes, one more throws.
      if (u > static_cast<uint64_t>(INT64_MAX)) not_a_whole_number(what, value);
      return static_cast<long long>(u);
    }
    case ojson::value_t::number_float: {
      const double d = value.get<double>();
      // The bound stays just under 2^63, because casting a double outside the target range is
      // undefined. Within it, -2.7 becomes -2.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) not_a_whole_number(what, value);
      return static_cast<long long>(std::trunc(d));
    }
    case ojson::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case ojson::value_t::string:
      if (auto n = text::parse_int(value.get_ref<const std::string&>())) return *n;
      not_a_whole_number(what, value);
    default: not_a_whole_number(what, value);
  }
}

// A stored 0 is not set, so with fallback 4 it yields 4; 0.5 is set and is cut to 0.
long long json_count(const ojson& value, long long fallback, std::string_view what) {
  return json_truthy(value) ? json_whole_number(value, what) : fallback;
}

long long settings_count(const ojson& settings, std::string_view key, long long fallback) {
  const ojson* v = settings_value(settings, key);
  return v ? json_count(*v, fallback, key) : fallback;
}

}  // namespace kestrune
