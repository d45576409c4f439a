#include "catalog/catalog_load.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "catalog/catalog_document.h"
#include "core/atomic_json.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/path_resolve.h"
#include "core/settings_values.h"
#include "core/text.h"

namespace kestrune::catalog {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view DETAIL_PAGE = "detail_page";
constexpr std::string_view SMART_MOCKUP = "smart_mockup";
// Styles of this name are passed over when styles are paired by position.
constexpr std::string_view CUSTOM_PROMPT_STYLE = "自定义提示词";

constexpr const char* FLAG_SCHEMA = "one_click_schema_v3";
constexpr const char* FLAG_DOC_FULL = "one_click_doc_full_v2";
constexpr const char* FLAG_SINGLE_PROMPT = "one_click_single_prompt_doc_v1";
constexpr const char* FLAG_CUSTOM_RULES_ADMIN = "custom_rules_admin_v1";

// A document of the wrong shape: ends the load, or only the migration at hand.
struct WrongShape : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool is_one_click(std::string_view id) { return id == DETAIL_PAGE || id == SMART_MOCKUP; }

const ojson& as_object(const ojson& value, std::string_view list) {
  if (!value.is_object()) throw WrongShape(fmt::format("“{}”中有一项不是对象", list));
  return value;
}

ojson& as_object(ojson& value, std::string_view list) {
  if (!value.is_object()) throw WrongShape(fmt::format("“{}”中有一项不是对象", list));
  return value;
}

// The member `key` as a list: an empty list when it is absent.
const ojson& list_member(const ojson& object, const char* key) {
  static const ojson empty = ojson::array();
  const auto it = object.find(key);
  if (it == object.end()) return empty;
  if (!it->is_array()) throw WrongShape(fmt::format("“{}”不是列表", key));
  return *it;
}

// The same for changing its elements: nullptr when it is absent.
ojson* list_member(ojson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return nullptr;
  if (!it->is_array()) throw WrongShape(fmt::format("“{}”不是列表", key));
  return &*it;
}

// A text field: empty when absent or null; numbers and booleans in their text
// form; a list or an object is the wrong shape.
std::string text_member(const ojson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_structured()) throw WrongShape(fmt::format("“{}”不是文字", key));
  return json_text_form(*it);
}

// The text form of a prompt value; null counts as no text.
std::string prompt_text(const ojson& value) {
  if (value.is_null()) return {};
  return value.is_string() ? value.get<std::string>() : json_text_form(value);
}

std::string first_non_empty(std::string a, std::string b) { return a.empty() ? b : a; }

// ---- Migrations -----------------------------------------------------------

using Donors = std::map<std::string, ojson>;

// The one-click entrances of the packaged copy, keyed by id (a later one
// wins). Nullopt when that copy cannot be read as a JSON object.
std::optional<Donors> read_donors(const fs::path& packaged_file) {
  auto packaged = read_packaged_document(packaged_file);
  if (!packaged) return std::nullopt;
  Donors donors;
  for (const ojson& element : list_member(std::as_const(*packaged), "categories")) {
    const ojson& category = as_object(element, "categories");
    const std::string id = text_member(category, "id");
    if (is_one_click(id)) donors[id] = category;
  }
  return donors;
}

// The packaged copy as the migrations see it, read at most once per load.
class DonorSource {
 public:
  DonorSource(const fs::path& packaged_file, const fs::path& catalog_file) : file_(packaged_file) {
    std::error_code ec;
    // Nothing to take from when the chosen copy is the packaged one.
    usable_ = fs::exists(packaged_file, ec) &&
              resolved_path_or_absolute(packaged_file) != resolved_path_or_absolute(catalog_file);
  }

  // Nullopt when there is no other packaged copy, or it cannot be read; a
  // wrong shape throws WrongShape at every call.
  const std::optional<Donors>& donors() {
    if (!read_) {
      read_ = true;
      try {
        if (usable_) donors_ = read_donors(file_);
      } catch (const WrongShape& e) {
        shape_problem_ = e.what();
      }
    }
    if (shape_problem_) throw WrongShape(*shape_problem_);
    return donors_;
  }

