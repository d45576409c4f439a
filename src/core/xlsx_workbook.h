#pragma once
// The sheet list of an XLSX workbook, read from its parts' texts alone: the
// package relationships name the workbook part, the workbook part lists its
// sheets in tab order and marks the active tab, and the workbook's
// relationships name each sheet's part. Every reader and filler of workbooks
// takes its sheets from here. Pure: no file is opened.
#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kestrune::xlsx {

// A workbook whose parts do not describe its sheets.
KESTRUNE_ERROR_CLASS(WorkbookError, Error);

enum class SheetKind { worksheet, chartsheet, dialogsheet, macrosheet, other };

struct SheetEntry {
  std::string name;
  std::string state;  // "visible", "hidden" or "veryHidden"
  SheetKind kind = SheetKind::other;
  std::string part;   // the sheet's part in the package, "xl/worksheets/sheet1.xml"
};

struct WorkbookSheets {
  std::vector<SheetEntry> sheets;  // in tab order
  std::size_t active = 0;          // index into sheets
};

// Workbook parts may give their elements a prefix ("x:sheet"); these look
// at the local part of a name only.
std::string_view local_name(const char* name);
// The first child element of `node` with the local name `name`; empty when none.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name);
// Every such child element, in document order.
std::vector<pugi::xml_node> children(const pugi::xml_node& node, std::string_view name);

// The part a relationship target names, seen from `source_part`: an absolute
// target ("/xl/a.xml") from the package root, a relative one from the source
// part's folder, "." and ".." resolved. Throws WorkbookError for a target that
// leaves the package or is empty.
std::string resolve_part(std::string_view source_part, std::string_view target);

// The relationships part of `part`: "xl/_rels/workbook.xml.rels" for
// "xl/workbook.xml".
std::string relationships_part(std::string_view part);

// The workbook part that the package relationships ("_rels/.rels") name as
// the office document.
std::string workbook_part(std::string_view package_relationships_xml);

// The part of the workbook's relationship of type `type_suffix` ("/styles",
// "/sharedStrings"), or "" when it has none.
std::string related_part(std::string_view workbook_part, std::string_view workbook_relationships_xml,
                         std::string_view type_suffix);

// The sheets of `workbook_xml` (the part `workbook_part`) with its
// relationships. The active tab is workbookView's activeTab (0 when absent);
// one out of range counts as the first. Throws WorkbookError for text that is
// no XML, a workbook without sheets, a sheet whose relationship is missing, or
// two sheets of one part.
WorkbookSheets workbook_sheets(std::string_view workbook_part, std::string_view workbook_xml,
                               std::string_view workbook_relationships_xml);

}  // namespace kestrune::xlsx
