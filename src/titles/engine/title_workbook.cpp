// The result workbooks of a title run: the platform's template with the rows
// written into its active sheet. Only the sheet's touched rows and the styles
// the colours need change; every other part of the package is copied as the
// template has it, byte for byte.
#include <pugixml.hpp>
#include <zip.h>

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <sstream>

#include "core/atomic_json.h"
#include "core/error.h"
#include "core/text.h"
#include "core/xlsx_workbook.h"
#include "core/zip_package.h"
#include "core/zip_writer.h"
#include "titles/engine/title_run.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {

namespace {

using xlsx::child;
using xlsx::children;

// A template is installation data of our own, yet it is read like any
// workbook from outside: plain member names only, and caps on what inflates.
constexpr std::uint64_t MEMBER_CAP = std::uint64_t{64} << 20;
// Bounds the sum over all members, so a package of many moderately large parts is stopped as well
// as one with a single huge part.
constexpr std::uint64_t PACKAGE_CAP = std::uint64_t{256} << 20;

// Both values are eight-digit ARGB texts and go into the styles part's rgb attributes exactly as
// written here.
struct Colours {
  const char* fill;
  const char* font;
};

// Maps the result of risk_level to its colours. Null stands for any other level, including the
// empty one, and tells save_excel_result to leave the row in the template's own style. The
// pointers refer to statics, so they may be kept across rows.
const Colours* colours_of(const std::string& level) {
  static const Colours low{"FFC6EFCE", "FF006100"};
  static const Colours medium{"FFFFEB9C", "FF9C6500"};
  static const Colours high{"FFFFC7CE", "FF9C0006"};
  if (level == "low") return &low;
  if (level == "medium") return &medium;
  if (level == "high") return &high;
  return nullptr;
}

// Being noreturn, this lets callers use a pointer straight after testing it for null. The message
// carries only the file name, without its folders.
[[noreturn]] void broken(const fs::path& file, std::string_view what) {
  throw Error(fmt::format("标题模板无法读取：{}（{}）", file.filename().string(), what));
}

// One part of the package with its inflated bytes. The vector of members keeps the archive's
// order, which write_package repeats.
struct Member {
  std::string name;
  std::string bytes;
};

// Loads the whole template into memory, so the parts to be changed can be swapped in place while
// the rest go back out as they came in.
std::vector<Member> read_package(const fs::path& file) {
  const zip::Archive archive(file);
  std::vector<Member> members;
  std::uint64_t total = 0;
  for (const zip::Entry& entry : archive.entries()) {
    if (entry.type == zip::EntryType::directory) continue;  // holds nothing a workbook needs
    if (!zip::is_plain_file(entry)) broken(file, "成员名称不安全：" + entry.name);
    // The limit shrinks as members are read: after 200 MiB the next one gets 56 MiB instead of the
    // usual 64, because only that much of the package cap is left.
    std::string bytes = archive.read(entry, std::min(MEMBER_CAP, PACKAGE_CAP - total));
    total += bytes.size();
    members.push_back({entry.name, std::move(bytes)});
  }
  return members;
}

// Compares names exactly, letter case included. The pointer refers into the vector, so no member
// may be added or removed while it is in use.
Member* find_member(std::vector<Member>& members, std::string_view name) {
  for (Member& m : members)
    if (m.name == name) return &m;
  return nullptr;
}

const std::string& member_bytes(std::vector<Member>& members, std::string_view name, const fs::path& file) {
  Member* m = find_member(members, name);
  if (!m) broken(file, "缺少部件：" + std::string(name));
  return m->bytes;
}

// Keeps the declaration, comments, processing instructions and white-space-only text that pugixml
// drops by default, so that a part which is parsed and written again loses none of them.
constexpr unsigned PARSE = pugi::parse_full | pugi::parse_ws_pcdata;

pugi::xml_document parse(const std::string& xml, std::string_view part, const fs::path& file) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), PARSE)) broken(file, "部件不是有效的 XML：" + std::string(part));
  return doc;
}

