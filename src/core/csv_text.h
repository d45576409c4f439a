#pragma once
// Comma-separated lists for people to open in a spreadsheet: UTF-8 with a
// byte-order mark, CR LF after every record, a field quoted only when it must be.
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::csv {

// One field. It is enclosed in double quotes only when it holds a comma, a
// double quote, a carriage return or a line feed; a double quote inside is
// doubled. A value that begins with "=", "+", "-" or "@" gets a leading "'" so
// that a spreadsheet shows it as text instead of running it as a formula.
std::string field(std::string_view value);

// The fields joined by "," and ended by CR LF.
std::string record(const std::vector<std::string>& fields);

// A whole file: the byte-order mark, the header record, then one record per row.
std::string document(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace kestrune::csv
