/*
 * Finds the sheets of a workbook by following relationship ids from one part to the next, on XML
 * text the caller has already extracted. The calls build on one another: workbook_part gives the
 * path of the main part, relationships_part the path of its relationships, and workbook_sheets
 * joins the two texts by id. Targets go through resolve_part, so the paths returned start at the
 * package root and carry no leading slash. Input that cannot be followed ends in a WorkbookError
 * naming the part, target or sheet concerned.
 */
#include "core/xlsx_workbook.h"

#include <pugixml.hpp>

#include <cstdlib>
#include <map>
#include <set>

namespace kestrune::xlsx {

namespace {

constexpr std::string_view BROKEN = "表格文件已损坏，无法读取工作表：";

// The document holds its own copy of the text, so `xml` may go away afterwards. Nodes and
// attribute values taken from the document are valid just as long as it lives.
pugi::xml_document parse(std::string_view xml, std::string_view part) {
  pugi::xml_document doc;
  // No entity expansion beyond the XML built-ins; pugixml never fetches.
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!parsed) throw WorkbookError(std::string(BROKEN) + std::string(part));
  return doc;
}

// An attribute by its local name, any prefix ("r:id" gives "id" with the
// relationships namespace, which is the only prefixed one a workbook uses).
const char* attribute(const pugi::xml_node& node, std::string_view name, bool prefixed) {
  for (pugi::xml_attribute a : node.attributes()) {
    const std::string_view full(a.name());
    const bool has_prefix = full.find(':') != std::string_view::npos;
    if (has_prefix == prefixed && local_name(a.name()) == name) return a.value();
  }
  // Null means the attribute is absent; one that is present but blank gives "". Callers rely on
  // the difference.
  return nullptr;
}

struct Relationship {
  std::string type;
  std::string target;
  bool external = false;
};

std::map<std::string, Relationship> relationships(std::string_view xml, std::string_view part) {
  // Keyed by id, so iteration follows the text order of the ids and not the document. When an id
  // occurs twice, the later relationship replaces the earlier.
  std::map<std::string, Relationship> out;
  const pugi::xml_document doc = parse(xml, part);
  for (pugi::xml_node r : children(doc.document_element(), "Relationship")) {
    // pugixml gives "" for a missing attribute, not null, so the string_view below can be built; a
    // missing TargetMode counts as internal.
    const char* mode = r.attribute("TargetMode").value();
    out[r.attribute("Id").value()] = {r.attribute("Type").value(), r.attribute("Target").value(),
                                      std::string_view(mode) == "External"};
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Just the end of the type is compared, because the transitional and strict forms of the format
// put different namespaces before it. The slash belongs to the suffix, which is why the two macro
// sheet types need a test each.
SheetKind kind_of(std::string_view type) {
  if (ends_with(type, "/worksheet")) return SheetKind::worksheet;
  if (ends_with(type, "/chartsheet")) return SheetKind::chartsheet;
  if (ends_with(type, "/dialogsheet")) return SheetKind::dialogsheet;
  if (ends_with(type, "/xlMacrosheet") || ends_with(type, "/xlIntlMacrosheet")) return SheetKind::macrosheet;
  return SheetKind::other;
}

}  // namespace

std::string_view local_name(const char* name) {
  std::string_view n(name);
  const std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c : node.children())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

std::vector<pugi::xml_node> children(const pugi::xml_node& node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c : node.children())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) out.push_back(c);
  return out;
}

