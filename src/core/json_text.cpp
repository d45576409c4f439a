#include "core/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json_read.h"
#include "core/text.h"

namespace kestrune {

namespace {

// Printable ASCII that stands for itself in every style.
bool plain_byte(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

void escape_code_points(std::string& out, std::string_view s, bool ensure_ascii) {
  for (char32_t c : text::to_u32(s)) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || (ensure_ascii && c >= 0x7F)) {
      if (c >= 0x10000) {
        char32_t v = c - 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      } else {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      }
    } else {
      text::append_utf8(out, c);
    }
  }
}

void escape_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  // Long texts (a reference image's base64 inside a request) are nearly all
  // plain ASCII: such runs are copied whole, the rest is escaped code point by
  // code point. A run of other bytes ends only at an ASCII byte, which no
  // UTF-8 sequence, valid or broken, takes in, so the split changes nothing.
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t end = at;
    while (end < s.size() && plain_byte(static_cast<unsigned char>(s[end]))) ++end;
    out.append(s.data() + at, end - at);
    at = end;
    while (end < s.size() && !plain_byte(static_cast<unsigned char>(s[end]))) ++end;
    if (end > at) escape_code_points(out, s.substr(at, end - at), ensure_ascii);
    at = end;
  }
  out += '"';
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Shortest text that reads back to the same value, as repr() gives it.
  std::string s = ojson(v).dump();
  return s;
}

struct Writer {
  const JsonStyle& st;
  std::string nl;
  std::string item_sep, key_sep;
  std::string out;

  explicit Writer(const JsonStyle& s) : st(s) {
    nl = s.crlf ? "\r\n" : "\n";
    item_sep = s.item_separator.value_or(s.indent >= 0 ? "," : ", ");
    key_sep = s.key_separator.value_or(": ");
  }

  void newline(int level) {
    out += nl;
    out.append(static_cast<size_t>(st.indent * level), ' ');
  }

  void write(const ojson& v, int level) {
    switch (v.type()) {
      case ojson::value_t::object: {
        if (v.empty()) { out += "{}"; return; }
        out += '{';
        std::vector<const std::string*> keys;
        std::vector<const ojson*> vals;
        for (auto it = v.begin(); it != v.end(); ++it) { keys.push_back(&it.key()); vals.push_back(&it.value()); }
        std::vector<size_t> order(keys.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (st.sort_keys)
          std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return text::to_u32(*keys[a]) < text::to_u32(*keys[b]);
          });
        bool first = true;
        for (size_t i : order) {
          if (!first) out += item_sep;
          first = false;
          if (st.indent >= 0) newline(level + 1);
          escape_string(out, *keys[i], st.ensure_ascii);
          out += key_sep;
          write(*vals[i], level + 1);
        }
        if (st.indent >= 0) newline(level);
        out += '}';
        return;
      }
      case ojson::value_t::array: {
        if (v.empty()) { out += "[]"; return; }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out += item_sep;
          first = false;
          if (st.indent >= 0) newline(level + 1);
          write(e, level + 1);
        }
        if (st.indent >= 0) newline(level);
        out += ']';
        return;
      }
      case ojson::value_t::string:
        escape_string(out, v.get_ref<const std::string&>(), st.ensure_ascii);
        return;
      case ojson::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
      case ojson::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
      case ojson::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
      case ojson::value_t::number_float: out += format_float(v.get<double>()); return;
      case ojson::value_t::null:
      case ojson::value_t::discarded:
      default: out += "null"; return;
      case ojson::value_t::binary: out += "null"; return;
    }
  }
};

}  // namespace

std::string dumps(const ojson& value, const JsonStyle& style) {
  Writer w(style);
  w.write(value, 0);
  return std::move(w.out);
}

bool json_nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

