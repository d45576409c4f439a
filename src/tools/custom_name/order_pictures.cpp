/*
 * Collects the pictures that belong to the picture column of a workbook's sheets, writes them as
 * files into a folder and returns their paths by sheet name and row. PictureReader first loads the
 * lookup tables that hold for the whole workbook: shared strings, named cell images and the rich
 * value chain. It then streams a sheet twice, once to find the column and the drawings, once to
 * pick pictures from the cells of that column. Drawings, DISPIMG formulas and rich values all end
 * in save(), which shares one write budget, one file counter and one list of parts already
 * written. document_images() drives this and settles which sentence a refusal carries.
 */
#include "tools/custom_name/order_pictures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <pugixml.hpp>
#include <vips/vips8>

#include "core/file_error.h"
#include "core/text.h"
#include "core/uregex.h"
#include "core/xlsx_workbook.h"
#include "imaging/image_bytes.h"
#include "tools/documents/package_reader.h"
#include "tools/documents/xlsx_cells.h"
#include "tools/documents/xml_stream.h"

namespace kestrune::tools::custom_name_batch {

namespace {

namespace fs = std::filesystem;
using documents::DocumentError;
using documents::DocumentTooLarge;

constexpr std::string_view MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Office parts nest a dozen levels; far deeper means a hostile part, and the
// namespace lookups walk up the tree.
constexpr int MAX_XML_DEPTH = 256;

[[noreturn]] void broken() { throw DocumentError(std::string(ORDER_PACKAGE_BROKEN)); }

std::string_view local(const pugi::xml_node& e) { return xlsx::local_name(e.name()); }

// Every node from `root` itself on, depth-first in document order.
template <class Fn>
void walk(const pugi::xml_node& root, Fn&& fn) {
  // Goes down, across and back up with a single cursor and no recursion, so the nesting of a part
  // costs no call stack.
  pugi::xml_node n = root;
  while (n) {
    fn(n);
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != root && !n.next_sibling()) n = n.parent();
    // The climb stops at `root`, so siblings of the starting element are not visited; a root
    // without children ends here after its own call.
    if (!n || n == root) break;
    n = n.next_sibling();
  }
}

template <class Fn>
void each_element(const pugi::xml_node& root, Fn&& fn) {
  walk(root, [&](const pugi::xml_node& n) {
    if (n.type() == pugi::node_element) fn(n);
  });
}

void append_text(const pugi::xml_node& root, std::string& out) {
  walk(root, [&](const pugi::xml_node& n) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
  });
}

// Joins the text at all depths, so a string split into formatted runs comes back whole: runs "ab"
// and "c" give "abc". For a cell this takes in formula text as well as the value.
std::string all_text(const pugi::xml_node& e) {
  std::string out;
  append_text(e, out);
  return out;
}

// The text before the element's first child element.
std::string leading_text(const pugi::xml_node& e) {
  std::string out;
  for (pugi::xml_node n = e.first_child(); n && n.type() != pugi::node_element; n = n.next_sibling())
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
  return out;
}

// A null or unparsable value refuses the document. Callers with an optional attribute therefore
// have to test for it before they come here.
long long integer(const char* value) {
  if (!value) broken();
  const auto v = text::parse_int(value);
  if (!v) broken();
  return *v;
}

// A parsed part with its namespace declarations by element, so that a
// qualified lookup costs a walk up at most MAX_XML_DEPTH elements.
struct XmlPart {
  using Namespaces = std::vector<std::pair<std::string, std::string>>;
  pugi::xml_document doc;
  // The key is the node's address inside `doc`, so entries hold only while this document lives and
  // keeps its nodes. Elements that declare nothing have no entry.
  std::unordered_map<const void*, Namespaces> bindings;
  Namespaces outer;  // declared outside the piece of a part this document holds, outermost first

  pugi::xml_node root() const { return doc.document_element(); }

