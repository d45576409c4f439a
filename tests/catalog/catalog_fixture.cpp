/*
 * Puts catalogue copies on disk, hands the loader hooks that read lists straight from a document,
 * and flattens a loaded table set into one JSON value for comparison. JSON documents are turned to
 * text first and then take the same path as plain text, which creates the parent folder before
 * writing. A test that needs an exact file time sets it after its last write, because writing
 * moves the time.
 */
#include "catalog_fixture.h"

#include <fcntl.h>

#include <stdexcept>

#include "core/settings_values.h"

namespace kestrune::catalog::testing {

void Installation::write(const fs::path& file, const ojson& doc, const std::string& prefix) const {
  JsonStyle style;
  style.indent = 2;
  style.ensure_ascii = false;
  // The prefix goes in front of the JSON unchanged, so a test can put bytes there that are not
  // part of the document.
  write_text(file, prefix + dumps(doc, style));
}

void Installation::write_text(const fs::path& file, const std::string& text) const {
  fs::create_directories(file.parent_path());
  kestrune::testing::write_file(file, text);
}

CatalogHooks passing_hooks() {
  CatalogHooks hooks;
  hooks.support_items = [](const ojson& doc) {
    std::vector<ojson> out;
    // A null result or a value that is not an array gives an empty list, so a document without
    // this list still loads.
    if (const ojson* list = settings_value(doc, "customer_service"); list && list->is_array())
      for (const ojson& e : *list) out.push_back(e);
    return out;
  };
  hooks.product_config = [](const ojson& doc) {
    std::vector<MockupProduct> out;
    if (const ojson* list = settings_value(doc, "mockup_products"); list && list->is_array())
      for (const ojson& e : *list) out.push_back({settings_text(e, "name"), settings_text(e, "image")});
    return out;
  };
  hooks.entrance_config = [](const ojson& doc) {
    std::vector<MockupEntrance> out;
    if (const ojson* list = settings_value(doc, "mockup_entrances"); list && list->is_array())
      for (const ojson& e : *list) out.push_back({.id = settings_text(e, "id"), .group = settings_text(e, "group")});
    return out;
  };
  return hooks;
}

namespace {

ojson rows(const std::vector<EntranceRow>& rows) {
  // Starting from an explicit array makes an empty table show as [] and not as null.
  ojson out = ojson::array();
  for (const auto& r : rows) out.push_back({r.title, r.subtitle, r.id});
  return out;
}

// Turns a map into a list of key and value entries in the map's own order. Keys pass through
// ojson, so they need not be strings, as the member names of a JSON object must be.
template <class Map, class F>
ojson keyed(const Map& map, F value) {
  ojson out = ojson::array();
  for (const auto& [key, v] : map) out.push_back({ojson(key), value(v)});
  return out;
}

// A template because of its auto parameter, so its bare name cannot be passed to keyed, which has
// to deduce one type for its function. That is why the callers wrap it in a lambda.
ojson ident(const auto& v) { return ojson(v); }

}  // namespace

// The tables are listed by hand, and EXPECT_TABLES_EQ sees only what is written here: a table
// added to CatalogTables must be added here too, or differences in it go unnoticed.
ojson describe(const CatalogTables& t) {
  ojson out = ojson::object();
  out["methods"] = rows(t.methods);
  out["method_category_ids"] = t.method_category_ids;
  out["img2img_methods"] = rows(t.img2img_methods);
  out["custom_img2img_titles"] = t.custom_img2img_titles;
  out["img2img_playbooks"] = t.img2img_playbooks;
  out["optional_reference_category_keys"] = t.optional_reference_category_keys;
  out["catalog_home_images"] = t.catalog_home_images;
  out["catalog_category_images"] = t.catalog_category_images;
  out["catalog_playbook_images"] = keyed(t.catalog_playbook_images, [](const auto& v) { return ident(v); });
  out["catalog_style_definitions"] = keyed(t.catalog_style_definitions, [](const std::vector<StyleRow>& v) {
    ojson list = ojson::array();
    // A style without an image becomes null, which keeps it apart from one whose image is an empty
    // string.
    for (const StyleRow& r : v) list.push_back({r.name, r.image ? ojson(*r.image) : ojson(nullptr), r.prompt});
    return list;
  });
  out["catalog_style_prompts"] = keyed(t.catalog_style_prompts, [](const auto& v) { return ident(v); });
  out["catalog_style_reference_enabled"] =
      keyed(t.catalog_style_reference_enabled, [](const auto& v) { return ident(v); });
  out["catalog_customer_service"] = t.catalog_customer_service;
  ojson products = ojson::array();
  for (const auto& p : t.catalog_mockup_products) products.push_back({p.name, p.image});
  out["catalog_mockup_products"] = products;
  ojson entrances = ojson::array();
  for (const auto& e : t.catalog_mockup_entrances)
    entrances.push_back({e.id, e.group, e.title, e.image, e.notes, e.template_id, e.previous_template_ids});
  out["catalog_mockup_entrances"] = entrances;
  out["catalog_transfer_category_ids"] = t.catalog_transfer_category_ids;
  out["catalog_extract_name_category_ids"] = t.catalog_extract_name_category_ids;
  out["catalog_custom_name_category_ids"] = t.catalog_custom_name_category_ids;
  return out;
}

void set_mtime(const fs::path& file, long seconds, long nanoseconds) {
  // The first entry is the access time and the second the modification time; both get the same
  // value. The file must already exist, and the nanoseconds must stay below 1000000000, or the
  // call fails and the test stops here.
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

}  // namespace kestrune::catalog::testing