 private:
  fs::path file_;
  bool usable_ = false;
  bool read_ = false;
  std::optional<Donors> donors_;
  std::optional<std::string> shape_problem_;
};

// Runs one migration unless its flag is set or there is no other packaged
// copy to take from. A wrong shape ends only this migration; what it changed
// before stays in the document.
template <class Body>
void run_migration(ojson& doc, const char* flag, DonorSource& source, Body&& body) {
  if (settings_flag(doc, flag)) return;
  try {
    const auto& donors = source.donors();
    if (!donors) return;
    body(*donors);
  } catch (const WrongShape&) {
  } catch (const nlohmann::json::exception&) {
  }
}

const ojson* donor_for(const Donors& donors, const ojson& category) {
  const auto it = donors.find(text_member(as_object(category, "categories"), "id"));
  return it == donors.end() ? nullptr : &it->second;
}

// Replaces both one-click entrances whole, but only when both donors exist.
void migrate_schema(ojson& doc, const Donors& donors) {
  if (!donors.count(std::string(DETAIL_PAGE)) || !donors.count(std::string(SMART_MOCKUP))) return;
  if (ojson* categories = list_member(doc, "categories")) {
    for (ojson& category : *categories)
      if (const ojson* donor = donor_for(donors, category)) category = *donor;
  }
  doc[FLAG_SCHEMA] = true;
}

// The styles of a playbook that take part in pairing by position.
template <class Json>
std::vector<Json*> paired_styles(Json& playbook) {
  std::vector<Json*> out;
  if constexpr (std::is_const_v<Json>) {
    for (const ojson& style : list_member(playbook, "styles"))
      if (text_member(as_object(style, "styles"), "name") != CUSTOM_PROMPT_STYLE) out.push_back(&style);
  } else {
    if (ojson* styles = list_member(playbook, "styles")) {
      for (ojson& style : *styles)
        if (text_member(as_object(style, "styles"), "name") != CUSTOM_PROMPT_STYLE) out.push_back(&style);
    }
  }
  return out;
}

// Takes names and prompts of the 2nd and 3rd playbooks from the donors.
void migrate_names_and_prompts(ojson& doc, const Donors& donors) {
  if (ojson* categories = list_member(doc, "categories")) {
    for (ojson& category : *categories) {
      const ojson* donor = donor_for(donors, category);
      if (!donor) continue;
      category["name"] = first_non_empty(text_member(*donor, "name"), text_member(category, "name"));
      ojson* playbooks = list_member(category, "playbooks");
      const ojson& donor_playbooks = list_member(*donor, "playbooks");
      if (!playbooks) continue;
      for (size_t i = 1; i < 3 && i < playbooks->size() && i < donor_playbooks.size(); ++i) {
        ojson& playbook = as_object((*playbooks)[i], "playbooks");
        const ojson& donor_playbook = as_object(donor_playbooks[i], "playbooks");
        playbook["name"] = first_non_empty(text_member(donor_playbook, "name"), text_member(playbook, "name"));
        const auto styles = paired_styles(playbook);
        const auto donor_styles = paired_styles(donor_playbook);
        for (size_t j = 0; j < styles.size() && j < donor_styles.size(); ++j) {
          ojson& style = *styles[j];
          const ojson& donor_style = *donor_styles[j];
          style["name"] = first_non_empty(text_member(donor_style, "name"), text_member(style, "name"));
          const auto prompt = donor_style.find("prompt");
          style["prompt"] = prompt != donor_style.end() ? *prompt : ojson("");
          const auto prompts = donor_style.find("prompts");
          style["prompts"] = prompts != donor_style.end() ? *prompts : ojson::array();
        }
      }
    }
  }
}

// Writes the migrated document back into the chosen copy (through a link to
// the file it names). A failure is ignored: the document in memory keeps the
// changes, and the migration runs again at the next load.
void write_back(const fs::path& catalog_file, const ojson& doc) {
  const fs::path target = resolved_path_or_absolute(catalog_file);
  if (!file_is_writable(target)) return;
  try {
    atomic_write_json(target, doc, JsonFileForm::readable);
  } catch (...) {
  }
}

// The elements of a list member keyed by name; a later one wins.
std::map<std::string, const ojson*> by_name(const ojson& object, const char* list) {
  std::map<std::string, const ojson*> out;
  for (const ojson& element : list_member(object, list)) out[text_member(as_object(element, list), "name")] = &element;
  return out;
}