  // The nearest declaration wins: first the element and its ancestors, then `outer` from its end,
  // since that list runs from the outermost inwards. An empty prefix finds the default namespace.
  // An unbound prefix gives an empty view, which matches neither namespace constant.
  std::string_view namespace_of(pugi::xml_node e, std::string_view prefix) const {
    for (; e && e.type() == pugi::node_element; e = e.parent()) {
      const auto it = bindings.find(e.internal_object());
      if (it == bindings.end()) continue;
      for (const auto& [p, uri] : it->second)
        if (p == prefix) return uri;
    }
    for (auto it = outer.rbegin(); it != outer.rend(); ++it)
      if (it->first == prefix) return it->second;
    return {};
  }
  // An element of the main namespace with this local name.
  bool is_main(const pugi::xml_node& e, std::string_view name) const {
    return local(e) == name && namespace_of(e, documents::name_prefix(e.name())) == MAIN_NS;
  }
  // The attribute of the relationships namespace with this local name.
  const char* rel_attribute(const pugi::xml_node& e, std::string_view name) const {
    // The prefix itself is free, as its binding decides: "r:embed" and "x:embed" both match
    // "embed" if their prefix is bound to REL_NS. Attributes without a prefix are passed over,
    // because in XML they belong to no namespace. The returned pointer lives as long as the
    // document.
    for (const pugi::xml_attribute& a : e.attributes()) {
      const std::string_view q = a.name();
      const std::string_view p = documents::name_prefix(q);
      if (p.empty() || p == "xmlns" || q.substr(p.size() + 1) != name) continue;
      if (namespace_of(e, p) == REL_NS) return a.value();
    }
    return nullptr;
  }
};

using Relationships = std::unordered_map<std::string, std::string>;

// posixpath.normpath of a relative path.
std::string normalise(std::string_view path) {
  // Works on path segments: "xl/worksheets/../media/a.png" becomes "xl/media/a.png". The segments
  // are views into `path`, which has to outlive the joining below.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      // A ".." with nothing before it to cancel is kept, so "a/../../b" becomes "../b" and does
      // not turn into "b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else
        parts.push_back(seg);
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out.empty() ? "." : out;
}

// Holds the state of one pass over one document. run() is meant for a single call, as it hands its
// result map away at the end; until then the map lists the files finished so far, which is what
// remove_saved() relies on.
class PictureReader {
 public:
  PictureReader(const fs::path& document, const fs::path& destination)
      : file_name_(document.filename().string()), package_(document), destination_(destination), regex_(R"re(DISPIMG\(\s*"([^"]+)")re", Regex::icase) {
    std::error_code size_error;
    const auto size = fs::file_size(document, size_error);
    // The write budget grows with the document's own size. If that size cannot be read, the fixed
    // allowance stands alone.
    may_write_ = MAX_PICTURES_WRITTEN + (size_error ? 0 : size);
    std::error_code ec;
    // The entries already in the folder set the first file number: with 3 entries present, the
    // first picture, if it stands in row 7, is named "3_7" plus its extension.
    for (fs::directory_iterator it(destination_, ec), end; !ec && it != end; it.increment(ec)) ++entries_;
    if (ec) throw_file_error("无法读取文件夹 " + destination_.string(), ec);
  }

  PictureMap run() {
    // The tables have to be complete before the first read_sheet(), which looks up string indexes,
    // image names and rich values in them while it streams.
    read_strings();
    const std::string book_xml = member_text("xl/workbook.xml");
    // A workbook without a relationships part is read as one with an empty list, whereas a missing
    // xl/workbook.xml refuses the document.
    const std::string book_rels = package_.find("xl/_rels/workbook.xml.rels")
                                      ? member_text("xl/_rels/workbook.xml.rels")
                                      : std::string("<Relationships/>");
    documents::check_xml_items(book_xml, file_name_);
    documents::check_xml_items(book_rels, file_name_);
    const xlsx::WorkbookSheets sheets = xlsx::workbook_sheets("xl/workbook.xml", book_xml, book_rels);
    read_wps();
    read_rich_relations();
    read_rich_values();
    read_metadata();
    for (const xlsx::SheetEntry& sheet : sheets.sheets) read_sheet(sheet.name, sheet.part);
    return std::move(output_);
  }

 private:
  // The part is required here. Readers of optional parts ask package_.find() first and return
  // early.
  std::string member_text(const std::string& name) const {
    const zip::Entry* entry = package_.find(name);
    if (!entry) broken();
    return package_.read(*entry, MAX_PICTURE_XML_PART, ORDER_PACKAGE_BROKEN);
  }

  std::unique_ptr<XmlPart> xml(const std::string& name) const {
    const std::string data = member_text(name);
    // Runs on the raw text before the tree is built, so a part it refuses is not parsed.
    documents::check_xml_items(data, file_name_);
    return parse(data, {});
  }

  // A part, or a piece of one within the namespaces `outer` declares.
  static std::unique_ptr<XmlPart> parse(std::string_view data, XmlPart::Namespaces outer) {
    auto part = std::make_unique<XmlPart>();
    part->outer = std::move(outer);
    // pugixml drops text nodes that are pure white space by default; parse_ws_pcdata keeps them,
    // so a run holding a single space still counts in all_text(). The buffer is copied, so `data`
    // may go away after the call.
    if (!part->doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata)) broken();
    const pugi::xml_node root = part->root();
    if (!root) broken();
    // Depth check and namespace declarations in one walk.
    pugi::xml_node n = root;
    // The root stands at 0 and a step down adds one, text nodes included. A node 256 levels below
    // the root still passes; one at 257 refuses the part.
    int depth = 0;
    while (n) {
      if (n.type() == pugi::node_element) {
        for (const pugi::xml_attribute& a : n.attributes()) {
          const std::string_view q = a.name();
          // The default namespace is stored under the empty prefix, the same key that
          // namespace_of() gets for a name without a prefix; "xmlns:r" is stored under "r".
          if (q == "xmlns")
            part->bindings[n.internal_object()].emplace_back("", a.value());
          else if (q.starts_with("xmlns:"))
            part->bindings[n.internal_object()].emplace_back(std::string(q.substr(6)), a.value());
        }
      }
      if (n.first_child()) {
        if (++depth > MAX_XML_DEPTH) broken();
        n = n.first_child();
        continue;
      }
      // Climbing gives back the levels taken on the way down. Without the decrement, a wide but
      // shallow part would reach the depth limit.
      while (n && n != root && !n.next_sibling()) {
        n = n.parent();
        --depth;
      }
      if (!n || n == root) break;
      n = n.next_sibling();
    }
    return part;
  }

