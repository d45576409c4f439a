#pragma once
// Reading JSON text into ordered values in time and memory linear in the
// text, however many members an object has: the one reader every reply, file
// and manifest of outside origin goes through.
#include <cstddef>
#include <iosfwd>
#include <string_view>

#include "core/error.h"
#include "core/json_text.h"

namespace kestrune {

// Arrays and objects nested deeper than read_json's limit.
KESTRUNE_ERROR_CLASS(JsonNestingError, Error);

// The values one text may hold, in arrays and objects alike: each costs its
// node (16 bytes) and its share of the array or object's growth, so a reply
// of millions of "0," would otherwise hold hundreds of megabytes. No reply,
// file or manifest comes near it.
inline constexpr std::size_t MAX_JSON_VALUES = 1'000'000;
// More values than MAX_JSON_VALUES: "JSON 内容超过 1000000 个值，无法读取"
KESTRUNE_ERROR_CLASS(JsonTooLarge, Error);

// Reads JSON text as ojson::parse reads it (the same values, members in the
// order of the text, a repeated name in its first place with its last value;
// ojson::parse_error and the other ojson exceptions for text that is no JSON).
// Nesting deeper than `max_depth` throws JsonNestingError, more values than
// MAX_JSON_VALUES JsonTooLarge.
ojson read_json(std::string_view text, int max_depth = MAX_JSON_NESTING);
ojson read_json(std::istream& in, int max_depth = MAX_JSON_NESTING);

}  // namespace kestrune