// Takes the single prompts of styles matched by name from the donors.
void migrate_single_prompts(ojson& doc, const Donors& donors) {
  ojson* categories = list_member(doc, "categories");
  if (!categories) return;
  for (ojson& category : *categories) {
    const ojson* donor = donor_for(donors, category);
    if (!donor) continue;
    const auto donor_playbooks = by_name(*donor, "playbooks");
    ojson* playbooks = list_member(category, "playbooks");
    if (!playbooks) continue;
    for (ojson& playbook : *playbooks) {
      const auto dp = donor_playbooks.find(text_member(as_object(playbook, "playbooks"), "name"));
      if (dp == donor_playbooks.end()) continue;
      const auto donor_styles = by_name(*dp->second, "styles");
      ojson* styles = list_member(playbook, "styles");
      if (!styles) continue;
      for (ojson& style : *styles) {
        const auto ds = donor_styles.find(text_member(as_object(style, "styles"), "name"));
        if (ds == donor_styles.end()) continue;
        const auto prompt = ds->second->find("prompt");
        if (prompt != ds->second->end() && !text::is_blank(prompt_text(*prompt))) style["prompt"] = *prompt;
      }
    }
  }
}

// ---- Refilling the tables -------------------------------------------------

std::set<std::string> category_ids_with_workflow(const ojson& doc, std::initializer_list<std::string_view> workflows) {
  std::set<std::string> ids;
  for (const ojson& element : list_member(doc, "categories")) {
    const ojson& category = as_object(element, "categories");
    const std::string workflow = text_member(category, "workflow");
    for (std::string_view w : workflows) {
      if (workflow != w) continue;
      // An entrance without an id is never shown, so it has no workflow to mark.
      std::string id = text_member(category, "id");
      if (!id.empty()) ids.insert(std::move(id));
    }
  }
  return ids;
}

void fill_home(const ojson& doc, CatalogTables& tables) {
  std::vector<const ojson*> kept;
  for (const ojson& element : list_member(doc, "home")) {
    const ojson& card = as_object(element, "home");
    if (!text_member(card, "name").empty()) kept.push_back(&card);
  }
  if (kept.empty()) return;
  std::vector<EntranceRow> rows;
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string id = text_member(*kept[i], "id");
    rows.push_back({text_member(*kept[i], "name"), text_member(*kept[i], "subtitle"),
                    id.empty() ? "home_" + std::to_string(i) : id});
  }
  tables.methods = std::move(rows);
  tables.method_category_ids.clear();
  for (const ojson* card : kept) {
    // A card without an id has no key of its own: it records no image and
    // opens no entrance.
    const std::string id = text_member(*card, "id");
    if (id.empty()) continue;
    tables.catalog_home_images[id] = text_member(*card, "image");
    const std::string category = text_member(*card, "category_id");
    if (!category.empty()) tables.method_category_ids[id] = category;
  }
}

std::string custom_title_of(const ojson& category) {
  if (category.contains("custom_title")) return text_member(category, "custom_title");
  return std::string(CUSTOM_PREFIX) + text_member(category, "name");
}

void fill_styles(const ojson& doc, const std::string& id, const std::string& playbook_name, const ojson& playbook,
                 bool first_playbook, CatalogTables& tables) {
  const bool common_rule = !settings_flag(doc, FLAG_CUSTOM_RULES_ADMIN) && first_playbook && !is_one_click(id);
  std::vector<StyleRow> definitions;
  bool first_style = true;
  for (const ojson& element : list_member(playbook, "styles")) {
    const ojson& style = as_object(element, "styles");
    const bool is_first = first_style;
    first_style = false;
    const std::string name = text_member(style, "name");
    if (name.empty()) continue;
    std::string prompt = text_member(style, "prompt");
    if (common_rule && is_first && prompt.empty()) prompt = DEFAULT_CUSTOM_COMMON_RULE;
    std::optional<std::string> image;
    if (const auto it = style.find("image"); it != style.end() && !it->is_null()) image = text_member(style, "image");
    definitions.push_back({name, std::move(image), std::move(prompt)});

    const StyleKey key{id, playbook_name, name};
    const auto prompts = style.find("prompts");
    if (prompts == style.end()) {
      tables.catalog_style_prompts[key] = {};
    } else if (prompts->is_array()) {
      std::vector<std::string> kept;
      for (const ojson& entry : *prompts) {
        std::string value = prompt_text(entry);
        if (!text::is_blank(value)) kept.push_back(std::move(value));
      }
      tables.catalog_style_prompts[key] = std::move(kept);
    }
    tables.catalog_style_reference_enabled[key] = settings_flag(style, "reference_enabled");
  }
  if (!definitions.empty())
    tables.catalog_style_definitions[{id, playbook_name}] = std::move(definitions);
}