  using CellFn = std::function<void(const XmlPart&, const pugi::xml_node&)>;

  // The cells of a sheet (each `c` of the main namespace in a row of its
  // sheetData), in document order, and its drawing elements. The part is
  // streamed and each row read as a small document of its own, in batches of
  // at most about a megabyte; a row of more than MAX_ROW_CELLS cells, or a
  // cell above MAX_CELL_BYTES, refuses the document.
  void each_cell(const std::string& name, const CellFn& on_cell, const CellFn& on_drawing) const {
    const zip::Entry* entry = package_.find(name);
    if (!entry) broken();
    std::string batch;
    // The declarations in force at the row's opening tag. The batch is wrapped in a bare <x>, so
    // without them the prefixes of its cells would have no binding.
    XmlPart::Namespaces row_namespaces;
    bool in_row = false;
    std::size_t row_cells = 0;
    long long row_number = 0;
    const auto read_batch = [&] {
      if (batch.empty()) return;
      const auto part = parse("<x>" + batch + "</x>", row_namespaces);
      batch.clear();
      for (const pugi::xml_node& c : part->root().children()) {
        if (c.type() != pugi::node_element || !part->is_main(c, "c")) continue;
        // The count runs on across the batches of one row and starts again at the next row tag, so
        // splitting a long row does not get round the limit.
        if (++row_cells > documents::MAX_ROW_CELLS)
          throw DocumentTooLarge(documents::row_too_long(file_name_, static_cast<std::uint32_t>(row_number)));
        on_cell(*part, c);
      }
    };
    // Depth counts from the sheet's root at 0: sheetData is 1, row is 2 and a cell is 3, the level
    // cut out here. Once the batch is full it is read in the middle of the row, which keeps memory
    // bounded for long rows.
    documents::XmlSplitter splitter(3, [&](std::string_view element, const documents::XmlPlace&) {
      batch += element;
      if (batch.size() >= documents::ROW_BATCH_BYTES) read_batch();
    });
    splitter.limit([&](std::string_view) { return in_row; }, documents::MAX_CELL_BYTES,
                   documents::item_too_large(file_name_));
    splitter.on_outer_tags([&](const documents::XmlTag& tag, const documents::XmlPlace& place) {
      const std::string_view local_tag = documents::name_local(tag.name());
      // The drawing tag stands beside sheetData, at depth 1. It is parsed alone as an empty
      // element, with the namespaces in force there, so its relationship id can be resolved by
      // binding. The second pass over a sheet gives no on_drawing and skips this.
      if (tag.depth == 1 && tag.opens && on_drawing && local_tag == "drawing") {
        const auto part = parse(tag.as_empty_element(), *place.namespaces);
        if (part->is_main(part->root(), "drawing")) on_drawing(*part, part->root());
      }
      if (tag.depth != 2 || local_tag != "row" ||
          documents::name_local(place.parent) != "sheetData")
        return;
      // Opening and closing are tested separately, so a tag that does both, as an empty row can,
      // runs both branches.
      if (tag.opens) {
        in_row = true;
        row_namespaces = *place.namespaces;
        row_cells = 0;
        const auto written = tag.attribute("r");
        const auto number = written ? text::parse_int(*written) : std::nullopt;
        // A row without a usable number follows the one before: after row 7 it counts as 8. The
        // number serves the row_too_long() message; save() gets its row from the cell reference.
        row_number = number ? *number : row_number + 1;
      }
      if (tag.closes) {
        // The rest of the row has to be read now, before the next row replaces `row_namespaces`
        // and resets the cell count.
        read_batch();
        in_row = false;
      }
    });
    // The callbacks run inside the stream, so what they throw comes through here as well.
    // DocumentTooLarge is caught first and keeps its own sentence; another DocumentError becomes
    // the general one for a broken package.
    try {
      package_.stream(*entry, MAX_PICTURE_XML_PART, ORDER_PACKAGE_BROKEN,
                      [&](std::string_view piece) { splitter.feed(piece); });
      splitter.finish();
    } catch (const DocumentTooLarge&) {
      throw;
    } catch (const DocumentError&) {
      broken();
    }
  }

