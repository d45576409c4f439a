#pragma once
// Unicode text helpers over UTF-8 strings, with the semantics of the original
// system's string operations (ICU underneath).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::text {

std::string lower(std::string_view s);     // full Unicode lower-casing, root locale
std::string upper(std::string_view s);
std::string casefold(std::string_view s);  // full case folding
std::string nfkc(std::string_view s);

// Unicode white space (as str.isspace: Zs, tabs, line breaks, U+001C..U+001F, U+0085 ...).
bool is_space(char32_t c);
// White space of the C locale (isspace without its locale lookup): the
// blanks that page sources and JSON-like texts separate their words with.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// Whether the text holds only white space (the empty text included), that
// is whether strip() leaves nothing; an invalid byte counts as a character.
bool is_blank(std::string_view s);
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Strips any of the given characters (UTF-8 text, each code point counts).
std::string strip_chars(std::string_view s, std::string_view chars);

bool contains(std::string_view haystack, std::string_view needle);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// Replaces every occurrence of `from`, compared case-insensitively (Unicode), by `to`.
std::string replace_all_icase(std::string_view s, std::string_view from, std::string_view to);
// Escapes a literal for use inside a regular expression.
std::string regex_escape(std::string_view literal);

// Splits on runs of white space, dropping empty pieces (as str.split()).
std::vector<std::string> split_ws(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Code points of UTF-8 text; invalid bytes become U+FFFD.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);
size_t length(std::string_view s);  // in code points
// First `n` code points.
std::string prefix(std::string_view s, size_t n);
// Replaces invalid UTF-8 sequences by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Whether sanitize_utf8 would leave the text as it is; reads it once and
// allocates nothing.
bool is_valid_utf8(std::string_view s);

// Decimal digit value of any Unicode decimal digit, or -1.
int digit_value(char32_t c);
// int() of a text: optional white space and sign, Unicode decimal digits, single
// underscores between digits; nothing else.
std::optional<long long> parse_int(std::string_view s);
// float() of a text: Unicode digits are read as their values; accepts
// "inf"/"nan" forms like the original.
std::optional<double> parse_float(std::string_view s);
// The runs of decimal digits in a text as numbers ("2026v05.07" -> 2026, 5, 7).
std::vector<long long> digit_runs(std::string_view s);

}  // namespace kestrune::text
