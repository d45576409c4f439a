/*
 * Reads the cells of an .xlsx workbook as typed values, a row at a time. The WorkbookCells
 * constructor first loads what cells refer to: the worksheet list, the date system, a date flag
 * for each cell style and the shared strings. read_rows then streams one sheet through an
 * XmlSplitter, gathers the cells of a row in an ElementBatch and lets read_value turn each into a
 * value by means of those tables. Limits on cells and text are checked along the way, so an
 * oversized workbook stops with an exception before it is held whole. The functions at the end
 * turn numbers and dates into text and recognise date formats.
 */
#include "tools/documents/xlsx_cells.h"

#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/iso_date_time.h"
#include "tools/documents/xml_stream.h"

namespace kestrune::tools::documents {

namespace {

// Without parse_ws_pcdata the parser drops text nodes made of white space alone, and a cell or
// rich run holding just a space would lose it.
constexpr unsigned PARSE = pugi::parse_default | pugi::parse_ws_pcdata;

using xlsx::local_name;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The text children of an element, pieces split by comments joined.
std::string own_text(const pugi::xml_node& e) {
  std::string out;
  for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// A string item (shared or inline): its plain text and the text of its rich
// runs, without formatting or phonetic guides.
std::string rich_text(const pugi::xml_node& item) {
  std::string out;
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = local_name(c.name());
    if (name == "t") {
      out += own_text(c);
    } else if (name == "r") {
      for (pugi::xml_node t = c.first_child(); t; t = t.next_sibling())
        if (t.type() == pugi::node_element && local_name(t.name()) == "t") out += own_text(t);
    }
  }
  return out;
}

// The whole trimmed text must be digits: a sign, trailing characters, an empty text or a value
// past 32 bits gives nullopt, and the caller chooses between a default and an error.
std::optional<std::uint32_t> unsigned_number(std::string_view s) {
  std::uint32_t v = 0;
  s = trim(s);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Matches the name as written, prefix included. nullptr means absent, which callers tell apart
// from an empty value; the pointer lives no longer than the element's document.
const char* attribute(const pugi::xml_node& e, std::string_view name) {
  for (pugi::xml_attribute a : e.attributes())
    if (a.name() == name) return a.value();
  return nullptr;
}

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March, so the leap day
// comes last and month lengths follow one formula. 1899-12-30 gives era 4, year 299 of the era and
// day 304 of the year, hence 584388 + 109511 - 719468 = -25569.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of days_from_civil. Day 0 becomes 719468: era 4, year 369 of the era, day 306 from 1
// March, which is month index 10 and so 1 January; January and February add the year back, giving
// 1970.
void civil_from_days(long long z, int& year, int& month, int& day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (month <= 2));
}

// Expects 0 to 86399999; a full day would give hour 24, so serial_date carries it into the date
// first.
void set_time(DateTime& out, long long ms_of_day) {
  out.hour = static_cast<int>(ms_of_day / 3600000);
  out.minute = static_cast<int>(ms_of_day / 60000 % 60);
  out.second = static_cast<int>(ms_of_day / 1000 % 60);
  out.microsecond = static_cast<int>(ms_of_day % 1000) * 1000;
}

// A serial day number as a date: days since 1899-12-30 (with the phantom
// 1900-02-29 of the 1900 system), or since 1904-01-01; the fraction of the
// day rounded to the millisecond. nullopt outside the years 1 to 9999.
std::optional<DateTime> serial_date(double serial, bool date1904) {
  // The bound keeps the casts and products below well within range. It is wider than the years 1
  // to 9999, which are checked once the date is known.
  if (!std::isfinite(serial) || std::fabs(serial) > 4e6) return std::nullopt;
  const double whole = std::floor(serial);
  const auto ms = static_cast<long long>(std::nearbyint((serial - whole) * 86400000.0));
  DateTime out;
  // A serial below one day is a time alone: 0.5 gives 12:00:00 with no date. One that rounds up to
  // the full 86400000 ms is left to the date path, where it carries into the next day.
  if (serial >= 0 && serial < 1 && ms < 86400000) {
    out.has_date = false;
    set_time(out, ms);
    return out;
  }
  auto days = static_cast<long long>(whole);
  // Serial 1 becomes 2 days after 1899-12-30, which is 1900-01-01, and 59 becomes 1900-02-28. From
  // 61, which is 1900-03-01, no shift is needed, as the phantom day makes up for it; 60 itself
  // also lands on 28 February.
  if (!date1904 && serial > 0 && serial < 60) ++days;
  const long long epoch = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
  const long long total = (epoch + days) * 86400000 + ms;
  // Rounds down for times before 1970 too. Plain division rounds towards zero and would leave a
  // negative time of day for set_time.
  const long long day = total >= 0 ? total / 86400000 : (total - 86399999) / 86400000;
  civil_from_days(day, out.year, out.month, out.day);
  if (out.year < 1 || out.year > 9999) return std::nullopt;
  set_time(out, total - day * 86400000);
  return out;
}

// An ISO 8601 date cell ("2024-05-01", "2024-05-01T08:30:00.5Z"): a date
// alone or with its seconds, a fraction after "." only, no offset but "Z";
// the day is checked against 31, not against its month.
std::optional<DateTime> iso_date(std::string_view s) {
  const auto when = parse_iso_date_time(s);
  if (!when || (when->time_fields != 0 && when->time_fields != 3) || when->fraction_mark == ',' ||
      when->zone == IsoDateTime::Zone::offset)
    return std::nullopt;
  DateTime out;
  out.year = when->year, out.month = when->month, out.day = when->day;
  out.hour = when->hour, out.minute = when->minute, out.second = when->second;
  out.microsecond = when->microsecond;
  return out;
}

// A column's number from a cell reference ("AB12" gives 28), 0 when none.
std::uint32_t column_of(std::string_view reference) {
  std::uint32_t column = 0;
  for (char c : reference) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    // Letters are digits from 1 to 26 with no zero, so "AB" is 1 * 26 + 2.
    column = column * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    // Checked after each letter, so the next multiplication by 26 cannot overflow 32 bits. The 0
    // makes read_rows place the cell as if it had no reference.
    if (column > 1u << 24) return 0;
  }
  return column;
}

}  // namespace