// Raw format adds no indentation or line breaks; added white space could end up as content inside
// text-bearing elements.
std::string serialise(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return std::move(out).str();
}

// The prefix of a part's elements ("" or "x:"), taken from its root.
std::string prefix_of(const pugi::xml_node& root) {
  // A root named "x:worksheet" gives "x:" and a plain "worksheet" gives "". New elements have to
  // carry this prefix, or they would fall outside the namespace the part's own elements use.
  const std::string_view n(root.name());
  const std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(n.substr(0, colon + 1));
}

// Takes a text only when the number runs to its end: "12" gives 12, while "12px", an empty text or
// a missing attribute gives the fallback.
unsigned number(const char* text, unsigned fallback = 0) {
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  return end != text && *end == '\0' ? static_cast<unsigned>(v) : fallback;
}

// A missing attribute reads as an empty text and so counts as false.
bool truthy(const pugi::xml_attribute& a) {
  const std::string_view v = a.value();
  return v == "1" || v == "true";
}

// Letters have no zero digit, hence the step down by one before each division. For 28, 27 % 26 = 1
// gives "B" and 27 / 26 = 1 leaves "A", so the result is "AB"; 26 gives just "Z". Zero gives an
// empty text.
std::string column_letters(unsigned column) {
  std::string out;
  for (; column > 0; column = (column - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (column - 1) % 26));
  return out;
}

// The column and row of a reference such as "AB12"; {0, 0} when it is none.
std::pair<unsigned, unsigned> reference(std::string_view ref) {
  unsigned column = 0;
  std::size_t i = 0;
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) column = column * 26 + (ref[i] - 'A' + 1);
  unsigned row = 0;
  const std::size_t digits = i;
  for (; i < ref.size() && ref[i] >= '0' && ref[i] <= '9'; ++i) row = row * 10 + (ref[i] - '0');
  // Both parts must be present and nothing may follow them, so "AB", "12" and "$A$1" all give {0,
  // 0}, while "AB12" gives 1 * 26 + 2 = 28 and row 12.
  if (digits == 0 || i == digits || i != ref.size()) return {0, 0};
  return {column, row};
}

// The characters XML 1.0 allows: tab, line feed, carriage return, and everything from the blank
// upward except surrogates, U+FFFE and U+FFFF.
bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool hex4(std::u32string_view s) {
  for (char32_t c : s)
    if (!((c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'F') || (c >= U'a' && c <= U'f'))) return false;
  return s.size() == 4;
}

// A cell text as a workbook stores it: valid UTF-8, characters XML cannot
// carry written as _xHHHH_, and a literal _xHHHH_ guarded by _x005F_.
std::string cell_text(const std::string& value) {
  const std::u32string in = text::to_u32(text::sanitize_utf8(value));
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    if (!xml_char(c)) {
      // A vertical tab, for example, becomes _x000B_, the escape spreadsheet programs turn back
      // into the character.
      out += text::to_u32(fmt::format("_x{:04X}_", static_cast<unsigned>(c)));
      continue;
    }
    // A title that really contains "_x0041_" would be shown as "A". Replacing only its first
    // underscore gives "_x005F_x0041_", which reads back as the original text. The pattern is
    // seven characters long, so the last one looked at is i + 6.
    if (c == U'_' && i + 6 < in.size() && in[i + 1] == U'x' && hex4(std::u32string_view(in).substr(i + 2, 4)) &&
        in[i + 6] == U'_')
      out += U"_x005F_";
    else
      out += c;
  }
  return text::from_u32(out);
}