  // Maps relationship ids to part names in the package. For "xl/worksheets/sheet1.xml", the target
  // "../drawings/drawing1.xml" gives "xl/drawings/drawing1.xml". A part without a relationships
  // file gives an empty map, and of two equal ids the later one holds.
  Relationships rels(const std::string& part) const {
    Relationships out;
    const std::string name = xlsx::relationships_part(part);
    if (!package_.find(name)) return out;
    const auto doc = xml(name);
    const std::size_t slash = part.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
    for (const pugi::xml_node& r : doc->root().children()) {
      if (r.type() != pugi::node_element) continue;
      // An external target names nothing inside the package, so its id stays unknown and lookups
      // of it find no picture.
      if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
      const pugi::xml_attribute id = r.attribute("Id"), target = r.attribute("Target");
      if (!id || !target) broken();
      std::string_view t = target.value();
      std::string resolved;
      // A leading slash means the path starts at the package root, so the part's own folder is not
      // put in front.
      if (t.starts_with('/')) {
        while (t.starts_with('/')) t.remove_prefix(1);
        resolved = t;
      } else {
        resolved = normalise(folder + std::string(t));
      }
      out[id.value()] = std::move(resolved);
    }
    return out;
  }

  // Streamed, in batches of small documents.
  void read_strings() {
    // The order of the items is their index, by which cells with t="s" refer to them. A missing
    // part leaves the table empty, and any such cell then refuses the document in read_sheet().
    const zip::Entry* entry = package_.find("xl/sharedStrings.xml");
    if (!entry) return;
    documents::ElementBatch items([&](const pugi::xml_node& si) { strings_.add(all_text(si)); });
    documents::XmlSplitter splitter(1, [&](std::string_view element, const documents::XmlPlace&) { items.add(element); });
    splitter.limit(nullptr, documents::MAX_CELL_BYTES, documents::item_too_large(file_name_));
    package_.stream(*entry, MAX_PICTURE_XML_PART, ORDER_PACKAGE_BROKEN, [&](std::string_view piece) { splitter.feed(piece); });
    splitter.finish();
    // The last batch is still waiting after the splitter is done; without this flush the final
    // strings would be absent and their indexes out of range.
    items.flush();
  }