// Closes the wrapper element, parses the gathered siblings as one document and hands each element
// to reader_. A buffer of three bytes holds just the opening "<x>", so there is nothing to do. The
// reader must copy what it keeps, since the nodes and their texts do not outlast the batch.
void ElementBatch::flush() {
  if (buffer_.size() == 3) return;
  buffer_ += "</x>";
  // Parsed where it lies: the document's texts point into the buffer until
  // the next batch.
  const bool parsed = doc_.load_buffer_inplace(buffer_.data(), buffer_.size(), PARSE);
  if (!parsed) {
    buffer_.assign("<x>");
    broken();
  }
  for (pugi::xml_node e = doc_.document_element().first_child(); e; e = e.next_sibling())
    if (e.type() == pugi::node_element) reader_(e);
  buffer_.assign("<x>");  // the parser wrote into the old one
}

std::string row_too_long(std::string_view file, std::uint32_t row) {
  return fmt::format("“{}”第 {} 行的单元格超过 {} 个，请拆分后导入", file, row, MAX_ROW_CELLS);
}

std::string row_text_too_large(std::string_view file, std::uint32_t row) {
  // The limit is in bytes; the shift by 20 gives the megabytes shown in the message.
  return fmt::format("“{}”第 {} 行的文字超过 {}MB，请拆分后导入", file, row, MAX_ROW_TEXT >> 20);
}

std::string item_too_large(std::string_view file) {
  return fmt::format("“{}”中有单元格或文字超过 {}MB，请拆分后导入", file, MAX_CELL_BYTES >> 20);
}

std::string workbook_text_too_large(std::string_view file) {
  return fmt::format("“{}”的文字共超过 {}MB，请拆分后导入", file, MAX_WORKBOOK_TEXT >> 20);
}

