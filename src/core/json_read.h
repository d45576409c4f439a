#pragma once
// Reading JSON text into ordered values in time and memory linear in the
// text, however many members an object has: the one reader every reply, file
// and manifest of outside origin goes through.
#include <iosfwd>
#include <string_view>

#include "core/error.h"
#include "core/json_text.h"

namespace kestrune {

// Arrays and objects nested deeper than read_json's limit.
KESTRUNE_ERROR_CLASS(JsonNestingError, Error);

// Reads JSON text as ojson::parse reads it (the same values, members in the
// order of the text, a repeated name in its first place with its last value;
// ojson::parse_error and the other ojson exceptions for text that is no JSON).
// Nesting deeper than `max_depth` throws JsonNestingError.
ojson read_json(std::string_view text, int max_depth = MAX_JSON_NESTING);
ojson read_json(std::istream& in, int max_depth = MAX_JSON_NESTING);

}  // namespace kestrune
