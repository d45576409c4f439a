#include "core/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"

namespace kestrune {

namespace {

void escape_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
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

std::optional<ojson> parse_json(std::string_view text) {
  if (!json_nesting_within(text)) return std::nullopt;
  try {
    auto v = ojson::parse(text.begin(), text.end(), nullptr, true, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kestrune