void fill_entrances(const ojson& doc, CatalogTables& tables) {
  std::vector<const ojson*> kept;
  for (const ojson& element : list_member(doc, "categories")) {
    const ojson& category = as_object(element, "categories");
    if (!text_member(category, "name").empty() && !text_member(category, "id").empty()) kept.push_back(&category);
  }
  if (kept.empty()) return;
  std::vector<EntranceRow> rows;
  std::map<std::string, std::string> custom_titles;
  for (const ojson* category : kept) {
    rows.push_back({text_member(*category, "name"), text_member(*category, "subtitle"), text_member(*category, "id")});
    custom_titles[text_member(*category, "name")] = custom_title_of(*category);
  }
  tables.img2img_methods = std::move(rows);
  tables.custom_img2img_titles = std::move(custom_titles);
  tables.img2img_playbooks.clear();
  for (const ojson* category : kept) {
    const std::string id = text_member(*category, "id");
    const std::string name = text_member(*category, "name");
    const std::string custom_title = custom_title_of(*category);
    tables.catalog_category_images[id] = text_member(*category, "image");
    std::vector<std::string> listed;
    bool first_playbook = true;
    for (const ojson& element : list_member(*category, "playbooks")) {
      const ojson& playbook = as_object(element, "playbooks");
      const bool is_first = first_playbook;
      first_playbook = false;
      const std::string playbook_name = text_member(playbook, "name");
      if (playbook_name.empty()) continue;
      if (playbook_name != custom_title) listed.push_back(playbook_name);
      tables.catalog_playbook_images[{id, playbook_name}] = text_member(playbook, "image");
      fill_styles(doc, id, playbook_name, playbook, is_first, tables);
    }
    tables.img2img_playbooks[name] = std::move(listed);
  }
}

// The workflow hooks complete the document, and the entrances of each
// workflow are marked.
void run_workflow_hooks(ojson& doc, const CatalogHooks& hooks, CatalogTables& tables) {
  if (hooks.transfer_install_catalog) hooks.transfer_install_catalog(doc);
  tables.catalog_transfer_category_ids = category_ids_with_workflow(doc, {"transfer_pipeline"});
  tables.optional_reference_category_keys.insert(tables.catalog_transfer_category_ids.begin(),
                                                 tables.catalog_transfer_category_ids.end());

  if (hooks.custom_name_install_catalog) hooks.custom_name_install_catalog(doc);
  if (hooks.custom_name_install_extract_catalog) hooks.custom_name_install_extract_catalog(doc);
  tables.catalog_extract_name_category_ids = category_ids_with_workflow(doc, {"extract_custom_name"});
  tables.catalog_custom_name_category_ids =
      category_ids_with_workflow(doc, {"custom_name_batch", "extract_custom_name"});
}

// A table of `made` laid over the same table of `tables`.
template <class Map>
void lay_over(Map& tables, const Map& made) {
  for (const auto& [key, value] : made) tables.insert_or_assign(key, value);
}

