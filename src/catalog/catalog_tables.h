#pragma once
// The process-wide entrance tables: one complete set, made by a load of the
// chosen catalogue copy and replaced whole by the next one. Readers take one
// set (EntryCatalog::tables()) per operation and keep it to the operation's end.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "catalog/builtin_tables.h"
#include "core/json_text.h"

namespace kestrune::catalog {

// (entrance id, playbook name).
using PlaybookKey = std::pair<std::string, std::string>;
// (entrance id, playbook name, style name).
using StyleKey = std::tuple<std::string, std::string, std::string>;

// One style of a playbook's style strip, in display order.
struct StyleRow {
  std::string name;
  std::optional<std::string> image;  // none when the document gives none
  std::string prompt;
  bool operator==(const StyleRow&) const = default;
};

// A product group of the free-mockup page.
struct MockupProduct {
  std::string name;
  std::string image;
  bool operator==(const MockupProduct&) const = default;
};

// A tile of the free-mockup page.
struct MockupEntrance {
  std::string id;
  std::string group;
  std::string title;
  std::string image;
  std::string notes;
  std::string template_id;
  std::vector<std::string> previous_template_ids;
  bool operator==(const MockupEntrance&) const = default;
};

struct CatalogTables {
  // Home cards (title, subtitle, id) and home card id -> entrance id.
  std::vector<EntranceRow> methods;
  std::map<std::string, std::string> method_category_ids;
  // Entrances (title, subtitle, id); entrance title -> custom playbook title;
  // entrance title -> playbook names (the custom playbook not among them).
  std::vector<EntranceRow> img2img_methods;
  std::map<std::string, std::string> custom_img2img_titles;
  std::map<std::string, std::vector<std::string>> img2img_playbooks;
  // Entrance ids whose task page offers a reference folder; only grows.
  std::set<std::string> optional_reference_category_keys;

  // The tables a reload starts from empty (clear_reloaded_tables).
  std::map<std::string, std::string> catalog_home_images;      // home card id -> image
  std::map<std::string, std::string> catalog_category_images;  // entrance id -> image
  std::map<PlaybookKey, std::string> catalog_playbook_images;
  std::map<PlaybookKey, std::vector<StyleRow>> catalog_style_definitions;
  std::map<StyleKey, std::vector<std::string>> catalog_style_prompts;
  std::map<StyleKey, bool> catalog_style_reference_enabled;
  std::vector<ojson> catalog_customer_service;  // entries copied whole
  std::vector<MockupProduct> catalog_mockup_products;
  std::vector<MockupEntrance> catalog_mockup_entrances;

  // Entrance ids by workflow; empty until the workflow hooks have run.
  std::set<std::string> catalog_transfer_category_ids;
  std::set<std::string> catalog_extract_name_category_ids;
  std::set<std::string> catalog_custom_name_category_ids;

  // Empties the nine tables above that a reload fills from nothing; the
  // others keep what the last load left when the next document lacks them.
  void clear_reloaded_tables();

  bool operator==(const CatalogTables&) const = default;
};

// The set in force before any document is applied: the built-in home cards and
// entrances, everything else empty.
const CatalogTables& builtin_catalog_tables();

// The title of an entrance's custom playbook: its entry in
// custom_img2img_titles, else "自定义" followed by the entrance title.
std::string custom_playbook_title(const CatalogTables& tables, const std::string& entrance_title);

}  // namespace kestrune::catalog