  // Fills the table that DISPIMG formulas look up: image name to picture part. Within an image the
  // first cNvPr and the first embedded blip count, and both are needed. If two images share a
  // name, the later one replaces the earlier.
  void read_wps() {
    if (!package_.find("xl/cellimages.xml")) return;
    const Relationships map = rels("xl/cellimages.xml");
    const auto doc = xml("xl/cellimages.xml");
    for (const pugi::xml_node& image : doc->root().children()) {
      if (image.type() != pugi::node_element) continue;
      std::optional<std::string> name;
      const char* embed = nullptr;
      each_element(image, [&](const pugi::xml_node& e) {
        if (!name && local(e) == "cNvPr") name = e.attribute("name").value();
        if (!embed && local(e) == "blip") embed = doc->rel_attribute(e, "embed");
      });
      if (!name || !embed) continue;
      if (const auto it = map.find(embed); it != map.end()) wps_[*name] = it->second;
    }
  }

  void read_rich_relations() {
    const std::string part = "xl/richData/richValueRel.xml";
    if (!package_.find(part)) return;
    const Relationships map = rels(part);
    const auto doc = xml(part);
    for (const pugi::xml_node& rel : doc->root().children()) {
      if (rel.type() != pugi::node_element) continue;
      const char* id = doc->rel_attribute(rel, "id");
      const auto it = id ? map.find(id) : map.end();
      // An unresolved relation still takes its place as an empty string, because rich values refer
      // to this list by position.
      rich_.push_back(it == map.end() ? std::string() : it->second);
    }
  }

  void read_rich_values() {
    if (!package_.find("xl/richData/rdrichvalue.xml")) return;
    const auto doc = xml("xl/richData/rdrichvalue.xml");
    for (const pugi::xml_node& value : doc->root().children()) {
      if (value.type() != pugi::node_element) continue;
      // Only the first `v` of a value is looked at, as the position in rich_. A value without a
      // plain number there stays -1 but keeps its slot, since metadata refers to values by
      // position too.
      long long entry = -1;
      for (const pugi::xml_node& v : value.children()) {
        if (v.type() != pugi::node_element || local(v) != "v") continue;
        const std::string digits = leading_text(v);
        // Any 18 digits fit a long long; longer ones would make std::stoll throw or come close to
        // it. They become LLONG_MAX, which fails the range check in read_sheet() and so yields no
        // picture.
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
          entry = digits.size() > 18 ? LLONG_MAX : std::stoll(digits);
        break;
      }
      rich_values_.push_back(entry);
    }
  }

  // Joins two lists into one. futureMetadata gives rich value indexes by block, and valueMetadata
  // blocks point into that list. If its second block holds i="3" and the first valueMetadata
  // record says v="1", metadata_[0] becomes 3.
  void read_metadata() {
    if (!package_.find("xl/metadata.xml")) return;
    const auto doc = xml("xl/metadata.xml");
    std::vector<long long> future;
    each_element(doc->root(), [&](const pugi::xml_node& e) {
      if (local(e) != "futureMetadata" || std::string_view(e.attribute("name").value()) != "XLRICHVALUE") return;
      // Should several such lists occur, the last one counts, because the earlier entries are
      // thrown away here.
      future.clear();
      for (const pugi::xml_node& block : e.children()) {
        if (block.type() != pugi::node_element) continue;
        std::optional<long long> i;
        each_element(block, [&](const pugi::xml_node& b) {
          // A block without an rvb element is recorded as -1, but an rvb without its index refuses
          // the document.
          if (!i && local(b) == "rvb") i = integer(b.attribute("i") ? b.attribute("i").value() : nullptr);
        });
        future.push_back(i.value_or(-1));
      }
    });
    // Has to follow the walk above, which fills `future`. Only the first valueMetadata element is
    // read, and a record whose index is missing or out of range becomes -1.
    for (const pugi::xml_node& child : doc->root().children()) {
      if (child.type() != pugi::node_element || local(child) != "valueMetadata") continue;
      for (const pugi::xml_node& block : child.children()) {
        if (block.type() != pugi::node_element) continue;
        pugi::xml_node record = block.first_child();
        while (record && record.type() != pugi::node_element) record = record.next_sibling();
        const long long index = record && record.attribute("v") ? integer(record.attribute("v").value()) : -1;
        metadata_.push_back(index >= 0 && index < static_cast<long long>(future.size()) ? future[index] : -1);
      }
      break;
    }
  }

