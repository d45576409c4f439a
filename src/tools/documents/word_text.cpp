#include "tools/documents/word_text.h"

#include <pugixml.hpp>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "core/xlsx_workbook.h"
#include "tools/documents/package_reader.h"
#include "tools/documents/xml_stream.h"

namespace kestrune::tools::documents {

namespace {

constexpr std::string_view WORD_MAIN = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr unsigned WORD_PARSE = pugi::parse_default | pugi::parse_ws_pcdata;

// The paragraphs of the body's blocks, from the stream of their tags: only the
// text elements are gathered whole and read as small documents, so a block
// costs what its text does, however many elements it holds.
class Paragraphs {
 public:
  Paragraphs(std::size_t max_chars, std::string_view too_long) : max_chars_(max_chars), too_long_(too_long) {}

  // Whether the element a start tag opens is gathered: a text element of a block.
  static bool gathered(const XmlTag& tag) { return tag.depth >= 2 && name_local(tag.name()) == "t"; }

  // A tag of a block or of an element in one.
  void tag(const XmlTag& tag, const XmlPlace& place) {
    if (tag.depth < 2) return;
    if (tag.opens) {
      const std::string_view name = tag.name();
      const std::string_view local = name_local(name);
      if (local == "p") {
        if (place_uri(*place.namespaces, name_prefix(name)) == WORD_MAIN) open_paragraph({}, tag.depth);
      } else if (local == "tab") {
        append("\t");
      } else if (local == "br" || local == "cr") {
        append("\n");
      }
    }
    if (tag.closes && !open_.empty() && !open_.back().element && open_.back().depth == tag.depth) open_.pop_back();
  }

  // A text element gathered whole: its own text before its first child
  // element, and whatever its children hold, as any element of a block.
  void add(std::string_view element, const XmlPlace& place) {
    if (const auto plain = plain_text(element)) {
      append(*plain);
      return;
    }
    if (!doc_.load_buffer(element.data(), element.size(), WORD_PARSE)) throw DocumentError(std::string(DOCUMENT_BROKEN));
    place_ = &place;
    local_namespaces_.clear();
    pugi::xml_node node = doc_.document_element();
    const pugi::xml_node top = node;
    while (node) {
      enter(node);
      pugi::xml_node next = first_element(node.first_child());
      if (next) {
        node = next;
        continue;
      }
      for (;;) {
        leave(node);
        if (node == top) return;
        next = first_element(node.next_sibling());
        if (next) break;
        node = node.parent();
      }
      node = next;
    }
  }

  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (i) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  struct Open {
    pugi::xml_node element;  // a paragraph inside a gathered element; none for one from the tags
    std::size_t depth;       // the depth of one from the tags
    std::size_t line;
  };

  // The text of `<t ...>text</t>` when it holds no markup, reference or
  // carriage return: as the parser would give it, without building a document.
  static std::optional<std::string_view> plain_text(std::string_view element) {
    char quote = 0;
    std::size_t open_end = std::string_view::npos;
    for (std::size_t i = 1; i < element.size(); ++i) {
      const char c = element[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        open_end = i;
        break;
      }
    }
    if (open_end == std::string_view::npos || element[open_end - 1] == '/') return std::nullopt;
    const std::size_t close = element.rfind("</");
    if (close == std::string_view::npos || close < open_end) return std::nullopt;
    const std::string_view inside = element.substr(open_end + 1, close - open_end - 1);
    if (inside.find_first_of("<&\r") != std::string_view::npos) return std::nullopt;
    return inside;
  }

  static pugi::xml_node first_element(pugi::xml_node n) {
    while (n && n.type() != pugi::node_element) n = n.next_sibling();
    return n;
  }

  static std::string_view place_uri(const std::vector<std::pair<std::string, std::string>>& namespaces,
                                    std::string_view prefix) {
    for (auto it = namespaces.rbegin(); it != namespaces.rend(); ++it)
      if (it->first == prefix) return it->second;
    return {};
  }