// The styles part with the new fonts, fills and cell formats the colours
// need, each made once per (cell format, level).
class Styles {
 public:
  // Holds node handles into `doc`, so the document must outlive this object. The lists mirror the
  // order of the elements because fonts, fills and cell formats are referred to by position; new
  // ones may therefore only be appended.
  explicit Styles(pugi::xml_document& doc) {
    const pugi::xml_node sheet = doc.document_element();
    prefix_ = prefix_of(sheet);
    fonts_ = child(sheet, "fonts");
    fills_ = child(sheet, "fills");
    xfs_ = child(sheet, "cellXfs");
    if (!fonts_ || !fills_ || !xfs_) throw Error("标题模板的样式表不完整，无法标注风险颜色。");
    font_list_ = children(fonts_, "font");
    fill_count_ = static_cast<unsigned>(children(fills_, "fill").size());
    xf_list_ = children(xfs_, "xf");
    if (xf_list_.empty()) throw Error("标题模板的样式表不完整，无法标注风险颜色。");
  }

  bool changed() const { return changed_; }

  // The cell format of `base` in the colours of `level`.
  unsigned coloured(unsigned base, const std::string& level, const Colours& colours) {
    // Every cell in a column often shares one format, so reusing the result keeps the styles part
    // from growing with each row.
    const auto key = std::make_pair(base, level);
    if (const auto it = made_.find(key); it != made_.end()) return it->second;
    // A format number past the end of the list falls back to format 0, which the constructor has
    // made sure exists.
    const pugi::xml_node base_xf = xf_list_[base < xf_list_.size() ? base : 0];
    const unsigned font_id = number(base_xf.attribute("fontId").value());
    const pugi::xml_node font = font_id < font_list_.size() ? font_list_[font_id] : pugi::xml_node();

    // The new font takes over bold, italic, size and name from the base font and replaces its
    // colour. It is made per format and level, since two base formats may use different fonts.
    pugi::xml_node new_font = fonts_.append_child((prefix_ + "font").c_str());
    for (const char* flag : {"b", "i"}) {
      const pugi::xml_node f = child(font, flag);
      // A flag element without a val attribute means on, so <b/> is copied and <b val="0"/> is
      // not.
      if (f && (!f.attribute("val") || truthy(f.attribute("val"))))
        new_font.append_child((prefix_ + flag).c_str());
    }
    if (const pugi::xml_node sz = child(font, "sz"))
      new_font.append_child((prefix_ + "sz").c_str()).append_attribute("val") = sz.attribute("val").value();
    new_font.append_child((prefix_ + "color").c_str()).append_attribute("rgb") = colours.font;
    if (const pugi::xml_node name = child(font, "name"))
      new_font.append_child((prefix_ + "name").c_str()).append_attribute("val") = name.attribute("val").value();
    const unsigned new_font_id = static_cast<unsigned>(font_list_.size());
    font_list_.push_back(new_font);
    set_count(fonts_, font_list_.size());

    unsigned fill_id;
    // A fill depends on the level alone, so all formats of one level share it. With two fills in
    // the template the first new one gets id 2 and the count becomes 3.
    if (const auto it = fill_of_.find(level); it != fill_of_.end()) {
      fill_id = it->second;
    } else {
      pugi::xml_node pattern =
          fills_.append_child((prefix_ + "fill").c_str()).append_child((prefix_ + "patternFill").c_str());
      pattern.append_attribute("patternType") = "solid";
      pattern.append_child((prefix_ + "fgColor").c_str()).append_attribute("rgb") = colours.fill;
      fill_id = fill_count_++;
      fill_of_[level] = fill_id;
      set_count(fills_, fill_count_);
    }

    // Copying the base format keeps its number format, borders and alignment; only the font and
    // fill are redirected. The apply flags ask readers to use these instead of those of the
    // underlying named style.
    pugi::xml_node xf = xfs_.append_copy(base_xf);
    set_attribute(xf, "fontId", new_font_id);
    set_attribute(xf, "fillId", fill_id);
    set_attribute(xf, "applyFont", 1);
    set_attribute(xf, "applyFill", 1);
    // The new format's position is its number: with 12 formats present, 0 to 11, the first
    // coloured one is 12. It has to be taken before the list grows.
    const unsigned index = static_cast<unsigned>(xf_list_.size());
    xf_list_.push_back(xf);
    set_count(xfs_, xf_list_.size());
    made_[key] = index;
    changed_ = true;
    return index;
  }

