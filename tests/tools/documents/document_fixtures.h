/*
 * Turns short XML strings into whole .docx and .xlsx files held in memory. For each format one
 * function builds the list of members and another packs it with raw_zip, so a test can alter, drop
 * or add members between the two steps. Word input passes through word_document_xml, word_members
 * and docx_bytes; a workbook is described by a WorkbookFixture and expanded by workbook_members.
 * Contents are inserted unescaped and unchecked, which lets a test plant malformed XML.
 */
#pragma once
// Word files and workbooks made on the spot from XML strings, for the readers'
// tests: stored or deflated members through the raw ZIP writer.
#include <string>
#include <vector>

#include "support/raw_zip.h"

namespace kestrune::testing {

inline constexpr const char* WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

inline std::string word_document_xml(const std::string& body) {
  // The std::string at the front is needed: WORD_NS is a plain pointer, and two pointers cannot be
  // added.
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"") +
         WORD_NS + "\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><w:body>" + body +
         "</w:body></w:document>";
}

// Takes the entire document part, not just a body, so a test can also supply a wrong root.
inline std::vector<RawZipEntry> word_members(const std::string& document_xml) {
  return {
      {.name = "[Content_Types].xml", .data = "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>", .deflate = true},
      {.name = "word/document.xml", .data = document_xml, .deflate = true},
  };
}

inline std::string docx_bytes(const std::string& body) { return raw_zip(word_members(word_document_xml(body))); }

struct SheetFixture {
  std::string name;
  std::string rows;            // the inside of sheetData
  std::string state = "";      // "", "hidden", "veryHidden"
  // Makes an empty chartsheet part instead of a worksheet; rows is then ignored.
  bool chart = false;
};

struct WorkbookFixture {
  std::vector<SheetFixture> sheets;
  // A cell with t="s" names its string by its position here, counted from 0.
  std::vector<std::string> shared;  // the inside of each <si>
  std::string styles;               // the whole styles part, or none
  bool date1904 = false;
  std::string prefix;               // "x:" gives every element of the parts a prefix
};

inline std::vector<RawZipEntry> workbook_members(const WorkbookFixture& w) {
  const std::string p = w.prefix;
  // Drops the trailing colon: "x:" gives xmlns:x, while an empty prefix gives plain xmlns. Rows,
  // shared strings and styles are inserted as given, without the prefix.
  const std::string ns = p.empty() ? "xmlns" : "xmlns:" + p.substr(0, p.size() - 1);
  const std::string main = "\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::vector<RawZipEntry> out;
  out.push_back({.name = "[Content_Types].xml", .data = "<Types/>"});
  // A test erases this entry by its index, so it has to stay second in the list.
  out.push_back({.name = "_rels/.rels",
                 .data = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                         "<Relationship Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/>"
                         "</Relationships>"});
  std::string book = "<" + p + "workbook " + ns + "=" + main + " xmlns:r=\"" + rel + "\">";
  if (w.date1904) book += "<" + p + "workbookPr date1904=\"1\"/>";
  book += "<" + p + "sheets>";
  std::string rels = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (std::size_t i = 0; i < w.sheets.size(); ++i) {
    const SheetFixture& s = w.sheets[i];
    const std::string id = "rId" + std::to_string(i + 1);
    book += "<" + p + "sheet name=\"" + s.name + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"" +
            (s.state.empty() ? "" : " state=\"" + s.state + "\"") + "/>";
    // Both kinds share one counter: a chart in second place becomes chartsheets/sheet2.xml with
    // rId2.
    const std::string part = (s.chart ? "chartsheets/sheet" : "worksheets/sheet") + std::to_string(i + 1) + ".xml";
    rels += "<Relationship Id=\"" + id + "\" Type=\"" + rel + (s.chart ? "/chartsheet" : "/worksheet") +
            "\" Target=\"" + part + "\"/>";
    const std::string xml = s.chart ? "<" + p + "chartsheet " + ns + "=" + main + "/>"
                                    : "<" + p + "worksheet " + ns + "=" + main + "><" + p + "sheetData>" + s.rows +
                                          "</" + p + "sheetData></" + p + "worksheet>";
    out.push_back({.name = "xl/" + part, .data = xml, .deflate = true});
  }
  book += "</" + p + "sheets></" + p + "workbook>";
  if (!w.shared.empty()) {
    // The ids rIdS and rIdT cannot clash with the numbered ids of the sheets.
    rels += "<Relationship Id=\"rIdS\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    std::string sst = "<" + p + "sst " + ns + "=" + main + ">";
    for (const std::string& si : w.shared) sst += "<" + p + "si>" + si + "</" + p + "si>";
    sst += "</" + p + "sst>";
    out.push_back({.name = "xl/sharedStrings.xml", .data = sst, .deflate = true});
  }
  if (!w.styles.empty()) {
    rels += "<Relationship Id=\"rIdT\" Type=\"" + rel + "/styles\" Target=\"styles.xml\"/>";
    out.push_back({.name = "xl/styles.xml", .data = w.styles, .deflate = true});
  }
  // Closed only now, because the optional parts above add their own relationships.
  rels += "</Relationships>";
  out.push_back({.name = "xl/workbook.xml", .data = book, .deflate = true});
  out.push_back({.name = "xl/_rels/workbook.xml.rels", .data = rels, .deflate = true});
  return out;
}

inline std::string xlsx_bytes(const WorkbookFixture& w) { return raw_zip(workbook_members(w)); }

}  // namespace kestrune::testing
