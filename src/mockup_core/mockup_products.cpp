/*
 * Turns a catalogue document and the published template records into the lists and rows the
 * free-mockup page shows. product_config and entrance_config read the document leniently: elements
 * that are no objects, lack a needed text or repeat a name or id are dropped without an error.
 * Their results go, together with the records, into product_entries and merge_entrances, while
 * template_entries picks out one group. These three first pass the records through
 * normalized_templates, so grouping and joining see the built-in template under its current names.
 * Records are held to a stricter rule: one that is no object throws.
 */
#include "mockup_core/mockup_products.h"

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/settings_values.h"
#include "core/text.h"
#include "mockup_core/mockup_package.h"

namespace kestrune::mockups {

namespace {

constexpr const char* BUILTIN_TEMPLATE_ID = "round_tablecloth";
constexpr const char* BUILTIN_TITLE = "圆桌布模版1";
constexpr const char* DEFAULT_ENTRANCE_TITLE = "新模版";

const ojson& builtin_entrances() {
  // The explicit array call makes this a list of one object, the shape of a document's
  // mockup_entrances, so entrance_config can run the same loop over either.
  static const ojson entrances = ojson::array({ojson{{"id", "builtin_round_tablecloth_1"},
                                                     {"group", BUILTIN_GROUP},
                                                     {"title", BUILTIN_TITLE},
                                                     {"image", DEFAULT_IMAGE},
                                                     {"notes", ""},
                                                     {"template_id", BUILTIN_TEMPLATE_ID}}});
  return entrances;
}

ojson builtin_template() {
  return ojson{{"id", BUILTIN_TEMPLATE_ID},
               {"title", BUILTIN_TITLE},
               {"group", BUILTIN_GROUP},
               {"local_image", DEFAULT_IMAGE},
               {"pending", true}};
}

const ojson& record_object(const ojson& record) {
  // Tested before a key is looked up, because contains answers false for a non-object and the
  // failure would then be reported as a missing field instead of a wrong type.
  if (!record.is_object()) throw FieldTypeError("模板记录不是JSON对象");
  return record;
}

// A field the record must carry, read as text.
std::string required_text(const ojson& record, const char* key) {
  // Only presence is checked: a null or blank field passes and comes back as an empty text.
  if (!record_object(record).contains(key)) throw MissingFieldError(fmt::format("模板记录缺少字段：{}", key));
  return text_field(record, key);
}

}  // namespace

const std::vector<catalog::MockupProduct>& default_products() {
  static const std::vector<catalog::MockupProduct> products = {{BUILTIN_GROUP, DEFAULT_IMAGE}};
  return products;
}

std::string text_field(const ojson& object, std::string_view key, std::string_view fallback) {
  const ojson* value = settings_value(object, key);
  // Null counts as absent, but a blank text does not: it gives an empty result instead of the
  // fallback, so a caller that wants a default for blanks must test again.
  if (!value || value->is_null()) return text::strip(fallback);
  return text::strip(json_text_form(*value));
}

std::vector<catalog::MockupProduct> product_config(const ojson& document) {
  const ojson* list = settings_value(document, "mockup_products");
  if (!list || !list->is_array()) return default_products();
  std::vector<catalog::MockupProduct> products;
  std::set<std::string> taken;
  for (const ojson& element : *list) {
    if (!element.is_object()) continue;
    std::string name = text_field(element, "name");
    // The insert tests and claims the name in one step, so the first product of a name wins: "A",
    // " A " and "B" give A and B.
    if (name.empty() || !taken.insert(name).second) continue;
    products.push_back({std::move(name), text_field(element, "image")});
  }
  // A list that is empty, or whose elements were all dropped, gives an empty result here, not the
  // defaults; product_entries then fills them in.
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
    entrance.id = text_field(element, "id");
    entrance.group = text_field(element, "group");
    // The id is claimed only once both texts are there, so an element without a group does not
    // block a later complete one with the same id.
    if (entrance.id.empty() || entrance.group.empty() || taken.count(entrance.id)) continue;
    taken.insert(entrance.id);
    entrance.title = text_field(element, "title", DEFAULT_ENTRANCE_TITLE);
    // The fallback above covers an absent or null title; one that is present but blank arrives
    // empty and gets its default here.
    if (entrance.title.empty()) entrance.title = DEFAULT_ENTRANCE_TITLE;
    entrance.image = text_field(element, "image");
    entrance.notes = text_field(element, "notes");
    entrance.template_id = text_field(element, "template_id");
    if (const ojson* previous = settings_value(element, "previous_template_ids"); previous && previous->is_array()) {
      for (const ojson& id : *previous)
        if (id.is_string()) entrance.previous_template_ids.push_back(id.get<std::string>());
    }
    entrances.push_back(std::move(entrance));
  }
  return entrances;
}

