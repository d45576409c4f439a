/*
 * Keeps the per-user title-model list up to date, replacing it only with a strictly newer one.
 */
#include "service/title_models.h"

#include <algorithm>

#include "core/atomic_json.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "platform/paths.h"
#include "service/control_settings.h"

namespace kestrune::service {

fs::path title_models_dir() {
  const fs::path dir = platform::roaming_dir() / "KestruneAI" / fs::u8path("标题模型");
  platform::ensure_private_dir(dir);
  return dir;
}

long long title_models_version(const ojson& record) {
  const ojson* v = settings_value(record, "version");
  return v ? json_whole_number(*v, "version") : 0;
}

bool store_newer_title_models(const ojson& title_config, const fs::path& program_root) {
  const ojson* models = settings_value(title_config, "models");
  // Tested before the folder is touched, so an offer without models creates nothing on disk.
  if (!title_config.is_object() || !models || !json_truthy(*models)) return false;
  const fs::path target = title_models_dir() / TITLE_MODELS_FILE;
  const ojson user_copy = read_json_object(target);
  const ojson program_copy = read_json_object(program_root / TITLE_MODELS_FILE);
  const long long offered = title_models_version(title_config);
  // The offer must beat the higher of both copies: with 5 in the user folder and 7 in the program
  // folder, an offered 7 is turned down and 8 is stored.
  const long long held = std::max(title_models_version(user_copy), title_models_version(program_copy));
  if (offered <= held) return false;
  JsonStyle one_line;
  one_line.ensure_ascii = false;
  atomic_write_bytes(target, dumps(title_config, one_line));
  return true;
}

}  // namespace kestrune::service
