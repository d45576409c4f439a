/*
 * Supplies the starting set of entrance tables, empties the part that a reload refills, and works
 * out custom playbook titles.
 */
#include "catalog/catalog_tables.h"

namespace kestrune::catalog {

// A load calls this on its private copy before applying the document. A table missing from this
// list would keep rows that the new document no longer has.
void CatalogTables::clear_reloaded_tables() {
  catalog_home_images.clear();
  catalog_category_images.clear();
  catalog_playbook_images.clear();
  catalog_style_definitions.clear();
  catalog_style_prompts.clear();
  catalog_style_reference_enabled.clear();
  catalog_customer_service.clear();
  catalog_mockup_products.clear();
  catalog_mockup_entrances.clear();
}

const CatalogTables& builtin_catalog_tables() {
  // Built on first use and kept until exit; states may therefore point at it without owning it.
  static const CatalogTables tables = [] {
    CatalogTables t;
    t.methods = builtin_methods();
    t.method_category_ids = builtin_method_category_ids();
    t.img2img_methods = builtin_img2img_methods();
    t.custom_img2img_titles = builtin_custom_img2img_titles();
    t.img2img_playbooks = builtin_img2img_playbooks();
    t.optional_reference_category_keys = builtin_optional_reference_category_keys();
    return t;
  }();
  return tables;
}

std::string custom_playbook_title(const CatalogTables& tables, const std::string& entrance_title) {
  const auto it = tables.custom_img2img_titles.find(entrance_title);
  return it != tables.custom_img2img_titles.end() ? it->second : std::string(CUSTOM_PREFIX) + entrance_title;
}

}  // namespace kestrune::catalog
