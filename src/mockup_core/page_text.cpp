#include "mockup_core/page_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/uregex.h"
#include "core/utf8_char.h"

namespace kestrune::mockups::page_text {

bool replace_first(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  std::vector<size_t> hits;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + from.size())) hits.push_back(at);
  if (hits.empty()) return;
  if (to.size() <= from.size()) {
    // Front to back: what is written never passes what is still to be read.
    size_t write = hits.front();
    for (size_t i = 0; i < hits.size(); ++i) {
      if (!to.empty()) std::memcpy(text.data() + write, to.data(), to.size());
      write += to.size();
      const size_t read = hits[i] + from.size();
      const size_t next = i + 1 < hits.size() ? hits[i + 1] : text.size();
      std::memmove(text.data() + write, text.data() + read, next - read);
      write += next - read;
    }
    text.resize(write);
    return;
  }
  // Back to front in a string grown once, so a multi-megabyte page is moved
  // once in place instead of copied whole for every replacement.
  const size_t old_size = text.size();
  text.resize(old_size + hits.size() * (to.size() - from.size()));
  size_t read_end = old_size, write_end = text.size();
  for (size_t i = hits.size(); i-- > 0;) {
    const size_t tail = hits[i] + from.size();
    const size_t length = read_end - tail;
    std::memmove(text.data() + write_end - length, text.data() + tail, length);
    write_end -= length;
    std::memcpy(text.data() + write_end - to.size(), to.data(), to.size());
    write_end -= to.size();
    read_end = hits[i];
  }
}

bool insert_before_first(std::string& text, std::string_view anchor, std::string_view piece) {
  const size_t at = text.find(anchor);
  if (at == std::string::npos) return false;
  text.insert(at, piece);
  return true;
}

bool insert_after_first(std::string& text, std::string_view anchor, std::string_view piece) {
  const size_t at = text.find(anchor);
  if (at == std::string::npos) return false;
  text.insert(at + anchor.size(), piece);
  return true;
}

namespace {

// [begin, end) of the first "open.*?close" at or after `from`. When the first
// `open` has no `close` after it, no later one has either.
bool find_block(std::string_view text, std::string_view open, std::string_view close, size_t from, size_t& begin,
                size_t& end) {
  begin = text.find(open, from);
  if (begin == std::string_view::npos) return false;
  const size_t last = text.find(close, begin + open.size());
  if (last == std::string_view::npos) return false;
  end = last + close.size();
  return true;
}

}  // namespace

bool replace_first_block(std::string& text, std::string_view open, std::string_view close, std::string_view with) {
  size_t begin = 0, end = 0;
  if (!find_block(text, open, close, 0, begin, end)) return false;
  text.replace(begin, end - begin, with);
  return true;
}

bool replace_first_until(std::string& text, std::string_view open, std::string_view ahead, std::string_view with) {
  size_t begin = 0, end = 0;
  if (!find_block(text, open, ahead, 0, begin, end)) return false;
  text.replace(begin, end - ahead.size() - begin, with);
  return true;
}

void remove_blocks(std::string& text, std::string_view open, std::string_view close) {
  size_t begin = 0, end = 0;
  if (!find_block(text, open, close, 0, begin, end)) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  do {
    out.append(text, pos, begin - pos);
    pos = end;
  } while (find_block(text, open, close, pos, begin, end));
  out.append(text, pos);
  text = std::move(out);
}

bool has_external_code(std::string_view page) {
  // ICU, not a hand scanner: case-insensitive matching must also take the
  // characters that fold to ASCII letters (the long s, the Kelvin sign), and
  // ICU keeps its backtracking on the heap.
  static const Regex& external = *new Regex(R"(<script[^>]+src\s*=|<iframe\b)", Regex::icase);
  return external.search(page);
}

void set_theme_attribute(std::string& text, std::string_view theme) {
  static constexpr std::string_view attribute = " data-xw-theme=\"";
  // `[^"]*` stops at the next quote, so only the first attribute can match.
  const size_t old = text.find(attribute);
  if (old != std::string::npos) {
    const size_t quote = text.find('"', old + attribute.size());
    if (quote != std::string::npos) text.erase(old, quote + 1 - old);
  }
  // The first "<html\b": found by a plain search, the word boundary judged by
  // the regular expression on the tag and the one character after it only, so
  // a page of many megabytes is not run through the matcher.
  static const Regex& html_tag = *new Regex(R"(^<html\b)");
  static constexpr std::string_view open = "<html";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    size_t end = at + open.size();
    if (end < text.size()) {
      end += text::utf8_at(text, end).length;
    }
    if (!html_tag.search(std::string_view(text).substr(at, std::min(end, text.size()) - at))) continue;
    text.insert(at + open.size(), theme == "light" ? R"( data-xw-theme="light")" : R"( data-xw-theme="dark")");
    return;
  }
}

}  // namespace kestrune::mockups::page_text
