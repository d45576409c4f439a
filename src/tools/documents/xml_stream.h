#pragma once
// Large XML parts read piece by piece: the scanner takes the part's bytes as
// they inflate, checks its outline (tags nest and match, one root, nothing but
// white space outside it) and hands every element at one depth to the caller
// as its own small document for pugixml, so a sheet of millions of rows is
// never held whole. No DTD is read and no entity is expanded.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::tools::documents {

// Where a handed element stands: its parent's qualified name and the namespace
// declarations of its ancestors, outermost first ("" is the default prefix).
struct XmlPlace {
  std::string_view parent;
  const std::vector<std::pair<std::string, std::string>>* namespaces = nullptr;
};

// The parts of a qualified name: "x:row" gives "x" and "row", "row" gives ""
// and "row".
std::string_view name_prefix(std::string_view qualified);
std::string_view name_local(std::string_view qualified);

// A start or end tag of an element above the handed depth.
struct XmlTag {
  std::string_view text;  // the whole tag: "<row r=\"2\">", "</row>", "<row/>"
  std::size_t depth = 0;
  bool opens = false, closes = false;  // an empty element does both

  // The qualified name: "row", "x:row".
  std::string_view name() const;
  // A start tag as an element of its own, "<row r=\"2\"/>", for a parser.
  std::string as_empty_element() const;
  // The value of the start tag's attribute of exactly this name as written
  // (references not replaced); nullopt when it has none.
  std::optional<std::string_view> attribute(std::string_view name) const;
};

class XmlSplitter {
 public:
  using Handler = std::function<void(std::string_view element, const XmlPlace& place)>;
  using TagHandler = std::function<void(const XmlTag& tag, const XmlPlace& place)>;
  using Wanted = std::function<bool(std::string_view parent)>;

  // `depth` 0 is the root element, 1 its children, and so on.
  XmlSplitter(std::size_t depth, Handler handler);

  // The tags of the elements above the handed depth, in document order; the
  // place of a start tag holds the element's own declarations.
  void on_outer_tags(TagHandler handler) { on_tag_ = std::move(handler); }
  // Only elements whose parent (its qualified name) `wanted` accepts are
  // gathered; the others are passed over without being held. A gathered
  // element above `max_bytes` fails with DocumentTooLarge(too_large) before
  // it is held whole, so no caller builds a document of it.
  void limit(Wanted wanted, std::size_t max_bytes, std::string too_large);
  // Elements to gather whole wherever they stand, besides those at the depth:
  // `gather` sees each start tag above that depth.
  void gather_if(std::function<bool(const XmlTag& tag, const XmlPlace& place)> gather) { gather_ = std::move(gather); }

  // Throws DocumentError(DOCUMENT_BROKEN) as soon as the outline breaks.
  void feed(std::string_view bytes);
  // The end of the part: anything left open is a broken part.
  void finish();

 private:
  struct Frame {
    std::string name;
    std::size_t namespaces_before = 0;  // declarations in effect outside this element
  };
  bool step();  // one token from pos_; false when it is incomplete
  bool inside_element() const { return capture_ != std::string::npos || skipping_; }
  XmlPlace place() const;
  void start_tag(std::size_t begin, std::size_t end);
  void end_tag(std::size_t begin, std::size_t end);
  // The '>' that ends a tag, from `i` on, outside quotes (and, in a DOCTYPE,
  // outside its internal subset); npos when the bytes run out first.
  std::size_t tag_close(std::size_t i, char& quote, bool subset) const;
  void emit(std::size_t begin, std::size_t end);
  void compact();

  std::size_t depth_;
  Handler handler_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;    // how far the current incomplete token was searched
  char quote_ = 0;             // the open quote of an incomplete start tag
  std::size_t capture_ = std::string::npos;  // start of the element being gathered
  std::size_t capture_depth_ = 0;            // open elements inside it
  bool skipping_ = false;                    // the element at hand is not wanted
  TagHandler on_tag_;
  std::function<bool(const XmlTag&, const XmlPlace&)> gather_;
  Wanted wanted_;
  std::size_t max_bytes_ = std::string::npos;
  std::string too_large_;
  std::vector<Frame> frames_;
  std::vector<std::pair<std::string, std::string>> namespaces_;
  bool root_seen_ = false;
  bool finished_ = false;
  bool started_ = false;
};

}  // namespace kestrune::tools::documents
