#pragma once
// Reading single values out of a settings object the way every reader of
// settings.json does: a value is "set" unless it is null, false, zero or empty;
// texts are compared after trimming Unicode white space; counts are whole
// numbers that a user may also have stored as text.
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace kestrune {

// The text form of any value: a text as itself, null as "None", booleans as
// "True" / "False", numbers and containers in their JSON form.
std::string json_text_form(const ojson& value);
// The text form, or the empty text for a value that is not set.
std::string json_text_or_empty(const ojson& value);

// The member `key` of an object, or nullptr when it is absent or `settings` is
// not an object.
const ojson* settings_value(const ojson& settings, std::string_view key);

// The member as stored: `fallback` when it is absent, else its text form (the
// empty text when it is not set). Not trimmed.
std::string settings_stored_text(const ojson& settings, std::string_view key, std::string_view fallback = "");
// The member read as text with a default: `fallback` when it is absent or not
// set, else its text form; trimmed either way.
std::string settings_text(const ojson& settings, std::string_view key, std::string_view fallback = "");
// Whether the member is set; `when_absent` when the key is missing.
bool settings_flag(const ojson& settings, std::string_view key, bool when_absent = false);

// A whole number as int() reads one: numbers are cut towards zero, true is 1,
// a text must spell a whole number (Unicode digits, surrounding white space).
// Anything else throws kestrune::Error (Kind::wrong_type) naming the setting `what`.
long long json_whole_number(const ojson& value, std::string_view what);
// A count: `fallback` when the value is not set, else json_whole_number.
long long json_count(const ojson& value, long long fallback, std::string_view what);
// The member read as a count; `fallback` when it is absent or not set.
long long settings_count(const ojson& settings, std::string_view key, long long fallback);

}  // namespace kestrune
