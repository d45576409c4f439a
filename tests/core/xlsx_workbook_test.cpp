/*
 * Follows the lookup chain of an xlsx package using XML built in memory, with no archive involved.
 * The package relationships lead to the workbook part, and the workbook's own relationships then
 * turn each sheet's r:id into a part name. Targets are resolved against the part that holds them,
 * and a chain that breaks on the way ends in WorkbookError.
 */
#include "core/xlsx_workbook.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrune::xlsx {
namespace {

// Serves twice: as the prefix of each relationship's Type, and as the namespace bound to r: in the
// workbook XML.
constexpr const char* RELS_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The arguments are pasted in unescaped, so they must not contain quotes, ampersands or angle
// brackets.
std::string relationship(const std::string& id, const std::string& kind, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + RELS_NS + "/" + kind + "\" Target=\"" + target + "\"/>";
}

std::string rels(const std::string& body) {
  return "<?xml version=\"1.0\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         body + "</Relationships>";
}

// A relative target starts from the folder of its source part, a leading slash starts from the
// package root, and an empty source stands for the package itself.
TEST(XlsxWorkbook, PartsResolveFromTheirSource) {
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"xl/workbook.xml", "worksheets/sheet1.xml"}, "xl/worksheets/sheet1.xml"},
      {{"xl/workbook.xml", "/xl/worksheets/sheet2.xml"}, "xl/worksheets/sheet2.xml"},
      {{"xl/workbook.xml", "./styles.xml"}, "xl/styles.xml"},
      {{"xl/worksheets/sheet1.xml", "../drawings/d1.xml"}, "xl/drawings/d1.xml"},
      {{"", "xl/workbook.xml"}, "xl/workbook.xml"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(resolve_part(in.first, in.second), out) << in.second;
  // From xl/ the first ".." reaches the root and the second would leave the package. An empty
  // target and "/" name no part at all.
  for (const char* bad : {"", "../../x.xml", "/..", "/"}) EXPECT_THROW(resolve_part("xl/workbook.xml", bad), WorkbookError) << bad;
  EXPECT_EQ(relationships_part("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
  EXPECT_EQ(relationships_part("book.xml"), "_rels/book.xml.rels");
}

TEST(XlsxWorkbook, SheetsInTabOrderWithTheActiveTab) {
  const std::string package = rels(relationship("rId1", "officeDocument", "/xl/workbook.xml") +
                                   relationship("rId2", "extended-properties", "docProps/app.xml"));
  EXPECT_EQ(workbook_part(package), "xl/workbook.xml");
  // The relationships are listed in a different order from the tabs, and neither the rId numbers
  // nor the sheetId values ascend in tab order, so only the order of the sheet elements can give
  // the expected result.
  const std::string book_rels =
      rels(relationship("rId3", "worksheet", "worksheets/sheet1.xml") +
           relationship("rId1", "chartsheet", "/xl/chartsheets/sheet1.xml") +
           relationship("rId2", "worksheet", "worksheets/sheet2.xml") + relationship("rId9", "styles", "styles.xml"));
  // The x: prefix makes sure that elements are found whatever prefix the document binds to the
  // spreadsheet namespace.
  const std::string book =
      "<x:workbook xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" +
      std::string(RELS_NS) +
      "\"><x:bookViews><x:workbookView activeTab=\"2\"/></x:bookViews><x:sheets>"
      "<x:sheet name=\"封面\" sheetId=\"1\" r:id=\"rId3\" state=\"hidden\"/>"
      "<x:sheet name=\"图表\" sheetId=\"5\" r:id=\"rId1\"/>"
      "<x:sheet name=\"数据\" sheetId=\"2\" r:id=\"rId2\"/></x:sheets></x:workbook>";
  const WorkbookSheets sheets = workbook_sheets("xl/workbook.xml", book, book_rels);
  ASSERT_EQ(sheets.sheets.size(), 3u);
  // activeTab is a zero-based index that counts hidden sheets and chartsheets too, so 2 is the
  // third tab, 数据.
  EXPECT_EQ(sheets.active, 2u);
  EXPECT_EQ(sheets.sheets[0].name, "封面");
  EXPECT_EQ(sheets.sheets[0].state, "hidden");
  EXPECT_EQ(sheets.sheets[0].part, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(sheets.sheets[1].kind, SheetKind::chartsheet);
  EXPECT_EQ(sheets.sheets[1].part, "xl/chartsheets/sheet1.xml");
  EXPECT_EQ(sheets.sheets[2].state, "visible");
  EXPECT_EQ(sheets.sheets[2].kind, SheetKind::worksheet);
  // The kind is matched as the ending of the relationship Type. A kind that is absent gives an
  // empty string, not an exception.
  EXPECT_EQ(related_part("xl/workbook.xml", book_rels, "/styles"), "xl/styles.xml");
  EXPECT_EQ(related_part("xl/workbook.xml", book_rels, "/sharedStrings"), "");

  // No active tab, or one out of range: the first sheet.
  std::string plain = book;
  // 14 is the length of the attribute with its leading space, which leaves the element well
  // formed.
  plain.replace(plain.find(" activeTab=\"2\""), 14, "");
  EXPECT_EQ(workbook_sheets("xl/workbook.xml", plain, book_rels).active, 0u);
  std::string beyond = book;
  // Only activeTab matches this pattern, since sheetId="2" is not followed by "/>". With three
  // sheets, 7 is past the end.
  beyond.replace(beyond.find("\"2\"/>"), 3, "\"7\"");
  EXPECT_EQ(workbook_sheets("xl/workbook.xml", beyond, book_rels).active, 0u);
}

TEST(XlsxWorkbook, BrokenWorkbooksAreRefused) {
  const std::string book_rels = rels(relationship("rId1", "worksheet", "worksheets/sheet1.xml"));
  const std::string ns = " xmlns:r=\"" + std::string(RELS_NS) + "\"";
  const std::vector<std::string> books = {
      "<workbook",                                                                  // no XML
      "<workbook" + ns + "><sheets/></workbook>",                                    // no sheets
      "<workbook" + ns + "><sheets><sheet name=\"a\" r:id=\"rId7\"/></sheets></workbook>",  // no relationship
  };
  for (const std::string& book : books)
    EXPECT_THROW(workbook_sheets("xl/workbook.xml", book, book_rels), WorkbookError) << book;
  EXPECT_THROW(workbook_part(rels("")), WorkbookError);
}

}  // namespace
}  // namespace kestrune::xlsx
