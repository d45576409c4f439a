/*
 * Splits pasted or imported text into distinct names, each paired with a key for comparison.
 * parse_names takes each line through csv_line_fields, cuts the fields again at the other
 * separators, tidies each token with clean_token and derives its key with normalize_name. The
 * first token to produce a key keeps its place and spelling; later ones with the same key are
 * dropped. Trimming works on views into UTF-32 copies, so positions are whole code points and the
 * copy must outlive the view.
 */
#include "tools/documents/name_list.h"

#include <unordered_set>

#include "core/text.h"
#include "core/text_lines.h"

namespace kestrune::tools::documents {

namespace {

constexpr std::u32string_view QUOTES = U"\"'\u201c\u201d\u2018\u2019";
constexpr std::u32string_view BULLETS = U"\u2022\u25cf\u25aa*";
// The ASCII comma is absent because csv_line_fields has already split on it; one still inside a
// field was quoted and belongs to the name.
constexpr std::u32string_view FIELD_SEPARATORS = U"\t;\uff1b\uff0c|";

std::u32string_view strip_space(std::u32string_view s) {
  while (!s.empty() && text::is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && text::is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Each end is trimmed on its own, so unpaired and nested quotes go too. Space uncovered by this
// stays, since the callers run strip_space before it.
std::u32string_view strip_quotes(std::u32string_view s) {
  while (!s.empty() && QUOTES.find(s.front()) != std::u32string_view::npos) s.remove_prefix(1);
  while (!s.empty() && QUOTES.find(s.back()) != std::u32string_view::npos) s.remove_suffix(1);
  return s;
}

bool separator(char32_t c) { return c == U'\\' || c == U'/'; }

// What a Windows path reading leaves of the value: the drive ("C:") or the
// share ("\\server\share") set aside, then the last component that is neither
// empty nor "."; both separators count.
std::u32string_view windows_last_component(std::u32string_view v) {
  if (v.size() >= 2 && v[1] == U':') {
    v.remove_prefix(2);
  } else if (v.size() >= 3 && separator(v[0]) && separator(v[1]) && !separator(v[2])) {
    // For "\\server\share\a.jpg" the server ends at index 8 and the share at 14, which leaves
    // "\a.jpg". With no share, as in "\\server", nothing is set aside and the result is "server".
    size_t server_end = 2;
    while (server_end < v.size() && !separator(v[server_end])) ++server_end;
    if (server_end < v.size() && !(server_end + 1 < v.size() && separator(v[server_end + 1]))) {
      size_t share_end = server_end + 1;
      while (share_end < v.size() && !separator(v[share_end])) ++share_end;
      v.remove_prefix(share_end);
    }
  }
  std::u32string_view last;
  size_t start = 0;
  // Runs one step past the last character so that the final part is closed too. A trailing
  // separator only adds an empty part, so "a\b\" still gives "b".
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && !separator(v[i])) continue;
    const std::u32string_view part = v.substr(start, i - start);
    if (!part.empty() && part != U".") last = part;
    start = i + 1;
  }
  return last;
}

// The same for a path of this system, where only "/" separates.
std::u32string_view host_last_component(std::u32string_view v) {
  std::u32string_view last;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != U'/') continue;
    const std::u32string_view part = v.substr(start, i - start);
    if (!part.empty() && part != U".") last = part;
    start = i + 1;
  }
  return last;
}

std::u32string_view clean_token(std::u32string_view token) {
  // Only one bullet goes, together with the space behind it. The quotes come off last, so a bullet
  // followed by "A 01" in quotes ends as the bare A 01.
  if (!token.empty() && BULLETS.find(token.front()) != std::u32string_view::npos) {
    token.remove_prefix(1);
    while (!token.empty() && text::is_space(token.front())) token.remove_prefix(1);
  }
  return strip_quotes(strip_space(token));
}

}  // namespace

bool is_image_suffix(std::string_view suffix) {
  const std::string lowered = text::lower(suffix);
  for (std::string_view e : IMAGE_EXTENSIONS)
    if (lowered == e) return true;
  return false;
}

std::string normalize_name(std::string_view value) {
  // NFKC comes first because it can produce the characters looked for below: a full-width slash or
  // full stop becomes the ASCII one and then counts as a separator or a dot.
  const std::u32string all = text::to_u32(text::nfkc(value));
  std::u32string_view v = all;
  while (!v.empty() && v.front() == U'\ufeff') v.remove_prefix(1);
  v = strip_quotes(strip_space(v));
  // One backslash anywhere is enough to read the value as a Windows path. "C:\pics\A01.JPG" gives
  // "A01.JPG" here, then "A01" without its suffix and "a01" as the key.
  v = v.find(U'\\') != std::u32string_view::npos ? windows_last_component(v) : host_last_component(v);
  const size_t dot = v.rfind(U'.');
  // A value that is nothing but a suffix, such as ".jpg", stays whole. Only the last suffix goes,
  // so "a.jpg.png" keeps "a.jpg".
  if (dot != std::u32string_view::npos && dot != 0 && dot + 1 != v.size() &&
      is_image_suffix(text::from_u32(v.substr(dot))))
    v = v.substr(0, dot);
  return text::casefold(text::from_u32(v));
}

std::vector<std::string> csv_line_fields(std::string_view line) {
  std::vector<std::string> fields;
  if (line.empty()) return fields;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      // Inside quotes a comma is text and a doubled quote stands for one, so "b,""c""" is the
      // single field b,"c". Without a closing quote the field takes in the rest of the line.
      for (; i < line.size(); ++i) {
        if (line[i] != '"') {
          field += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
    }
    // Unquoted text, or what follows a closing quote, up to the next comma.
    while (i < line.size() && line[i] != ',') field += line[i++];
    fields.push_back(std::move(field));
    if (i >= line.size()) break;
    ++i;  // the comma; a comma at the end leaves one empty field
  }
  return fields;
}

NameMap parse_names(std::string_view text) {
  if (text::length(text) > MAX_TEXT) throw NameListError("查找文字过多，请拆分");
  NameMap names;
  std::unordered_set<std::string> keys;
  for (const std::string& line : text::splitlines(text)) {
    for (const std::string& field : csv_line_fields(line)) {
      const std::u32string wide = text::to_u32(field);
      size_t start = 0;
      for (size_t i = 0; i <= wide.size(); ++i) {
        if (i < wide.size() && FIELD_SEPARATORS.find(wide[i]) == std::u32string_view::npos) continue;
        const std::string shown = text::from_u32(clean_token(std::u32string_view(wide).substr(start, i - start)));
        start = i + 1;
        std::string key = normalize_name(shown);
        // A token of only quote marks or a lone bullet has an empty key and is passed over. insert
        // copies the key, so it can still be moved into names afterwards.
        if (key.empty() || !keys.insert(key).second) continue;
        names.emplace_back(std::move(key), shown);
      }
    }
  }
  if (names.empty()) throw NameListError("请粘贴文件名或导入文字文档，每行一个名称");
  // Duplicates are gone by now, so repeated names do not count towards the limit.
  if (names.size() > MAX_NAMES) throw NameListError("一次最多查找10000个名称，请拆分");
  return names;
}

}  // namespace kestrune::tools::documents