WorkbookCells::WorkbookCells(const std::filesystem::path& path)
    : file_name_(path.filename().string()), package_(path) {
  // For parts a workbook cannot do without: a missing one is an error here, whereas `stream` below
  // passes over missing styles or shared strings.
  auto part = [&](std::string_view name) {
    const zip::Entry* e = package_.find(name);
    if (!e) broken();
    std::string xml = package_.read(*e, MAX_XML_PART, WORKBOOK_PART_TOO_LARGE);
    check_xml_items(xml, file_name_);
    return xml;
  };
  auto stream = [&](const std::string& name, std::size_t depth, const XmlSplitter::Handler& handler) {
    const zip::Entry* e = name.empty() ? nullptr : package_.find(name);
    if (!e) return;
    XmlSplitter splitter(depth, handler);
    splitter.limit(nullptr, MAX_CELL_BYTES, item_too_large(file_name_));
    package_.stream(*e, MAX_XML_PART, WORKBOOK_PART_TOO_LARGE, [&](std::string_view piece) { splitter.feed(piece); });
    splitter.finish();
  };
  try {
    const std::string book = xlsx::workbook_part(part("_rels/.rels"));
    const std::string book_xml = part(book);
    const std::string book_rels = part(xlsx::relationships_part(book));
    // Sheets of other kinds have no cell rows to read and are left out of sheets_.
    for (xlsx::SheetEntry& s : xlsx::workbook_sheets(book, book_xml, book_rels).sheets)
      if (s.kind == xlsx::SheetKind::worksheet) sheets_.push_back(std::move(s));
    // What the parts to read declare, before any of them is read: each must
    // inflate to exactly that.
    std::uint64_t declared = 0;
    for (const std::string& name : {xlsx::related_part(book, book_rels, "/styles"),
                                    xlsx::related_part(book, book_rels, "/sharedStrings")})
      if (const zip::Entry* e = name.empty() ? nullptr : package_.find(name)) declared += e->declared_size;
    // A sheet whose part is missing adds nothing here; read_rows reports it if that sheet is read.
    for (const xlsx::SheetEntry& s : sheets_)
      if (const zip::Entry* e = package_.find(s.part)) declared += e->declared_size;
    if (declared > MAX_PACKAGE_TEXT) throw DocumentTooLarge(package_too_large(file_name_));
    pugi::xml_document doc;
    if (!doc.load_buffer(book_xml.data(), book_xml.size(), PARSE)) broken();
    if (const char* flag = attribute(xlsx::child(doc.document_element(), "workbookPr"), "date1904"))
      date1904_ = std::string_view(flag) == "1" || std::string_view(flag) == "true";

    // Formats and styles are collected first and matched after the whole part is read, so the
    // result does not depend on which section comes first.
    std::map<std::uint32_t, bool> custom_dates;
    std::vector<std::uint32_t> xf_formats;
    pugi::xml_document item;
    stream(xlsx::related_part(book, book_rels, "/styles"), 2, [&](std::string_view element, const XmlPlace& place) {
      const std::string_view parent = name_local(place.parent);
      if (parent != "numFmts" && parent != "cellXfs") return;
      if (!item.load_buffer(element.data(), element.size(), PARSE)) broken();
      const pugi::xml_node e = item.document_element();
      const auto id = unsigned_number(attribute(e, "numFmtId") ? attribute(e, "numFmtId") : "0").value_or(0);
      if (parent == "numFmts" && local_name(e.name()) == "numFmt") {
        const char* code = attribute(e, "formatCode");
        custom_dates[id] = is_date_format(code ? code : "");
      } else if (parent == "cellXfs" && local_name(e.name()) == "xf") {
        // The position in this list is the number a cell gives in its "s" attribute, so an xf
        // without a usable format id still takes a place, with id 0.
        xf_formats.push_back(id);
      }
    });
    for (std::uint32_t id : xf_formats) {
      const auto custom = custom_dates.find(id);
      // A format code in the file wins over the built-in range: id 14 is a date by itself, but not
      // when the file defines it as "0.00".
      date_styles_.push_back(custom != custom_dates.end() ? custom->second : id >= 14 && id <= 22);
    }

    ElementBatch strings([&](const pugi::xml_node& si) {
      // Cells refer to strings by position, so an si without text must still add its empty string
      // or later indexes would shift.
      if (local_name(si.name()) == "si") strings_.add(rich_text(si));
    });
    stream(xlsx::related_part(book, book_rels, "/sharedStrings"), 1,
           [&](std::string_view element, const XmlPlace&) { strings.add(element); });
    // Hands over the last strings, which are still waiting in the batch.
    strings.flush();
  } catch (const xlsx::WorkbookError&) {
    broken();
  }
}

WorkbookCells::~WorkbookCells() = default;

