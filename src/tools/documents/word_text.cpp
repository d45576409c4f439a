#include "tools/documents/word_text.h"

#include <pugixml.hpp>

#include <vector>

#include "core/xlsx_workbook.h"
#include "tools/documents/package_reader.h"
#include "tools/documents/xml_stream.h"

namespace kestrune::tools::documents {

namespace {

constexpr std::string_view WORD_MAIN = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr unsigned WORD_PARSE = pugi::parse_default | pugi::parse_ws_pcdata;

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class Paragraphs {
 public:
  Paragraphs(std::size_t max_chars, std::string_view too_long) : max_chars_(max_chars), too_long_(too_long) {}

  // One child of the body: its paragraphs, in document order, outer before inner.
  void add(std::string_view element, const XmlPlace& place) {
    if (!doc_.load_buffer(element.data(), element.size(), WORD_PARSE)) throw DocumentError(std::string(DOCUMENT_BROKEN));
    place_ = &place;
    local_namespaces_.clear();
    open_.clear();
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
    pugi::xml_node element;
    std::size_t line;
  };

  static pugi::xml_node first_element(pugi::xml_node n) {
    while (n && n.type() != pugi::node_element) n = n.next_sibling();
    return n;
  }

  std::string_view uri_of(std::string_view prefix) const {
    for (auto it = local_namespaces_.rbegin(); it != local_namespaces_.rend(); ++it)
      if (it->first == prefix) return it->second;
    for (auto it = place_->namespaces->rbegin(); it != place_->namespaces->rend(); ++it)
      if (it->first == prefix) return it->second;
    return {};
  }

  void append(std::string_view s) {
    if (s.empty() || open_.empty()) return;
    count(code_points(s) * open_.size());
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
      const std::size_t colon = qualified.find(':');
      const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
      if (uri_of(prefix) == WORD_MAIN) {
        if (!lines_.empty()) count(1);
        lines_.emplace_back();
        open_.push_back({e, lines_.size() - 1});
      }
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

std::string word_paragraphs(const std::filesystem::path& path, std::size_t max_chars, std::string_view too_long) {
  const Package package(path);
  const zip::Entry* main = package.find("word/document.xml");
  if (!main) throw DocumentError(std::string(DOCUMENT_BROKEN));
  if (main->declared_size > MAX_WORD_PART) throw DocumentError(std::string(WORD_TOO_LARGE));
  Paragraphs paragraphs(max_chars, too_long);
  // document > body > each block: a paragraph, a table, a content control.
  XmlSplitter splitter(2, [&](std::string_view element, const XmlPlace& place) { paragraphs.add(element, place); });
  package.stream(*main, MAX_WORD_PART, WORD_TOO_LARGE, [&](std::string_view piece) { splitter.feed(piece); });
  splitter.finish();
  return paragraphs.text();
}

}  // namespace kestrune::tools::documents
