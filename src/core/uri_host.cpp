/*
 * Narrows one string view step by step, past scheme, slashes and user information, until only the
 * host is left, without port or brackets.
 */
#include "core/uri_host.h"

#include "core/text.h"

namespace kestrune {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the scheme and its ":" at the start of `s`, 0 when there is
// none: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
std::size_t scheme_length(std::string_view s) {
  if (s.empty() || !ascii_alpha(s.front())) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    // "localhost:8080" passes as a scheme of 10 bytes; uri_host then finds no "//" and returns
    // nullopt.
    if (c == ':') return i + 1;
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> uri_host(std::string_view reference) {
  // Owns the characters that the views below point into, so it has to outlive them.
  const std::string trimmed = text::strip(reference);
  std::string_view rest(trimmed);
  rest.remove_prefix(scheme_length(rest));
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    // In "[::1]:80" the "]" is at 4, so 3 characters are taken: "::1". The colons inside never
    // reach the port split.
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return text::lower(host);
}

}  // namespace kestrune