// Calls on_row with one Row object that is cleared and reused, so the callback must copy what it
// wants to keep. Cells come in file order; they are neither sorted by column nor filled up where
// columns are missing.
void WorkbookCells::read_rows(const xlsx::SheetEntry& sheet, const std::function<void(const Row&)>& on_row) const {
  const zip::Entry* entry = package_.find(sheet.part);
  if (!entry) broken();
  Row row;
  std::uint32_t last_row = 0, last_column = 0;
  std::size_t row_text = 0;
  bool in_row = false;
  // A row's children are read as one small document, as the row once was
  // whole; a long row in batches of about a megabyte.
  ElementBatch cells([&](const pugi::xml_node& c) {
    if (local_name(c.name()) != "c") return;
    if (row.cells.size() >= MAX_ROW_CELLS) throw DocumentTooLarge(row_too_long(file_name_, row.number));
    Cell cell;
    const char* reference = attribute(c, "r");
    const std::uint32_t column = reference ? column_of(reference) : 0;
    // Without a usable reference the cell follows the one before it: after C3 comes column 4, and
    // the first cell of a row gets column 1.
    cell.column = column ? column : last_column + 1;
    last_column = cell.column;
    read_value(c, cell.value);
    row_text += cell.value.text.size();
    if (row_text > MAX_ROW_TEXT) throw DocumentTooLarge(row_text_too_large(file_name_, row.number));
    // Unlike row_text, this total is not reset here: it runs on over the sheets read from this
    // object, and reading a sheet twice counts its text twice.
    text_handed_ += cell.value.text.size();
    if (text_handed_ > MAX_WORKBOOK_TEXT) throw DocumentTooLarge(workbook_text_too_large(file_name_));
    row.cells.push_back(std::move(cell));
  });
  pugi::xml_document tag_doc;
  XmlSplitter splitter(3, [&](std::string_view element, const XmlPlace&) { cells.add(element); });
  splitter.limit([&](std::string_view) { return in_row; }, MAX_CELL_BYTES, item_too_large(file_name_));
  splitter.on_outer_tags([&](const XmlTag& tag, const XmlPlace& place) {
    if (tag.depth != 2 || name_local(place.parent) != "sheetData" || name_local(tag.name()) != "row") return;
    if (tag.opens) {
      std::optional<std::string_view> number = tag.attribute("r");
      std::string decoded;
      if (number && number->find('&') != std::string_view::npos) {
        // A reference in the number: the parser replaces it.
        decoded = tag.as_empty_element();
        if (!tag_doc.load_buffer(decoded.data(), decoded.size(), PARSE)) broken();
        const char* value = attribute(tag_doc.document_element(), "r");
        decoded = value ? value : "";
        number = decoded;
      }
      // A missing or malformed number means the row after the last one, so after row 5 comes 6.
      // last_row follows the numbers given, gaps included.
      row.number = number ? unsigned_number(*number).value_or(last_row + 1) : last_row + 1;
      last_row = row.number;
      row.cells.clear();
      last_column = 0;
      row_text = 0;
      in_row = true;
    }
    if (tag.closes) {
      // The batch may still hold cells of this row. They must be read before on_row sees the row
      // and before the next opening tag clears it. An empty row element opens and closes in one
      // tag, so it passes through both blocks and is reported without cells.
      cells.flush();
      in_row = false;
      on_row(row);
    }
  });
  package_.stream(*entry, MAX_XML_PART, WORKBOOK_PART_TOO_LARGE, [&](std::string_view piece) { splitter.feed(piece); });
  splitter.finish();
}

