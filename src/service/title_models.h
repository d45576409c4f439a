#pragma once
// The title writer's model list as the runtime-configuration refresh renews
// it: "title_models.json" in the title writer's per-user folder, next to the
// copy that ships in the program folder. The title writer loads whichever copy
// has the higher `version`.
#include <filesystem>

#include "core/json_text.h"

namespace kestrune::service {

namespace fs = std::filesystem;

inline constexpr const char* TITLE_MODELS_FILE = "title_models.json";

// "KestruneAI/标题模型" in the roaming per-user folder, created (private) with
// its parents. Throws when it cannot be created.
fs::path title_models_dir();

// The `version` of a title-model record as a whole number: an absent member
// is 0, true and false are 1 and 0; null, an empty text and anything else that
// is no whole number throw kestrune::Error.
long long title_models_version(const ojson& record);

// Stores `title_config` as the per-user title_models.json when its `models` is
// given (not empty-like) and its version is above both the per-user copy's
// and the program-folder copy's (a copy that is missing or unreadable counts as
// an empty record). Written on one line (", " and ": ", non-ASCII kept), UTF-8
// without a byte-order mark, through a temporary sibling and one rename.
// Returns whether it wrote. Throws on a version that cannot be read or a failed
// write; the old file then stays.
// The list is stored as the service sent it: retired model names are
// migrated (migrate_title_models) by the title writer when it loads a copy, so
// a copy written by any version of the program goes through the same rule.
bool store_newer_title_models(const ojson& title_config, const fs::path& program_root);

}  // namespace kestrune::service