 private:
  static void set_attribute(pugi::xml_node node, const char* name, unsigned value) {
    pugi::xml_attribute a = node.attribute(name);
    if (!a) a = node.append_attribute(name);
    a = value;
  }
  static void set_count(pugi::xml_node node, std::size_t count) {
    // The count attribute is optional, so it is corrected where the template has it and not added
    // where it is absent.
    if (pugi::xml_attribute a = node.attribute("count")) a = static_cast<unsigned>(count);
  }

  std::string prefix_;
  pugi::xml_node fonts_, fills_, xfs_;
  std::vector<pugi::xml_node> font_list_, xf_list_;
  unsigned fill_count_ = 0;
  std::map<std::pair<unsigned, std::string>, unsigned> made_;
  std::map<std::string, unsigned> fill_of_;
  bool changed_ = false;
};

// The active sheet's rows, found and made in order.
class SheetRows {
 public:
  SheetRows(pugi::xml_node worksheet, const fs::path& file) : prefix_(prefix_of(worksheet)) {
    data_ = child(worksheet, "sheetData");
    if (!data_) broken(file, "活动工作表没有数据区");
    // A row may leave out its number and then follows the one before it. Rows numbered 1, none and
    // 7 are filed under 1, 2 and 7.
    unsigned implicit = 0;
    for (pugi::xml_node row : children(data_, "row")) {
      const unsigned r = number(row.attribute("r").value(), implicit + 1);
      implicit = r;
      rows_[r] = row;
    }
    for (pugi::xml_node col : children(child(worksheet, "cols"), "col"))
      columns_.push_back({number(col.attribute("min").value()), number(col.attribute("max").value()),
                          number(col.attribute("style").value())});
  }

  // The cell at (row, column), made with the style Excel shows there (the
  // row's when it has one, else the column's) when the sheet has none.
  pugi::xml_node cell(unsigned row_number, unsigned column) {
    // Fetching the row also creates it when needed, so a call changes the sheet even before a cell
    // is added.
    pugi::xml_node row = this->row(row_number);
    unsigned implicit = 0;
    pugi::xml_node before;
    for (pugi::xml_node c : children(row, "c")) {
      const auto [col, r] = reference(c.attribute("r").value());
      // A cell without a usable reference sits one column to the right of the cell before it, or
      // in column 1 when it is the first.
      const unsigned at = col ? col : implicit + 1;
      implicit = at;
      if (at == column) return c;
      // Cells must stay in column order. With A and D present, a request for C stops at D and the
      // new cell goes in front of it.
      if (at > column) {
        before = c;
        break;
      }
    }
    const std::string name = prefix_ + "c";
    pugi::xml_node c = before ? row.insert_child_before(name.c_str(), before) : row.append_child(name.c_str());
    c.append_attribute("r") = (column_letters(column) + std::to_string(row_number)).c_str();
    unsigned style = 0;
    // A row's own format wins even when it is 0; the column formats are looked at only when the
    // row declares none.
    if (truthy(row.attribute("customFormat"))) {
      style = number(row.attribute("s").value());
    } else {
      for (const auto& span : columns_)
        if (column >= span[0] && column <= span[1]) style = span[2];
    }
    // Format 0 is what a cell without the attribute has, so it is left out.
    if (style) c.append_attribute("s") = style;
    return c;
  }

  unsigned last_row() const { return rows_.empty() ? 0 : rows_.rbegin()->first; }