  // Two passes are needed because the picture column is settled only when the whole sheet has been
  // seen; the second pass then knows which cells to take.
  void read_sheet(const std::string& title, const std::string& part) {
    const Relationships sheet_rels = rels(part);
    std::optional<std::string> column;
    std::vector<std::string> drawings;
    each_cell(
        part,
        [&](const XmlPart& sheet, const pugi::xml_node& c) {
          std::string value = all_text(c);
          if (std::string_view(c.attribute("t").value()) == "s") {
            for (const pugi::xml_node& v : c.children())
              if (v.type() == pugi::node_element && sheet.is_main(v, "v")) {
                const long long index = integer(leading_text(v).c_str());
                // A string index outside the table refuses the document, where an unknown image
                // name or relationship id is just passed over.
                if (index < 0 || index >= static_cast<long long>(strings_.size())) broken();
                value = strings_.at(static_cast<std::size_t>(index));
                break;
              }
          }
          // White space is removed inside the text too, so a heading broken over lines or spaced
          // as "商品 图" still matches.
          const std::string bare = text::join(text::split_ws(value), "");
          // A later match overwrites an earlier one, so the last matching cell in document order
          // names the column, in whatever row it stands.
          if (bare == "商品图" || bare == "产品图" || bare == "主图") column = letters(reference(c));
        },
        [&](const XmlPart& tag, const pugi::xml_node& drawing) {
          const char* id = tag.rel_attribute(drawing, "id");
          const auto found = id ? sheet_rels.find(id) : sheet_rels.end();
          if (found != sheet_rels.end()) drawings.push_back(found->second);
        });
    // Each sheet of the workbook has to have the column; one without it ends the whole run.
    if (!column) throw Error(std::string(PICTURE_COLUMN_MISSING));
    long long ci = 0;
    // Column letters as a 1-based number in base 26: "C" is 3 and "AB" is 1 * 26 + 2 = 28. The cap
    // keeps the next multiplication by 26 within long long for absurdly long references.
    for (const char ch : *column) ci = std::min<long long>(ci * 26 + (ch - 64), LLONG_MAX / 32);

    // Drawings are saved before the cells are read again, so in a row's list their files come
    // before those from formulas and rich values.
    for (const std::string& drawing : drawings) read_drawing(title, drawing, ci);

    each_cell(
        part,
        [&](const XmlPart& sheet, const pugi::xml_node& c) {
          const std::string_view r = reference(c);
          if (letters(r) != *column) return;
          // For "B12" the digits start at 1 and give row 12. When they run to the end, `last` is
          // npos and substr() cuts at the end of the reference.
          const std::size_t first = r.find_first_of("0123456789");
          if (first == std::string_view::npos) broken();
          const std::size_t last = r.find_first_not_of("0123456789", first);
          const long long row = integer(std::string(r.substr(first, last - first)).c_str());
          for (const pugi::xml_node& f : c.children()) {
            if (f.type() != pugi::node_element || !sheet.is_main(f, "f")) continue;
            // The quoted first argument is the image name: DISPIMG("ID_1",1) looks up "ID_1". Just
            // the cell's first formula is tried.
            if (const auto m = regex_.find(leading_text(f)))
              if (const auto it = wps_.find(m->str(1)); it != wps_.end()) save(title, row, it->second);
            break;
          }
          const std::string_view vm = c.attribute("vm").value();
          if (!vm.empty()) {
            const long long vm_number = integer(vm.data());
            // `vm` counts from 1 and the lists from 0. vm="2" reads metadata_[1]; if that is 3,
            // rich_values_[3] gives the position in rich_, which names the part. A -1 or an index
            // out of range at any step ends the chain without a picture. LLONG_MIN is set apart
            // because subtracting 1 would overflow.
            const long long mi = vm_number == LLONG_MIN ? -1 : vm_number - 1;
            const long long rv = mi >= 0 && mi < static_cast<long long>(metadata_.size()) ? metadata_[mi] : -1;
            const long long ri = rv >= 0 && rv < static_cast<long long>(rich_values_.size()) ? rich_values_[rv] : -1;
            if (ri >= 0 && ri < static_cast<long long>(rich_.size()) && !rich_[ri].empty()) save(title, row, rich_[ri]);
          }
        },
        nullptr);
  }

