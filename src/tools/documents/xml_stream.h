#pragma once
// Large XML parts read piece by piece: the scanner takes the part's bytes as
// they inflate, checks its outline (tags nest and match, one root, nothing but
// white space outside it) and hands every element at one depth to the caller
// as its own small document for pugixml, so a sheet of millions of rows is
// never held whole. No DTD is read and no entity is expanded.
#include <cstddef>
#include <functional>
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

class XmlSplitter {
 public:
  using Handler = std::function<void(std::string_view element, const XmlPlace& place)>;

  // `depth` 0 is the root element, 1 its children, and so on.
  XmlSplitter(std::size_t depth, Handler handler);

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
  std::vector<Frame> frames_;
  std::vector<std::pair<std::string, std::string>> namespaces_;
  bool root_seen_ = false;
  bool finished_ = false;
  bool started_ = false;
};

}  // namespace kestrune::tools::documents