 private:
  pugi::xml_node row(unsigned number) {
    if (const auto it = rows_.find(number); it != rows_.end()) {
      pugi::xml_node row = it->second;
      // Its cells may now reach past the span it declares; the hint may go.
      row.remove_attribute("spans");
      if (!row.attribute("r")) row.append_attribute("r") = number;
      return row;
    }
    const std::string name = prefix_ + "row";
    // The first row with a higher number marks the place to insert, which keeps the rows
    // ascending: with rows 1 and 5, a new row 3 goes before 5.
    const auto next = rows_.upper_bound(number);
    pugi::xml_node row = next == rows_.end() ? data_.append_child(name.c_str())
                                             : data_.insert_child_before(name.c_str(), next->second);
    row.append_attribute("r") = number;
    rows_[number] = row;
    return row;
  }

  std::string prefix_;
  pugi::xml_node data_;
  std::map<unsigned, pugi::xml_node> rows_;
  std::vector<std::array<unsigned, 3>> columns_;
};

// Replaces whatever the cell held, a formula included, but leaves its reference and style. An
// empty value gives an empty cell that still shows its format.
void set_text(pugi::xml_node cell, const std::string& value, const std::string& prefix) {
  while (pugi::xml_node c = cell.first_child()) cell.remove_child(c);
  // The old type must go before the new one is appended, or the cell would have two t attributes.
  // The other two point to metadata for the old value.
  for (const char* a : {"t", "cm", "vm"}) cell.remove_attribute(a);
  if (value.empty()) return;
  cell.append_attribute("t") = "inlineStr";
  pugi::xml_node t = cell.append_child((prefix + "is").c_str()).append_child((prefix + "t").c_str());
  // Without this a reader may drop blanks at either end of the text.
  t.append_attribute("xml:space") = "preserve";
  t.append_child(pugi::node_pcdata).set_value(cell_text(value).c_str());
}

// The sheet's used range grown to hold the data rows.
void grow_dimension(pugi::xml_node worksheet, unsigned columns, unsigned last_row) {
  pugi::xml_node dimension = child(worksheet, "dimension");
  if (!dimension) return;
  const std::string ref = dimension.attribute("ref").value();
  const std::size_t colon = ref.find(':');
  auto [c1, r1] = reference(ref.substr(0, colon));
  auto [c2, r2] = colon == std::string::npos ? std::make_pair(c1, r1) : reference(ref.substr(colon + 1));
  if (!c1 || !c2) return;
  // The range only ever widens. "A1:C1" with 5 columns and last row 4 becomes "A1:E4"; the 2 below
  // stands for the first data row.
  c1 = std::min(c1, 1u);
  r1 = std::min(r1, 2u);
  c2 = std::max(c2, columns);
  r2 = std::max(r2, last_row);
  dimension.attribute("ref") = fmt::format("{}{}:{}{}", column_letters(c1), r1, column_letters(c2), r2).c_str();
}

// The package with its members in their order, deflated, in memory.
std::string write_package(const std::vector<Member>& members) {
  try {
    return zip::write_in_memory([&](zip_t* archive) {
      for (const Member& m : members) {
        // The final 0 tells libzip neither to copy nor to free the bytes. They are read when the
        // archive is written out, so `members` must stay unchanged until then.
        zip_source_t* data = zip_source_buffer(archive, m.bytes.data(), m.bytes.size(), 0);
        if (!data) throw zip::ArchiveError(zip_strerror(archive));
        if (zip_file_add(archive, m.name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) {
          // libzip takes over the source only when the add succeeds; after a failure it is still
          // ours to free.
          zip_source_free(data);
          throw zip::ArchiveError(zip_strerror(archive));
        }
      }
    });
  } catch (const zip::ArchiveError& e) {
    throw Error("无法生成表格：" + e.message());
  }
}

}  // namespace