namespace {

// String values at least this long (a result's base64 text, a data URL) are
// taken out of the text before the parser runs and put back afterwards with
// one copy each: the parser would otherwise take them in character by
// character. Only plain printable ASCII qualifies (no escapes), so what the
// parser would have checked in them holds without it.
constexpr std::size_t kLiftedLength = 4096;
// What stands in for a lifted string: "\u0001" and its number. A text that
// holds that escape itself is parsed whole.
constexpr std::string_view kLiftedMark = "\\u0001";

struct Span {
  std::size_t begin = 0;  // the string's content, without its quotes
  std::size_t end = 0;
};

// The closing quote of the string that opens at `open`, or npos; `plain` tells
// whether the string holds no backslash.
std::size_t string_end(std::string_view text, std::size_t open, bool& plain) {
  plain = true;
  std::size_t at = open + 1;
  while (at <= text.size()) {
    const void* found = std::memchr(text.data() + at, '"', text.size() - at);
    if (!found) return std::string_view::npos;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (std::memchr(text.data() + at, '\\', quote - at)) plain = false;
    std::size_t backslashes = 0;
    while (quote - backslashes > open + 1 && text[quote - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    at = quote + 1;
  }
  return std::string_view::npos;
}

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F;
  });
}

// Puts the lifted strings back in place of their marks; false when a mark
// did not come back exactly once.
bool restore(ojson& value, std::string_view text, const std::vector<Span>& lifted, std::vector<bool>& used) {
  if (value.is_string()) {
    const std::string& mark = value.get_ref<const std::string&>();
    if (mark.empty() || mark[0] != '\x01') return true;
    std::size_t index = 0;
    const auto [rest, failure] = std::from_chars(mark.data() + 1, mark.data() + mark.size(), index);
    if (failure != std::errc() || rest != mark.data() + mark.size() || index >= lifted.size() || used[index])
      return false;
    used[index] = true;
    value = std::string(text.substr(lifted[index].begin, lifted[index].end - lifted[index].begin));
    return true;
  }
  if (value.is_structured()) {
    for (auto& member : value)
      if (!restore(member, text, lifted, used)) return false;
  }
  return true;
}

std::optional<ojson> parse_whole(std::string_view text) {
  try {
    return read_json(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<ojson> parse_json(std::string_view text) {
  // One pass over the text outside its strings: the nesting, and the long
  // string values worth lifting out.
  std::vector<Span> lifted;
  const bool may_lift = text.size() >= kLiftedLength && text.find(kLiftedMark) == std::string_view::npos;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      bool plain = true;
      const std::size_t end = string_end(text, i, plain);
      if (end == std::string_view::npos) return std::nullopt;  // a string never closed
      if (may_lift && plain && end - i - 1 >= kLiftedLength) {
        // A value, not a member name: no colon follows.
        std::size_t next = end + 1;
        while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r'))
          ++next;
        const std::string_view content = text.substr(i + 1, end - i - 1);
        if ((next >= text.size() || text[next] != ':') && printable_ascii(content)) lifted.push_back({i + 1, end});
      }
      i = end;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_NESTING) return std::nullopt;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  if (lifted.empty()) return parse_whole(text);

  std::size_t lifted_bytes = 0;
  for (const Span& span : lifted) lifted_bytes += span.end - span.begin;
  std::string light;
  light.reserve(text.size() - lifted_bytes + lifted.size() * 16);
  std::size_t from = 0;
  for (std::size_t n = 0; n < lifted.size(); ++n) {
    light.append(text.substr(from, lifted[n].begin - from));
    light.append(kLiftedMark);
    light.append(std::to_string(n));
    from = lifted[n].end;
  }
  light.append(text.substr(from));
  std::optional<ojson> parsed = parse_whole(light);
  if (!parsed) return std::nullopt;
  std::vector<bool> used(lifted.size(), false);
  if (!restore(*parsed, text, lifted, used) || std::find(used.begin(), used.end(), false) != used.end())
    return parse_whole(text);
  return parsed;
}

}  // namespace kestrune
