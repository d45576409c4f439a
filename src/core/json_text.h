#pragma once
// JSON text in the exact byte form the system's files and request bodies use:
// the separators, indentation and escaping of the original writer.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json_instances.h"

namespace kestrune {

using ojson = nlohmann::ordered_json;

struct JsonStyle {
  int indent = -1;              // -1: one line
  bool ensure_ascii = true;     // escape every non-ASCII character as \uXXXX
  // Separators; unset means ", " / ": " on one line and "," / ": " when indented.
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
  bool crlf = false;            // line breaks as CR LF (indented output only)
  bool sort_keys = false;
};

std::string dumps(const ojson& value, const JsonStyle& style = {});
// Readable state files: indent 2, non-ASCII kept, CR LF.
inline JsonStyle readable_file_style() {
  JsonStyle s;
  s.indent = 2;
  s.ensure_ascii = false;
  s.crlf = true;
  return s;
}
// Compact one-line form with no blanks (",", ":").
inline JsonStyle compact_style(bool ensure_ascii = false) {
  JsonStyle s;
  s.ensure_ascii = ensure_ascii;
  s.item_separator = ",";
  s.key_separator = ":";
  return s;
}

// Deepest nesting of arrays and objects a JSON text may have. Writing and
// walking a value recurse once per level, so a text nested deeper (a hostile
// or broken peer can send millions of "[") would overflow a thread's stack;
// such a text counts as not JSON. Real replies stay far below this.
inline constexpr int MAX_JSON_NESTING = 512;

// Whether the arrays and objects of a JSON text nest at most `limit` deep.
// Looks only at brackets outside strings; a text that is no JSON may pass.
bool json_nesting_within(std::string_view text, int limit = MAX_JSON_NESTING);

// Parses JSON text; nullopt for anything that is not valid JSON or nests
// deeper than MAX_JSON_NESTING. Never throws.
std::optional<ojson> parse_json(std::string_view text);

}  // namespace kestrune
