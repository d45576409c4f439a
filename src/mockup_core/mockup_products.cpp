#include "mockup_core/mockup_products.h"

#include <set>
#include <string>

#include "core/settings_values.h"

namespace kestrune::mockups {

namespace {

const ojson& builtin_entrances() {
  static const ojson entrances = ojson::array({ojson{{"id", "builtin_round_tablecloth_1"},
                                                     {"group", "圆桌布"},
                                                     {"title", "圆桌布模版1"},
                                                     {"image", DEFAULT_IMAGE},
                                                     {"notes", ""},
                                                     {"template_id", "round_tablecloth"}}});
  return entrances;
}

// A member as trimmed text; empty when absent or not set.
std::string trimmed(const ojson& object, const char* key) { return settings_text(object, key); }

}  // namespace

const std::vector<catalog::MockupProduct>& default_products() {
  static const std::vector<catalog::MockupProduct> products = {{"圆桌布", DEFAULT_IMAGE}};
  return products;
}

std::vector<catalog::MockupProduct> product_config(const ojson& document) {
  const ojson* list = settings_value(document, "mockup_products");
  if (!list || !list->is_array()) return default_products();
  std::vector<catalog::MockupProduct> products;
  std::set<std::string> taken;
  for (const ojson& element : *list) {
    if (!element.is_object()) continue;
    std::string name = trimmed(element, "name");
    if (name.empty() || !taken.insert(name).second) continue;
    products.push_back({std::move(name), trimmed(element, "image")});
  }
  return products;
}

std::vector<catalog::MockupEntrance> entrance_config(const ojson& document) {
  const ojson* found = settings_value(document, "mockup_entrances");
  const ojson& list = found ? *found : builtin_entrances();
  std::vector<catalog::MockupEntrance> entrances;
  if (!list.is_array()) return entrances;
  std::set<std::string> taken;
  for (const ojson& element : list) {
    if (!element.is_object()) continue;
    catalog::MockupEntrance entrance;
    entrance.id = trimmed(element, "id");
    entrance.group = trimmed(element, "group");
    if (entrance.id.empty() || entrance.group.empty() || taken.count(entrance.id)) continue;
    taken.insert(entrance.id);
    entrance.title = trimmed(element, "title");
    if (entrance.title.empty()) entrance.title = "新模版";
    entrance.image = trimmed(element, "image");
    entrance.notes = trimmed(element, "notes");
    entrance.template_id = trimmed(element, "template_id");
    if (const ojson* previous = settings_value(element, "previous_template_ids"); previous && previous->is_array()) {
      for (const ojson& id : *previous)
        if (id.is_string()) entrance.previous_template_ids.push_back(id.get<std::string>());
    }
    entrances.push_back(std::move(entrance));
  }
  return entrances;
}

}  // namespace kestrune::mockups