// Without any copy the entrances in force go through the same hooks: the
// entrances the hooks own are made anew (a reload finds them without their
// styles) and appended with their playbooks and styles, while every other
// entrance keeps its rows.
void complete_entrances_in_force(const CatalogHooks& hooks, CatalogTables& tables) {
  std::set<std::string> owned = tables.catalog_transfer_category_ids;
  owned.insert(tables.catalog_custom_name_category_ids.begin(), tables.catalog_custom_name_category_ids.end());
  std::erase_if(tables.img2img_methods, [&](const EntranceRow& row) { return owned.count(row.id) > 0; });
  ojson doc = {{"categories", ojson::array()}};
  std::set<std::string> present;
  for (const EntranceRow& row : tables.img2img_methods) {
    doc["categories"].push_back({{"id", row.id}, {"name", row.title}, {"subtitle", row.subtitle}});
    present.insert(row.id);
  }
  run_workflow_hooks(doc, hooks, tables);
  ojson added = {{"categories", ojson::array()}};
  for (const ojson& category : list_member(std::as_const(doc), "categories"))
    if (!present.count(text_member(as_object(category, "categories"), "id"))) added["categories"].push_back(category);
  CatalogTables made;
  fill_entrances(added, made);
  tables.img2img_methods.insert(tables.img2img_methods.end(), made.img2img_methods.begin(), made.img2img_methods.end());
  lay_over(tables.custom_img2img_titles, made.custom_img2img_titles);
  lay_over(tables.img2img_playbooks, made.img2img_playbooks);
  lay_over(tables.catalog_category_images, made.catalog_category_images);
  lay_over(tables.catalog_playbook_images, made.catalog_playbook_images);
  lay_over(tables.catalog_style_definitions, made.catalog_style_definitions);
  lay_over(tables.catalog_style_prompts, made.catalog_style_prompts);
  lay_over(tables.catalog_style_reference_enabled, made.catalog_style_reference_enabled);
}

void apply_document(ojson& doc, const fs::path& catalog_file, const fs::path& packaged_file,
                    const CatalogHooks& hooks, CatalogTables& tables) {
  run_workflow_hooks(doc, hooks, tables);

  DonorSource source(packaged_file, catalog_file);
  run_migration(doc, FLAG_SCHEMA, source, [&](const Donors& donors) { migrate_schema(doc, donors); });
  run_migration(doc, FLAG_DOC_FULL, source, [&](const Donors& donors) {
    migrate_names_and_prompts(doc, donors);
    doc[FLAG_DOC_FULL] = true;
    write_back(catalog_file, doc);
  });
  run_migration(doc, FLAG_SINGLE_PROMPT, source, [&](const Donors& donors) {
    migrate_single_prompts(doc, donors);
    doc[FLAG_SINGLE_PROMPT] = true;
  });

  tables.catalog_customer_service = hooks.support_items ? hooks.support_items(doc) : std::vector<ojson>{};
  tables.catalog_mockup_products = hooks.product_config ? hooks.product_config(doc) : std::vector<MockupProduct>{};
  tables.catalog_mockup_entrances =
      hooks.entrance_config ? hooks.entrance_config(doc) : std::vector<MockupEntrance>{};

  fill_home(doc, tables);
  fill_entrances(doc, tables);
}

// `result` after `body`, or the failure that ended it.
template <class Body>
LoadOutcome guarded(LoadResult result, Body&& body) {
  try {
    body();
  } catch (const WrongShape& e) {
    return {LoadResult::failed, e.what()};
  } catch (const Error& e) {
    return {LoadResult::failed, e.message()};
  } catch (const std::exception&) {
    return {LoadResult::failed, "内容格式不正确"};
  }
  return {result, {}};
}

}  // namespace

LoadOutcome apply_entry_catalog(const fs::path& catalog_file, const fs::path& packaged_file,
                                const CatalogHooks& hooks, CatalogTables& tables) {
  std::error_code ec;
  if (!fs::exists(catalog_file, ec))
    return guarded(LoadResult::missing, [&] { complete_entrances_in_force(hooks, tables); });
  auto doc = read_catalog_document(catalog_file);
  if (!doc) return {LoadResult::failed, "文件无法读取，或不是UTF-8编码的JSON对象"};
  return apply_entry_catalog_document(std::move(*doc), catalog_file, packaged_file, hooks, tables);
}

LoadOutcome apply_entry_catalog_document(ojson doc, const fs::path& catalog_file, const fs::path& packaged_file,
                                         const CatalogHooks& hooks, CatalogTables& tables) {
  return guarded(LoadResult::loaded, [&] { apply_document(doc, catalog_file, packaged_file, hooks, tables); });
}

}  // namespace kestrune::catalog
