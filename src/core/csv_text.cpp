/*
 * Builds the text from the inside out: document calls record for each row, and record calls field
 * for each value.
 */
#include "core/csv_text.h"

namespace kestrune::csv {

std::string field(std::string_view value) {
  std::string text;
  // The guard goes in before the quoting test, so "=A1,B1" ends up as "'=A1,B1" inside the double
  // quotes. Negative numbers get it too: "-5" becomes "'-5".
  if (!value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@')) text = "'";
  text.append(value);
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string record(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    line += field(fields[i]);
  }
  line += "\r\n";
  return line;
}

std::string document(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::string text = "\xEF\xBB\xBF";
  text += record(header);
  for (const auto& row : rows) text += record(row);
  return text;
}

}  // namespace kestrune::csv
