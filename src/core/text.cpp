/*
 * Treats UTF-8 strings as Unicode text: case mapping, stripping, splitting, replacing and number
 * parsing. Work that needs ICU strings goes through the pair U and S, while code point work goes
 * through utf8_at, which decode_at, to_u32 and the validity test all build on. Functions that
 * decode the whole text give back U+FFFD for invalid bytes, whereas the plain searches, split and
 * join work on bytes and leave them alone. The one piece of shared state is the pattern cache in
 * replace_all_icase, guarded by its own mutex.
 */
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <cmath>
#include <memory>
#include <mutex>
#include <cstdlib>

#include "core/uregex.h"
#include "core/utf8_char.h"

namespace kestrune::text {

namespace {

// ICU counts in 32 bits, hence the cast of the size. Ill-formed bytes turn into U+FFFD here, so a
// round trip through U and S also repairs the text.
icu::UnicodeString U(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}
std::string S(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Pure ASCII text is mapped byte by byte without building an ICU string and keeps its length.
// Other text may change its byte length, so offsets into the input do not carry over to the
// result. The root locale keeps "I" to "i" whatever language the system is set to.
std::string lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(s);
    for (auto& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  auto u = U(s);
  u.toLower(icu::Locale::getRoot());
  return S(u);
}

// Full mapping can lengthen the text: "ß" becomes "SS".
std::string upper(std::string_view s) {
  auto u = U(s);
  u.toUpper(icu::Locale::getRoot());
  return S(u);
}

// Meant for comparing, not for display: "Straße" and "STRASSE" both fold to "strasse".
std::string casefold(std::string_view s) {
  auto u = U(s);
  u.foldCase();
  return S(u);
}

// Compatibility forms are unified, so a full-width "Ａ" becomes "A". If ICU reports a failure the
// input comes back unchanged, so callers get text in either case.
std::string nfkc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  auto out = n->normalize(U(s), status);
  return U_FAILURE(status) ? std::string(s) : S(out);
}

bool is_space(char32_t c) {
  // The white space of str.isspace(): bidirectional class WS, B or S, or category Zs.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
  if (u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR) return true;
  // The category test above catches spaces such as U+3000; control characters such as U+0085 are
  // no Zs and are found only by their direction class.
  auto dir = u_charDirection(static_cast<UChar32>(c));
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

// Writes one to four bytes by the size of the code point: U+4E2D takes the three-byte branch and
// gives E4 B8 AD. The value is not checked, so c has to be a valid Unicode scalar value.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// The code point at s[i] and its length in bytes; 0 for an invalid sequence.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  // A zero length tells callers to stop or to step over the byte themselves; cp is then U+FFFD.
  const Utf8Char c = utf8_at(s, i);
  cp = c.code_point;
  return c.valid ? c.length : 0;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = utf8_at(s, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

// White space removed from the chosen ends. Valid text is cut where it
// stands, decoding only the characters at its ends; text with invalid
// sequences is decoded whole, which also replaces them.
std::string strip_ends(std::string_view s, bool left, bool right) {
  // The scan from the right below relies on well-formed sequences, so invalid text takes this
  // slower way over code points.
  if (!valid_utf8(s)) {
    auto u = to_u32(s);
    size_t b = 0, e = u.size();
    while (left && b < e && is_space(u[b])) ++b;
    while (right && e > b && is_space(u[e - 1])) --e;
    return from_u32(std::u32string_view(u).substr(b, e - b));
  }
  size_t b = 0, e = s.size();
  char32_t cp;
  while (left && b < e) {
    // The text is valid here, so n is at least 1 and the loop advances.
    const size_t n = decode_at(s, b, cp);
    if (!is_space(cp)) break;
    b += n;
  }
  while (right && e > b) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character. With
    // "a" followed by U+3000 (61 E3 80 80), start goes from 3 to 1, the space is recognised and e
    // becomes 1. The bound b keeps the scan out of what the left side has already removed.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    decode_at(s, start, cp);
    if (!is_space(cp)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace

// `at` must be below s.size(), since U8_NEXT reads the first byte without a check. An ill-formed
// sequence yields U+FFFD with valid false, and length then tells how many bytes ICU consumed.
Utf8Char utf8_at(std::string_view s, size_t at) {
  // A sequence is at most four bytes: ICU reads from `at` within them, so
  // texts past 2 GiB need no 32-bit index.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + at;
  const auto n = static_cast<int32_t>(std::min<size_t>(s.size() - at, 4));
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(p, i, n, c);
  if (c < 0) return {U'\uFFFD', static_cast<size_t>(i), false};
  return {static_cast<char32_t>(c), static_cast<size_t>(i), true};
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_at(s, i, cp);
    if (n == 0) {
      out += U'\uFFFD';
      // Only one byte is skipped, whatever length the bad sequence had, so each of its bytes is
      // tried afresh: the cut-off sequence E4 B8 gives two U+FFFD.
      ++i;
    } else {
      out += cp;
      i += n;
    }
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Counts the bytes that start a character. For valid text this equals to_u32(s).size(); stray
// continuation bytes are not counted, though to_u32 would give a U+FFFD for each.
size_t length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string prefix(std::string_view s, size_t n) {
  auto u = to_u32(s);
  // A text short enough is still sanitized, so the result is valid UTF-8 on both paths.
  if (u.size() <= n) return sanitize_utf8(s);
  return from_u32(std::u32string_view(u).substr(0, n));
}

std::string sanitize_utf8(std::string_view s) {
  // Valid text, the common case, is copied without decoding it whole.
  if (valid_utf8(s)) return std::string(s);
  return from_u32(to_u32(s));
}

bool is_valid_utf8(std::string_view s) { return valid_utf8(s); }

bool is_blank(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_at(s, i, cp);
    if (n == 0 || !is_space(cp)) return false;
    i += n;
  }
  return true;
}

std::string lstrip(std::string_view s) { return strip_ends(s, true, false); }
std::string rstrip(std::string_view s) { return strip_ends(s, false, true); }
std::string strip(std::string_view s) { return strip_ends(s, true, true); }

// Both texts are compared as code points, so a multi-byte character in `chars` cannot match part
// of another character. An empty `chars` strips nothing.
std::string strip_chars(std::string_view s, std::string_view chars) {
  auto u = to_u32(s);
  auto set = to_u32(chars);
  size_t b = 0, e = u.size();
  while (b < e && set.find(u[b]) != std::u32string::npos) ++b;
  while (e > b && set.find(u[e - 1]) != std::u32string::npos) --e;
  return from_u32(std::u32string_view(u).substr(b, e - b));
}

bool contains(std::string_view h, std::string_view n) { return h.find(n) != std::string_view::npos; }
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  // The size test must come first: without it the subtraction would wrap around for a suffix
  // longer than the text, and substr would throw.
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty needle is found at every position without advancing, so the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // The search goes on behind the hit, so inserted text is not searched again and hits do not
    // overlap: "aaa" with "aa" to "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string regex_escape(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    // Working on bytes is enough, as the listed characters are ASCII and no byte of a multi-byte
    // character is below 0x80. "a.b" becomes "a\.b".
    if (std::string_view("\\^$.|?*+()[]{}-/#&~ ").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string replace_all_icase(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  // The same few names (a route's) are replaced in every log line: compiling
  // their pattern again for each line was most of a line's wording. One
  // compiled pattern serves every thread, as the process's own patterns do;
  // the cache is never destroyed, since threads still word lines while the
  // process ends.
  struct Cache {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::shared_ptr<const Regex>>> kept;
    // The slot to overwrite next once the cache is full; it stays 0 until then.
    std::size_t next_out = 0;
  };
  constexpr std::size_t kKept = 16;
  static Cache& cache = *new Cache;
  std::shared_ptr<const Regex> re;
  {
    // A name is compiled under the lock, once: the few names of a route.
    std::lock_guard lock(cache.mutex);
    // Names are compared exactly, so two spellings that differ in case take two entries.
    for (const auto& [name, compiled] : cache.kept)
      if (name == from) re = compiled;
    if (!re) {
      re = std::make_shared<const Regex>(regex_escape(from), Regex::icase);
      if (cache.kept.size() < kKept) {
        cache.kept.emplace_back(std::string(from), re);
      } else {
        // The oldest slot is reused in turn: the 17th name replaces slot 0, the 18th slot 1. A
        // thread still using the replaced pattern holds its own shared_ptr, which keeps it alive.
        cache.kept[cache.next_out] = {std::string(from), re};
        cache.next_out = (cache.next_out + 1) % kKept;
      }
    }
  }
  // Runs outside the lock, so long texts do not hold up other threads. `to` is inserted literally;
  // "$1" has no special meaning.
  return re->replace_all(s, to);
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  auto u = to_u32(s);
  size_t i = 0;
  while (i < u.size()) {
    while (i < u.size() && is_space(u[i])) ++i;
    size_t b = i;
    while (i < u.size() && !is_space(u[i])) ++i;
    if (i > b) out.push_back(from_u32(std::u32string_view(u).substr(b, i - b)));
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // As in replace_all, an empty separator would never advance, so the whole text is the only
  // piece.
  if (sep.empty()) { out.emplace_back(s); return out; }
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(sep, pos);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  // The rest is added even when empty, so n separators give n + 1 pieces: "a,,b" gives "a", "" and
  // "b", and the empty text gives one empty piece.
  out.emplace_back(s.substr(pos));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

int digit_value(char32_t c) {
  // The category test refuses characters that only resemble digits, such as "²".
  if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

std::optional<long long> parse_int(std::string_view s) {
  auto u = to_u32(s);
  size_t b = 0, e = u.size();
  while (b < e && is_space(u[b])) ++b;
  while (e > b && is_space(u[e - 1])) --e;
  if (b == e) return std::nullopt;
  bool neg = false;
  if (u[b] == U'+' || u[b] == U'-') { neg = u[b] == U'-'; ++b; }
  if (b == e) return std::nullopt;
  long long v = 0;
  bool prev_digit = false;
  for (size_t i = b; i < e; ++i) {
    if (u[i] == U'_') {
      // Refuses "_1", "1__2" and "1_".
      if (!prev_digit || i + 1 == e) return std::nullopt;
      prev_digit = false;
      continue;
    }
    int d = digit_value(u[i]);
    if (d < 0) return std::nullopt;
    // Tests before multiplying, so v never overflows. With v at 922337203685477580, a next digit 7
    // still passes and gives the largest long long, while 8 is refused.
    if (v > (std::numeric_limits<long long>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
    prev_digit = true;
  }
  if (!prev_digit) return std::nullopt;
  return neg ? -v : v;
}

std::optional<double> parse_float(std::string_view s) {
  auto u = to_u32(s);
  size_t b = 0, e = u.size();
  while (b < e && is_space(u[b])) ++b;
  while (e > b && is_space(u[e - 1])) --e;
  if (b == e) return std::nullopt;
  std::string ascii;
  for (size_t i = b; i < e; ++i) {
    int d = digit_value(u[i]);
    // Digits of any script become ASCII here, as strtod reads no others; any other non-ASCII
    // character makes the text no number.
    if (d >= 0) ascii += static_cast<char>('0' + d);
    else if (u[i] < 0x80) ascii += static_cast<char>(u[i]);
    else return std::nullopt;
  }
  // Underscores only between digits.
  for (size_t i = 0; i < ascii.size(); ++i) {
    if (ascii[i] != '_') continue;
    if (i == 0 || i + 1 == ascii.size() || !isdigit(static_cast<unsigned char>(ascii[i - 1])) ||
        !isdigit(static_cast<unsigned char>(ascii[i + 1])))
      return std::nullopt;
  }
  std::string clean;
  for (char c : ascii) if (c != '_') clean += c;
  std::string low = lower(clean);
  std::string body = low;
  // The sign is taken off only for the checks; strtod gets `clean`, which still has it.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body = body.substr(1);
  if (body == "inf" || body == "infinity" || body == "nan") {
    double v = body == "nan" ? std::nan("") : HUGE_VAL;
    return low[0] == '-' ? -v : v;
  }
  // Only digits, one dot, an exponent: strtod would also take hex and more.
  for (char c : body)
    if (!(isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-'))
      return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.2.3" and "1e" pass the character
  // check but fail here. A number too large, such as "1e400", is returned as infinity.
  if (end != clean.c_str() + clean.size() || clean.empty()) return std::nullopt;
  return v;
}

std::vector<long long> digit_runs(std::string_view s) {
  std::vector<long long> out;
  long long cur = 0;
  bool in = false;
  for (char32_t c : to_u32(s)) {
    int d = digit_value(c);
    if (d >= 0) {
      cur = in ? cur * 10 + d : d;
      in = true;
    } else if (in) {
      out.push_back(cur);
      in = false;
    }
  }
  // A run that reaches the end of the text has no following character to close it.
  if (in) out.push_back(cur);
  return out;
}

}  // namespace kestrune::text