  std::string_view uri_of(std::string_view prefix) const {
    for (auto it = local_namespaces_.rbegin(); it != local_namespaces_.rend(); ++it)
      if (it->first == prefix) return it->second;
    return place_uri(*place_->namespaces, prefix);
  }

  void open_paragraph(const pugi::xml_node& element, std::size_t depth) {
    if (!lines_.empty()) count(1);
    lines_.emplace_back();
    open_.push_back({element, depth, lines_.size() - 1});
  }

  void append(std::string_view s) {
    if (s.empty() || open_.empty()) return;
    count(text::length(s) * open_.size());
    for (const Open& o : open_) lines_[o.line] += s;
  }

  void count(std::size_t n) {
    chars_ += n;
    if (chars_ > max_chars_) throw DocumentError(std::string(too_long_));
  }

  void enter(const pugi::xml_node& e) {
    marks_.push_back(local_namespaces_.size());
    for (pugi::xml_attribute a : e.attributes()) {
      const std::string_view name = a.name();
      if (name == "xmlns") local_namespaces_.emplace_back("", a.value());
      else if (name.starts_with("xmlns:")) local_namespaces_.emplace_back(name.substr(6), a.value());
    }
    const std::string_view qualified = e.name();
    const std::string_view local = xlsx::local_name(e.name());
    if (local == "p") {
      if (uri_of(name_prefix(qualified)) == WORD_MAIN) open_paragraph(e, 0);
    } else if (local == "t") {
      // The element's own text before its first child element.
      for (pugi::xml_node c = e.first_child(); c && c.type() != pugi::node_element; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) append(c.value());
    } else if (local == "tab") {
      append("\t");
    } else if (local == "br" || local == "cr") {
      append("\n");
    }
  }

  void leave(const pugi::xml_node& e) {
    if (!open_.empty() && open_.back().element == e) open_.pop_back();
    local_namespaces_.resize(marks_.back());
    marks_.pop_back();
  }

  std::size_t max_chars_;
  std::string_view too_long_;
  pugi::xml_document doc_;
  const XmlPlace* place_ = nullptr;
  std::vector<std::pair<std::string_view, std::string_view>> local_namespaces_;
  std::vector<std::size_t> marks_;
  std::vector<Open> open_;
  std::vector<std::string> lines_;
  std::size_t chars_ = 0;
};

}  // namespace

std::string word_text_too_large(std::string_view file) {
  return fmt::format("“{}”中有一段文字超过 {}MB，请拆分后导入", file, MAX_WORD_TEXT_BYTES >> 20);
}

std::string word_paragraphs(const std::filesystem::path& path, std::size_t max_chars, std::string_view too_long) {
  const Package package(path);
  const zip::Entry* main = package.find("word/document.xml");
  if (!main) throw DocumentError(std::string(DOCUMENT_BROKEN));
  if (main->declared_size > MAX_WORD_PART) throw DocumentError(std::string(WORD_TOO_LARGE));
  Paragraphs paragraphs(max_chars, too_long);
  // document > body > each block (a paragraph, a table, a content control)
  // as the stream of its tags; its text elements gathered whole.
  XmlSplitter splitter(std::string::npos, [&](std::string_view element, const XmlPlace& place) { paragraphs.add(element, place); });
  splitter.on_outer_tags([&](const XmlTag& tag, const XmlPlace& place) { paragraphs.tag(tag, place); });
  splitter.gather_if([](const XmlTag& tag, const XmlPlace&) { return Paragraphs::gathered(tag); });
  splitter.limit(nullptr, MAX_WORD_TEXT_BYTES, word_text_too_large(path.filename().string()));
  package.stream(*main, MAX_WORD_PART, WORD_TOO_LARGE, [&](std::string_view piece) { splitter.feed(piece); });
  splitter.finish();
  return paragraphs.text();
}

}  // namespace kestrune::tools::documents