// Follows the package's relationships from the root to the workbook, its active sheet and its
// styles, fills in the rows, then puts the changed parts back among the members. The destination
// is written last, so a failure on the way leaves it as it was.
void save_excel_result(const fs::path& template_path, const std::string& platform, const std::vector<TitleRow>& rows,
                       const fs::path& destination) {
  std::vector<Member> members = read_package(template_path);
  try {
    const std::string book = xlsx::workbook_part(member_bytes(members, "_rels/.rels", template_path));
    const std::string book_rels = member_bytes(members, xlsx::relationships_part(book), template_path);
    const xlsx::WorkbookSheets sheets =
        xlsx::workbook_sheets(book, member_bytes(members, book, template_path), book_rels);
    const xlsx::SheetEntry& active = sheets.sheets[sheets.active];
    if (active.kind != xlsx::SheetKind::worksheet) broken(template_path, "活动工作表不是表格：" + active.name);

    // This pointer and the one to the styles part stay valid to the end because the vector keeps
    // its size; only the bytes of members are replaced.
    Member* sheet_member = find_member(members, active.part);
    if (!sheet_member) broken(template_path, "缺少部件：" + active.part);
    pugi::xml_document sheet = parse(sheet_member->bytes, active.part, template_path);
    const pugi::xml_node worksheet = sheet.document_element();
    const std::string prefix = prefix_of(worksheet);

    const std::string styles_part = xlsx::related_part(book, book_rels, "/styles");
    Member* styles_member = styles_part.empty() ? nullptr : find_member(members, styles_part);
    pugi::xml_document styles_doc;
    // Created at the first row that needs a colour, so a template without a styles part still
    // works when no risk note names a level. It refers into styles_doc, which is declared first
    // and so destroyed after it.
    std::unique_ptr<Styles> styles;

    const bool amazon = platform == "亚马逊";
    const unsigned columns = amazon ? 5 : 3;
    SheetRows sheet_rows(worksheet, template_path);
    // Row 1 is the template's heading. The counter goes up before each row is written, so three
    // results fill rows 2 to 4 and it ends on 4, the last row given to grow_dimension.
    unsigned row_number = 1;
    for (const auto& [file_name, record] : rows) {
      ++row_number;
      auto text_of = [&record](const char* key) { return record_text(record, key); };
      const std::string risk = text_of("risk");
      const std::vector<std::string> values =
          amazon ? std::vector<std::string>{file_name, text_of("title"), text_of("highlights"), text_of("search_terms"),
                                            risk}
                 : std::vector<std::string>{file_name, text_of("title"), risk};
      const std::string level = risk_level(risk);
      const Colours* colours = colours_of(level);
      if (colours && !styles) {
        if (!styles_member) throw Error("标题模板没有样式表，无法标注风险颜色。");
        styles_doc.reset();
        if (!styles_doc.load_buffer(styles_member->bytes.data(), styles_member->bytes.size(), PARSE))
          broken(template_path, "部件不是有效的 XML：" + styles_part);
        styles = std::make_unique<Styles>(styles_doc);
      }
      for (unsigned column = 1; column <= values.size(); ++column) {
        pugi::xml_node cell = sheet_rows.cell(row_number, column);
        set_text(cell, values[column - 1], prefix);
        if (!colours) continue;
        // Read before the attribute is added below; a cell without one counts as format 0. Each
        // cell is visited once, so a coloured format is never the base of another.
        const unsigned base = number(cell.attribute("s").value());
        pugi::xml_attribute s = cell.attribute("s");
        if (!s) s = cell.append_attribute("s");
        s = styles->coloured(base, level, *colours);
      }
    }
    // With no results the sheet keeps the template's exact bytes.
    if (!rows.empty()) {
      grow_dimension(worksheet, columns, row_number);
      sheet_member->bytes = serialise(sheet);
    }
    if (styles && styles->changed()) styles_member->bytes = serialise(styles_doc);
  } catch (const xlsx::WorkbookError& e) {
    // The workbook helpers do not know which file they read, so their failures are reworded here
    // with the template's name.
    broken(template_path, e.message());
  }
  atomic_write_bytes(destination, write_package(members));
}

}  // namespace kestrune::titles
