// The title models and the marketplace instructions, read from the two copies
// of the title-model file: the per-user copy the runtime-configuration refresh
// renews and the copy that ships in the program folder. The copy with the
// higher version is consulted first.
#include <algorithm>
#include <array>
#include <optional>

#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "generation/client/image_client_family.h"
#include "service/title_models.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {

namespace {

// The copy's top-level object; nullopt when it is missing, unreadable, not
// UTF-8 (a leading byte-order mark is allowed), not JSON or not an object.
std::optional<ojson> read_copy(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  std::string_view body = *bytes;
  if (text::starts_with(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  if (text::sanitize_utf8(body) != body) return std::nullopt;
  auto doc = parse_json(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

long long version_of(const std::optional<ojson>& copy) {
  if (!copy) return -1;
  try {
    return service::title_models_version(*copy);
  } catch (...) {
    return -1;
  }
}

struct Candidate {
  std::optional<ojson> copy;
  long long version;
};

// Both copies, each read once, in the order they are consulted: the higher
// version first, the per-user copy on a tie.
std::array<Candidate, 2> ranked_copies(const fs::path& program_dir) {
  auto user = read_copy(service::title_models_dir() / service::TITLE_MODELS_FILE);
  auto program = read_copy(program_dir / service::TITLE_MODELS_FILE);
  const long long user_version = version_of(user), program_version = version_of(program);
  std::array<Candidate, 2> ranked = {Candidate{std::move(user), user_version},
                                     Candidate{std::move(program), program_version}};
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Candidate& a, const Candidate& b) { return a.version > b.version; });
  return ranked;
}

}  // namespace

long long title_models_copy_version(const fs::path& path) { return version_of(read_copy(path)); }

ojson load_title_models(const fs::path& program_dir) {
  for (const auto& candidate : ranked_copies(program_dir)) {
    if (!candidate.copy) continue;
    const ojson* models = settings_value(*candidate.copy, "models");
    if (!models || !models->is_array() || models->empty()) continue;
    ojson usable = ojson::array();
    for (const auto& record : *models) {
      if (!record.is_object()) continue;
      const ojson* name = settings_value(record, "name");
      const ojson* model = settings_value(record, "model");
      if (name && model && json_truthy(*name) && json_truthy(*model)) usable.push_back(record);
    }
    // This copy decides even when none of its records is usable.
    return migrate_title_models(usable);
  }
  return ojson::array();
}

std::map<std::string, std::string> load_builtin_title_prompts(const fs::path& program_dir) {
  std::map<std::string, std::string> prompts;
  for (const auto& [name, text] : BUILTIN_TITLE_PROMPTS) prompts.emplace(name, text);
  for (const auto& candidate : ranked_copies(program_dir)) {
    if (!candidate.copy) continue;
    const ojson* replacements = settings_value(*candidate.copy, "builtin_prompts");
    if (!replacements || !replacements->is_object() || replacements->empty()) continue;
    for (const auto& [name, builtin] : BUILTIN_TITLE_PROMPTS) {
      const ojson* value = settings_value(*replacements, name);
      if (!value || value->is_null()) continue;
      const std::string replacement = text::strip(json_text_form(*value));
      if (!replacement.empty()) prompts[std::string(name)] = replacement;
    }
    // The first copy with replacements decides, also when it replaced nothing.
    return prompts;
  }
  return prompts;
}

}  // namespace kestrune::titles