  void read_drawing(const std::string& title, const std::string& part, long long ci) {
    const auto drawing = xml(part);
    const Relationships map = rels(part);
    for (const pugi::xml_node& anchor : drawing->root().children()) {
      if (anchor.type() != pugi::node_element) continue;
      pugi::xml_node from;
      for (const pugi::xml_node& child : anchor.children())
        if (child.type() == pugi::node_element && local(child) == "from") {
          from = child;
          break;
        }
      // An anchor with no starting cell belongs to no row or column and is passed over.
      if (!from) continue;
      std::optional<long long> row, col;
      for (const pugi::xml_node& child : from.children()) {
        if (child.type() != pugi::node_element) continue;
        if (local(child) == "row") row = integer(leading_text(child).c_str());
        if (local(child) == "col") col = integer(leading_text(child).c_str());
      }
      // Anchors count columns from 0 and `ci` from 1, so column C (3) matches col 2. This test
      // comes before the row is checked, so a missing row matters only in the picture column.
      if (!col || *col != ci - 1) continue;
      // LLONG_MAX is refused because the row is raised by one below, from the anchor's 0-based
      // count to the sheet's: row 4 is saved as 5.
      if (!row || *row == LLONG_MAX) broken();
      // All blips under the anchor are taken, so grouped pictures each give a file for the same
      // row.
      each_element(anchor, [&](const pugi::xml_node& e) {
        if (local(e) != "blip") return;
        const char* embed = drawing->rel_attribute(e, "embed");
        if (!embed) return;
        if (const auto it = map.find(embed); it != map.end()) save(title, *row + 1, it->second);
      });
    }
  }

  // The view points into the parsed batch and must not be kept beyond the cell callback.
  static std::string_view reference(const pugi::xml_node& c) {
    const pugi::xml_attribute r = c.attribute("r");
    if (!r) broken();
    return r.value();
  }
  // Stops at the first character that is not an upper-case ASCII letter: "AB12" gives "AB", and
  // "$B$1" gives an empty string.
  static std::string letters(std::string_view r) {
    std::size_t n = 0;
    while (n < r.size() && r[n] >= 'A' && r[n] <= 'Z') ++n;
    return std::string(r.substr(0, n));
  }

