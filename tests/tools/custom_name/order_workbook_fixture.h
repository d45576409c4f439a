/*
 * Assembles in memory the member list of an .xlsx package, which still has to go through a ZIP
 * writer. book() takes Sheet values and writes the workbook, its relationships and one part per
 * sheet. Drawings are composed from the inside out: pic() goes into anchor(), anchors go into
 * drawing(), and the result is handed to book() as a further member. Strings are pasted into the
 * XML unescaped, so a caller passes markup, or text that is already escaped.
 */
#pragma once
// Order workbooks written on the spot: sheets of inline-string cells and
// floating pictures anchored in their cells.
#include <array>
#include <string>
#include <vector>

#include "support/raw_zip.h"

namespace kestrune::tools::custom_name_batch::fixtures {

using testing::RawZipEntry;

inline const std::string MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Also the stem of relationship types: REL + "/worksheet" is the type that ties a sheet to the
// workbook.
inline const std::string REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline const std::string PKG = "http://schemas.openxmlformats.org/package/2006/relationships";

// Relationships of one type; the cell reader follows only the package's own
// types, the picture reader looks at none.
inline std::string typed_rels(const std::vector<std::array<std::string, 2>>& items, const std::string& type,
                              const std::string& extra = "") {
  std::string out = "<Relationships xmlns=\"" + PKG + "\">";
  for (const auto& [id, target] : items)
    out += "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
  // The extra string goes in raw after the typed items, so it can hold whole Relationship elements
  // of another type.
  return out + extra + "</Relationships>";
}
inline std::string rels(const std::vector<std::array<std::string, 2>>& items, const std::string& extra = "") {
  return typed_rels(items, "x", extra);
}

struct Sheet {
  std::string name;
  std::string cells;          // the inside of sheetData
  std::string after = "";     // after sheetData: <drawing .../>
  std::string rels = "";      // the sheet's relationships part, or none
  // Pasted straight after a closing quote, so a value needs its own leading space.
  std::string root_attrs = "";
};

// A workbook of these sheets plus any further members (drawings, media...).
inline std::vector<RawZipEntry> book(const std::vector<Sheet>& sheets, std::vector<RawZipEntry> more = {}) {
  std::vector<RawZipEntry> out = {{.name = "[Content_Types].xml", .data = "<Types/>"},
                                  {.name = "_rels/.rels", .data = typed_rels({{"rId1", "xl/workbook.xml"}}, REL + "/officeDocument")}};
  std::string wb = "<workbook xmlns=\"" + MAIN + "\" xmlns:r=\"" + REL + "\"><sheets>";
  std::vector<std::array<std::string, 2>> wb_rels;
  // Position fixes the names: the first sheet gets sheetId 1, rId1 and sheet1.xml. The rId in the
  // workbook and the one in its relationships must agree, or the sheet's part cannot be found.
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    wb_rels.push_back({"rId" + n, "worksheets/sheet" + n + ".xml"});
    out.push_back({.name = "xl/worksheets/sheet" + n + ".xml",
                   .data = "<worksheet xmlns=\"" + MAIN + "\" xmlns:r=\"" + REL + "\"" + sheets[i].root_attrs +
                           "><sheetData>" + sheets[i].cells + "</sheetData>" + sheets[i].after + "</worksheet>",
                   .deflate = true});
    if (!sheets[i].rels.empty())
      out.push_back({.name = "xl/worksheets/_rels/sheet" + n + ".xml.rels", .data = sheets[i].rels});
  }
  out.push_back({.name = "xl/workbook.xml", .data = wb + "</sheets></workbook>"});
  out.push_back({.name = "xl/_rels/workbook.xml.rels", .data = typed_rels(wb_rels, REL + "/worksheet")});
  for (RawZipEntry& e : more) out.push_back(std::move(e));
  return out;
}

inline std::string is(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// Column and row are written as given and count from 0 in this format, so cell B3 is col 1, row 2.
inline std::string anchor(const std::string& kind, int col, int row, const std::string& inner) {
  std::string from = "<xdr:from><xdr:col>" + std::to_string(col) + "</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>" +
                     std::to_string(row) + "</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from>";
  // An absolute anchor belongs to no cell, so col and row are dropped here.
  if (kind == "absoluteAnchor") from = "<xdr:pos x=\"0\" y=\"0\"/>";
  return "<xdr:" + kind + ">" + from + inner + "<xdr:clientData/></xdr:" + kind + ">";
}
// The rid must match an Id in the drawing's own relationships part; the xdr, a and r prefixes are
// bound by drawing().
inline std::string pic(const std::string& rid) {
  return "<xdr:pic><xdr:blipFill><a:blip r:embed=\"" + rid + "\"/></xdr:blipFill></xdr:pic>";
}
inline std::string drawing(const std::string& anchors) {
  return "<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"" +
         REL + "\">" + anchors + "</xdr:wsDr>";
}

}  // namespace kestrune::tools::custom_name_batch::fixtures