// Fills `out` by the cell's type, "n" when none is given. An inline string without its "is"
// element and a cell without a stored value leave `out` as it came. Text keeps its spaces;
// numbers, flags and dates are trimmed first.
void WorkbookCells::read_value(const pugi::xml_node& c, CellValue& out) const {
  const char* type_attr = attribute(c, "t");
  const std::string_view type = type_attr ? type_attr : "n";
  if (type == "inlineStr") {
    if (const pugi::xml_node is = xlsx::child(c, "is")) {
      out.type = CellValue::Type::text;
      out.text = rich_text(is);
    }
    return;
  }
  const pugi::xml_node v = xlsx::child(c, "v");
  std::string value = v ? own_text(v) : std::string();
  if (value.empty()) return;  // no stored value: a formula never calculated, or a blank
  if (type == "s") {
    const auto index = unsigned_number(value);
    if (!index) broken();
    out.type = CellValue::Type::text;
    // An index past the table cannot be resolved, which makes the workbook broken rather than the
    // cell empty.
    if (*index >= strings_.size()) broken();
    out.text = strings_.at(*index);
  } else if (type == "str") {
    out.type = CellValue::Type::text;
    out.text = std::move(value);
  } else if (type == "b") {
    out.type = CellValue::Type::boolean;
    const std::string_view t = trim(value);
    out.boolean = !(t == "0" || t == "false");
  } else if (type == "e") {
    out.type = CellValue::Type::error;
    out.text = std::move(value);
  } else if (type == "d") {
    if (auto date = iso_date(trim(value))) {
      out.type = CellValue::Type::date_time;
      out.date = *date;
    } else {
      // A date that iso_date refuses, such as one with a numeric zone offset, is kept as the text
      // that was stored.
      out.type = CellValue::Type::text;
      out.text = std::move(value);
    }
  } else {
    std::string_view t = trim(value);
    const bool real = t.find_first_of(".eE") != std::string_view::npos;
    std::string_view digits = t;
    const bool negative = !digits.empty() && digits.front() == '-';
    // from_chars takes no leading plus, so the sign is taken off here and applied again after
    // parsing.
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (real) {
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.number);
      if (digits.empty() || end != digits.data() + digits.size() ||
          (ec != std::errc() && ec != std::errc::result_out_of_range))
        broken();
      if (negative) out.number = -out.number;
      out.type = CellValue::Type::number;
    } else {
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) broken();
      // "007" becomes "7". For "000" nothing but zeros is found, and the limit of size - 1 keeps
      // the last one, giving "0".
      digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
      // Integers keep their digits as text because a double cannot hold all of those above 2^53.
      // "-0" comes out as "0".
      out.text = (negative && digits != "0" ? "-" : "") + std::string(digits);
      out.number = std::strtod(out.text.c_str(), nullptr);
      out.type = CellValue::Type::integer;
    }
    const char* style = attribute(c, "s");
    const std::uint32_t s = style ? unsigned_number(style).value_or(0) : 0;
    // The style decides whether a number is a date. A style number past the table, or a serial
    // outside the supported years, leaves the plain number.
    if (s < date_styles_.size() && date_styles_[s])
      if (auto date = serial_date(out.number, date1904_)) {
        out.type = CellValue::Type::date_time;
        out.date = *date;
        // The digits belong to the integer form and must not stay beside a date.
        out.text.clear();
      }
  }
}

// Writes the shortest digits that read back as the same double, with ".0" on whole numbers in
// plain notation. Infinities and NaN are answered first because their text has no exponent to
// split at.
std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view s(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (s.front() == '-') sign = "-", s.remove_prefix(1);
  const std::size_t e = s.find('e');
  std::string digits(s.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Exponents from -4 to 15 are written plainly. 0.00012 has digits "12" and exponent -4, so three
  // zeros follow "0."; 1500 has "15" and 3, giving "1500.0"; 1234.5 has "12345" and 3, so the
  // point goes after four digits.
  if (exponent >= -5 + 1 && exponent < 16) {
    std::string out;
    if (exponent < 0) {
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      out = digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
            digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return sign + out;
  }
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  // At least two exponent digits: 1e16 gives "1e+16" and 0.00000015 gives "1.5e-07".
  return fmt::format("{}{}e{}{:02d}", sign, mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
}

std::string date_time_text(const DateTime& v) {
  std::string time = fmt::format("{:02d}:{:02d}:{:02d}", v.hour, v.minute, v.second);
  // The fraction appears only when it is not zero, and then with six digits: half a second is
  // ".500000".
  if (v.microsecond) time += fmt::format(".{:06d}", v.microsecond);
  if (!v.has_date) return time;
  return fmt::format("{:04d}-{:02d}-{:02d} {}", v.year, v.month, v.day, time);
}

// Looks for a date or time letter outside quoted text, escaped characters and brackets, in the
// first section alone. "yyyy-mm-dd" is a date at its first letter; "General" and "0.00" have none.
// A quote or bracket left open makes the answer false.
bool is_date_format(std::string_view code) {
  code = code.substr(0, code.find(';'));
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '\\') {
      // Skips the escaped character as well, so the d in "0\d" does not count.
      ++i;
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      // Elapsed hours, minutes and seconds are date parts; colours, locales
      // and conditions are not.
      if (!inside.empty() && inside.size() <= 2 && inside.find_first_not_of(inside.front()) == std::string_view::npos &&
          std::string_view("hHmMsS").find(inside.front()) != std::string_view::npos)
        return true;
      i = close;
    } else if (std::string_view("dmyhsDMYHS").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace kestrune::tools::documents