  // The picture's extension as the archive stores it, kept only when it is a
  // plain one ('.' and 1 to 5 ASCII letters or digits): it becomes part of a
  // file name of ours.
  static std::string extension(std::string_view part) {
    const std::size_t slash = part.rfind('/');
    std::string_view name = slash == std::string_view::npos ? part : part.substr(slash + 1);
    // Leading dots do not start an extension, so ".png" has none, while "a.tar.gz" has ".gz".
    std::size_t lead = 0;
    while (lead < name.size() && name[lead] == '.') ++lead;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < lead) return {};
    const std::string_view ext = name.substr(dot);
    if (ext.size() < 2 || ext.size() > 6) return {};
    for (const char ch : ext.substr(1))
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return {};
    return std::string(ext);
  }

  void check_picture(const std::string& bytes) const {
    // The leading bytes decide, not the part's name, and an unknown format is refused before
    // libvips sees the data.
    const imaging::ImageFormat format = imaging::sniff_image_format(std::string_view(bytes).substr(0, 64));
    if (format == imaging::ImageFormat::unknown) throw Error(std::string(PICTURE_UNREADABLE));
    imaging::ensure_image_library();
    // Wide integers, so that the product of two int dimensions below cannot overflow before it is
    // compared.
    long long width = 0, height = 0;
    try {
      // Only the header is read: libvips decodes nothing until pixels are asked for.
      const vips::VImage image = vips::VImage::new_from_buffer(
          bytes.data(), bytes.size(), "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
      width = image.width();
      height = image.height();
    } catch (const vips::VError&) {
      // libvips collects messages in a buffer of its own; clearing it keeps this failure out of
      // later errors.
      vips_error_clear();
      throw Error(std::string(PICTURE_UNREADABLE));
    }
    if (width * height > MAX_PICTURE_PIXELS) throw Error(std::string(PICTURE_TOO_LARGE));
  }

  void save(const std::string& sheet, long long row, const std::string& part) {
    const zip::Entry* entry = package_.find(part);
    // A part that is absent or declares too large a size is skipped without an error: no file, no
    // map entry and no file number used.
    if (!entry || entry->declared_size > MAX_PICTURE_PART) return;
    // Counted per file written, not per part, so one picture in 100 rows is charged 100 times. The
    // check comes before the write that would pass the budget.
    written_ += entry->declared_size;
    if (written_ > may_write_) throw PicturesTooLarge(pictures_too_large(file_name_));
    const std::string name = std::to_string(entries_) + "_" + std::to_string(row) + extension(part);
    const fs::path path = destination_ / name;
    if (path.parent_path() != destination_ || path.filename() != name) broken();
    // A picture that stands in several rows is read and checked once; the
    // later rows get copies of its first file.
    if (const auto first = saved_.find(part); first != saved_.end()) {
      std::error_code ec;
      // With copy_options::none an existing target is an error, matching write_new(). file_exists
      // stands in when the copy reports failure without a code.
      if (!fs::copy_file(first->second, path, fs::copy_options::none, ec))
        throw_file_error("无法保存文档图片 " + path.filename().string(), ec ? ec : std::make_error_code(std::errc::file_exists));
    } else {
      const std::string bytes = package_.read(*entry, MAX_PICTURE_PART, ORDER_PACKAGE_BROKEN, documents::Package::Counted::picture);
      check_picture(bytes);
      write_new(path, bytes);
      // Entered after the check and the write have succeeded, so a copy source is always a
      // complete file.
      saved_.emplace(part, path);
    }
    // Number and map entry change only once the file stands, so remove_saved() sees finished
    // files; write_new() removes its own partial one.
    ++entries_;
    output_[{sheet, row}].push_back(path);
  }

 public:
  // The files saved so far, for a refusal that takes back what it wrote.
  void remove_saved() const {
    // Failures to delete are dropped, so the refusal that led here still reaches the caller.
    std::error_code ignored;
    for (const auto& [key, files] : output_)
      for (const fs::path& file : files) fs::remove(file, ignored);
  }

 private:

  // Never over an existing file: the folder's count names the file, so a
  // name already taken means someone else writes there too.
  static void write_new(const fs::path& path, const std::string& bytes) {
    // O_EXCL makes the existence test and the creation one step, so no other process can slip a
    // file in between.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw_file_error("无法保存文档图片 " + path.filename().string(), errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write() may take fewer bytes than offered; the loop goes on from `done`, and a call
      // interrupted by a signal is simply repeated.
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is kept first, since close() and unlink() may overwrite it.
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw_file_error("无法保存文档图片 " + path.filename().string(), err);
      }
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so the file is removed in that case
    // too.
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      throw_file_error("无法保存文档图片 " + path.filename().string(), err);
    }
  }

  std::string file_name_;
  documents::Package package_;
  fs::path destination_;
  Regex regex_;
  std::size_t entries_ = 0;
  std::uint64_t may_write_ = MAX_PICTURES_WRITTEN;
  std::uint64_t written_ = 0;
  std::unordered_map<std::string, fs::path> saved_;  // part -> its first file
  documents::StringTable strings_;
  std::unordered_map<std::string, std::string> wps_;
  std::vector<std::string> rich_;
  std::vector<long long> rich_values_;
  // Indexed by a cell's vm minus 1; holds positions in rich_values_, or -1 for none.
  std::vector<long long> metadata_;
  PictureMap output_;
};

}  // namespace

std::string pictures_too_large(std::string_view file) {
  return fmt::format("定制文档“{}”的图片共超过 {}MB，请拆分后导入", file, MAX_PICTURES_WRITTEN >> 20);
}

PictureMap document_images(const fs::path& document, const fs::path& destination) {
  const std::string suffix = text::lower(document.extension().string());
  if (suffix != ".xlsx" && suffix != ".xlsm") throw Error(std::string(PICTURES_NEED_WORKBOOK));
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) throw_file_error("无法创建文件夹 " + destination.string(), ec);
  // Lives outside the try block so that the handler can reach it; it is still empty if the
  // constructor threw.
  std::optional<PictureReader> reader;
  try {
    reader.emplace(document, destination);
    return reader->run();
  } catch (const PicturesTooLarge&) {
    // A document refused for what its pictures would write leaves none of them.
    if (reader) reader->remove_saved();
    throw;
  } catch (const DocumentTooLarge&) {
    throw;
  } catch (const DocumentError&) {
    // Replaces the specific reason with the one general sentence, as the next handler does for
    // workbook errors; size refusals pass above with their own.
    throw DocumentError(std::string(ORDER_PACKAGE_BROKEN));
  } catch (const xlsx::WorkbookError&) {
    throw DocumentError(std::string(ORDER_PACKAGE_BROKEN));
  }
}

}  // namespace kestrune::tools::custom_name_batch