// Keeps a stack of path pieces: the source's folder first, then the target's pieces on top. From
// "xl/workbook.xml", the target "../docProps/./app.xml" starts with [xl], ".." removes it, "." is
// skipped, and the result is "docProps/app.xml".
std::string resolve_part(std::string_view source_part, std::string_view target) {
  // This also guards the front() call below, which needs at least one character.
  if (target.empty()) throw WorkbookError(std::string(BROKEN) + std::string(source_part));
  std::vector<std::string> pieces;
  std::string_view rest = target;
  if (rest.front() == '/') {
    rest.remove_prefix(1);
  } else {
    const std::size_t slash = source_part.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? std::string_view() : source_part.substr(0, slash);
    while (!folder.empty()) {
      const std::size_t s = folder.find('/');
      // Without a further slash, s is npos and substr takes the whole remainder.
      pieces.emplace_back(folder.substr(0, s));
      folder = s == std::string_view::npos ? std::string_view() : folder.substr(s + 1);
    }
  }
  while (!rest.empty()) {
    const std::size_t s = rest.find('/');
    const std::string_view piece = rest.substr(0, s);
    rest = s == std::string_view::npos ? std::string_view() : rest.substr(s + 1);
    // Doubled and trailing slashes leave empty pieces, which are dropped: "a//b" reads as "a/b".
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // With no folder left to remove, ".." would climb above the package root.
      if (pieces.empty()) throw WorkbookError(std::string(BROKEN) + std::string(target));
      pieces.pop_back();
      continue;
    }
    pieces.emplace_back(piece);
  }
  // A target can use itself up, such as "/" or, seen from "xl/workbook.xml", "..": it names the
  // root and no part.
  if (pieces.empty()) throw WorkbookError(std::string(BROKEN) + std::string(target));
  std::string out;
  for (const std::string& p : pieces) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string relationships_part(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  // A part in the package root has no folder to put in front: "workbook.xml" gives
  // "_rels/workbook.xml.rels".
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

std::string workbook_part(std::string_view package_relationships_xml) {
  // Should several relationships match, the one whose id sorts first wins, so "rId10" comes before
  // "rId2". The empty source part makes the target relative to the package root.
  for (const auto& [id, rel] : relationships(package_relationships_xml, "_rels/.rels"))
    if (!rel.external && ends_with(rel.type, "/officeDocument")) return resolve_part("", rel.target);
  throw WorkbookError(std::string(BROKEN) + "_rels/.rels");
}

std::string related_part(std::string_view workbook_part, std::string_view workbook_relationships_xml,
                         std::string_view type_suffix) {
  for (const auto& [id, rel] : relationships(workbook_relationships_xml, relationships_part(workbook_part)))
    if (!rel.external && ends_with(rel.type, type_suffix)) return resolve_part(workbook_part, rel.target);
  return {};
}

WorkbookSheets workbook_sheets(std::string_view workbook_part, std::string_view workbook_xml,
                               std::string_view workbook_relationships_xml) {
  const auto rels = relationships(workbook_relationships_xml, relationships_part(workbook_part));
  const pugi::xml_document doc = parse(workbook_xml, workbook_part);
  const pugi::xml_node workbook = doc.document_element();
  WorkbookSheets out;
  // Two sheets of one part are no workbook a spreadsheet program writes, and
  // each would read that part again.
  std::set<std::string> parts;
  for (pugi::xml_node sheet : children(child(workbook, "sheets"), "sheet")) {
    // The prefixed id is the link to the relationships. A sheet without one is treated like a
    // sheet whose id is unknown: both give rels.end().
    const char* id = attribute(sheet, "id", true);
    const auto rel = id ? rels.find(id) : rels.end();
    if (rel == rels.end() || rel->second.external)
      throw WorkbookError(std::string(BROKEN) + sheet.attribute("name").value());
    const char* state = attribute(sheet, "state", false);
    std::string part = resolve_part(workbook_part, rel->second.target);
    // Comparing resolved paths catches one part written in two ways, such as
    // "worksheets/sheet1.xml" and "/xl/worksheets/sheet1.xml". The set takes a copy, since `part`
    // is moved into the entry below.
    if (!parts.insert(part).second) throw WorkbookError(std::string(BROKEN) + sheet.attribute("name").value());
    out.sheets.push_back({sheet.attribute("name").value(), state && *state ? state : "visible",
                          kind_of(rel->second.type), std::move(part)});
  }
  if (out.sheets.empty()) throw WorkbookError(std::string(BROKEN) + std::string(workbook_part));
  // child() on an empty node gives an empty node again, so a missing bookViews needs no test of
  // its own. The first workbookView decides.
  const pugi::xml_node view = child(child(workbook, "bookViews"), "workbookView");
  if (const char* tab = view ? attribute(view, "activeTab", false) : nullptr) {
    char* end = nullptr;
    // The whole text must be a number within the list. With three sheets "2" picks the third,
    // while "3", "2x" and "" leave the first active; "-1" wraps to a huge value and fails the
    // range test.
    const unsigned long index = std::strtoul(tab, &end, 10);
    if (end != tab && *end == '\0' && index < out.sheets.size()) out.active = index;
  }
  return out;
}

}  // namespace kestrune::xlsx
