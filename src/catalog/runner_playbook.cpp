#include "catalog/runner_playbook.h"

#include <sys/stat.h>
#include <time.h>

#include <vector>

#include "catalog/catalog_document.h"
#include "catalog/task_styles.h"
#include "core/json_truth.h"
#include "core/settings_values.h"

namespace kestrune::catalog {

namespace {

constexpr std::string_view TABLE_RUNNER_PIPELINE = "table_runner_v1";
constexpr std::string_view TABLE_RUNNER_PLAYBOOK = "桌旗爆款设计";

// File times are taken from a clock that advances in ticks, and some file
// systems keep whole seconds only: a file last written less than this long
// before it was read may be written again with the same modification time.
// One written earlier gets a later time from any new write, and a time set
// back by hand still changes the change time, which the stamp holds too.
constexpr std::int64_t SETTLE_NS = 2'000'000'000;

std::int64_t ns_of(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

std::int64_t now_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

// The element of `list` that the search stops at: the first object whose
// `key` member is the text `wanted`. Nullptr when the search fails: an
// element met before the match is no object or lacks `key`, or none matches.
const ojson* first_with(const ojson& list, const char* key, const std::string& wanted) {
  if (!list.is_array()) return nullptr;
  for (const ojson& element : list) {
    if (!element.is_object()) return nullptr;
    const auto it = element.find(key);
    if (it == element.end()) return nullptr;
    if (it->is_string() && it->get_ref<const std::string&>() == wanted) return &element;
  }
  return nullptr;
}

// A style's name as the loader reads it: a text, or the text form of a number
// or truth value; nullopt for a list or an object.
std::optional<std::string> loaded_name(const ojson& style) {
  const auto it = style.find("name");
  if (it == style.end() || it->is_null()) return std::string();
  if (it->is_structured()) return std::nullopt;
  return json_text_form(*it);
}

// The playbook's styles that the loader keeps, in order: objects with a name.
// Counting the same elements as the card strip keeps an index on the style
// its card shows.
std::vector<const ojson*> kept_styles(const ojson& record) {
  std::vector<const ojson*> kept;
  const auto styles = record.find("styles");
  if (styles == record.end() || !styles->is_array()) return kept;
  for (const ojson& style : *styles) {
    if (!style.is_object()) continue;
    const auto name = loaded_name(style);
    if (name && !name->empty()) kept.push_back(&style);
  }
  return kept;
}

const ojson* style_at(const std::vector<const ojson*>& styles, long long index) {
  if (index < 0 || static_cast<unsigned long long>(index) >= styles.size()) return nullptr;
  return styles[static_cast<size_t>(index)];
}

bool is_text(const ojson& object, const char* key, std::string_view value) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

std::shared_ptr<const ojson> CatalogDocumentCache::document(const fs::path& file) {
  std::lock_guard lock(mu_);
  const std::int64_t read_start = now_ns();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    stamp_.reset();
    document_.reset();
    return nullptr;
  }
  const Stamp stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
  if (stamp_ && *stamp_ == stamp && path_ == file) return document_;

  ++reads_;
  auto parsed = read_catalog_document(file);
  std::shared_ptr<const ojson> document = parsed ? std::make_shared<const ojson>(std::move(*parsed)) : nullptr;
  if (stamp.mtime_ns + SETTLE_NS < read_start) {
    path_ = file;
    stamp_ = stamp;
    document_ = document;
  } else {
    stamp_.reset();
    document_.reset();
  }
  return document;
}

std::uint64_t CatalogDocumentCache::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

ojson runner_playbook_config(const TaskPageState& state, const CatalogView& catalog) {
  const EntranceRow* entrance = find_current_entrance(state, *catalog.tables);
  if (!entrance) return ojson::object();
  std::shared_ptr<const ojson> document;
  if (catalog.documents) {
    document = catalog.documents->document(catalog.catalog_file);
  } else if (auto parsed = read_catalog_document(catalog.catalog_file)) {
    document = std::make_shared<const ojson>(std::move(*parsed));
  }
  if (!document) return ojson::object();
  const auto categories = document->find("categories");
  if (categories == document->end()) return ojson::object();
  const ojson* category = first_with(*categories, "id", entrance->id);
  if (!category) return ojson::object();
  const auto playbooks = category->find("playbooks");
  if (playbooks == category->end()) return ojson::object();
  const ojson* playbook = first_with(*playbooks, "name", state.current_playbook_name);
  return playbook ? *playbook : ojson::object();
}

bool is_runner_design(const TaskPageState& state, const CatalogView& catalog, std::optional<long long> index) {
  const ojson record = runner_playbook_config(state, catalog);
  const long long position = index ? *index : selected_style(state);
  if (const ojson* style = style_at(kept_styles(record), position)) {
    const auto pipeline = style->find("generation_pipeline");
    // A style's own pipeline decides alone, whatever its playbook says.
    if (pipeline != style->end() && json_truthy(*pipeline))
      return pipeline->is_string() && pipeline->get_ref<const std::string&>() == TABLE_RUNNER_PIPELINE;
  }
  if (is_text(record, "generation_pipeline", TABLE_RUNNER_PIPELINE)) return true;
  return is_hot_element_redraw(state, *catalog.tables) && state.current_playbook_name == TABLE_RUNNER_PLAYBOOK;
}

std::string runner_text_prompt(const TaskPageState& state, const CatalogView& catalog, long long index,
                               std::string_view default_prompt) {
  const ojson record = runner_playbook_config(state, catalog);
  if (const ojson* style = style_at(kept_styles(record), index)) {
    const auto prompt = style->find("runner_text_prompt");
    // A text of the style's own, the empty text included; anything else is
    // no prompt the text layer could use.
    if (prompt != style->end() && prompt->is_string()) return prompt->get<std::string>();
  }
  return std::string(default_prompt);
}

}  // namespace kestrune::catalog
