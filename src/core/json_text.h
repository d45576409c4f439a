#pragma once
// JSON text in the exact byte form the system's files and request bodies use:
// the separators, indentation and escaping of the original writer.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

// Parses JSON text; nullopt for anything that is not valid JSON. Never throws.
std::optional<ojson> parse_json(std::string_view text);

}  // namespace kestrune