std::vector<ojson> normalized_templates(const std::vector<ojson>& items) {
  std::vector<ojson> out;
  out.reserve(items.size());
  for (const ojson& item : items) {
    ojson copy = record_object(item);
    if (text_field(copy, "id") == BUILTIN_TEMPLATE_ID) {
      // Only the exact legacy names are replaced, so a group or title set to anything else
      // survives, and a second pass finds nothing to change.
      if (copy.contains("group") && text_field(copy, "group") == "桌布套图") copy["group"] = BUILTIN_GROUP;
      if (copy.contains("title")) {
        const std::string title = text_field(copy, "title");
        if (title == "圆桌布 · 九图整套" || title == "圆桌布 · 9张整套（场景＋尺寸＋洗涤）") copy["title"] = BUILTIN_TITLE;
      }
      // The key is tested, not its value, so a picture that is explicitly null stays null.
      if (!copy.contains("local_image")) copy["local_image"] = DEFAULT_IMAGE;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<ojson> product_entries(const std::vector<ojson>& items,
                                   const std::vector<catalog::MockupProduct>& configured) {
  const std::vector<catalog::MockupProduct>& products = configured.empty() ? default_products() : configured;
  std::vector<ojson> tiles;
  std::set<std::string> known;
  for (const catalog::MockupProduct& product : products) {
    tiles.push_back(ojson{{"name", product.name}, {"image", product.image}, {"title", product.name}, {"group", product.name}});
    known.insert(product.name);
  }
  for (const ojson& record : normalized_templates(items)) {
    const std::string group = required_text(record, "group");
    // Configured products are already in the set, so their records add no tile. With A configured,
    // records of groups B, A, B give the tiles A and B, and B is pictured by its first record even
    // when only a later one has a picture.
    if (!known.insert(group).second) continue;
    const auto picture = record.find("local_image");
    tiles.push_back(ojson{{"name", group},
                          {"title", group},
                          {"group", group},
                          {"image", picture == record.end() ? ojson(nullptr) : *picture}});
  }
  return tiles;
}

std::vector<ojson> template_entries(const std::vector<ojson>& items, std::string_view group, bool fallback) {
  std::vector<ojson> out;
  for (ojson& record : normalized_templates(items))
    if (record.contains("group") && text_field(record, "group") == group) out.push_back(std::move(record));
  // Reached also when records exist but none is in this group.
  if (fallback && out.empty() && group == BUILTIN_GROUP) out.push_back(builtin_template());
  return out;
}

std::vector<ojson> merge_entrances(const std::vector<ojson>& items,
                                   const std::vector<catalog::MockupEntrance>& configured, bool admin) {
  // Published packages by id: a later record of an id takes the earlier one's place.
  std::vector<ojson> published;
  std::map<std::string, size_t> place;
  for (ojson& record : normalized_templates(items)) {
    const std::string id = required_text(record, "id");
    if (auto it = place.find(id); it != place.end()) {
      // Overwriting in place keeps the index stored for the id valid: ids a, b, a leave two
      // records, the second a followed by b.
      published[it->second] = std::move(record);
    } else {
      place.emplace(id, published.size());
      published.push_back(std::move(record));
    }
  }
  std::set<std::string> used;
  // Previous ids are marked before any row is built, so a package that an entrance has moved away
  // from gets no row of its own in the last loop. It can still fill an entrance row that names it
  // as its current template.
  for (const catalog::MockupEntrance& entrance : configured)
    used.insert(entrance.previous_template_ids.begin(), entrance.previous_template_ids.end());

  std::vector<ojson> rows;
  for (const catalog::MockupEntrance& entrance : configured) {
    const std::string& tid = entrance.template_id;
    const auto found = tid.empty() ? place.end() : place.find(tid);
    const bool pending = found == place.end();
    // Copied, not moved, because several entrances may name the same package and the last loop
    // still reads the list.
    ojson row = pending ? ojson::object() : published[found->second];
    if (!pending) used.insert(tid);
    row["title"] = entrance.title;
    row["group"] = entrance.group;
    row["notes"] = entrance.notes;
    row["entry_id"] = entrance.id;
    row["template_id"] = tid;
    // An entrance without a picture leaves the package's own image, if it has one, in the row.
    if (!entrance.image.empty()) row["image"] = entrance.image;
    if (admin) {
      row["id"] = entrance.id;
      row["package_id"] = tid;
    } else {
      // Two entrances on one package share this id in the browser's view; entry_id still tells
      // their rows apart.
      row["id"] = tid.empty() ? entrance.id : tid;
    }
    row["pending"] = pending;
    rows.push_back(std::move(row));
  }
  for (const ojson& record : published) {
    if (used.count(text_field(record, "id"))) continue;
    ojson row = record;
    // The id is copied in its original JSON type, and at cannot fail because required_text has
    // already demanded the key.
    if (admin) row["package_id"] = record.at("id");
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kestrune::mockups
