/*
 * Turns the saved settings into the values the main window starts with. The provider functions
 * begin with a full table built from the known providers and then lay saved entries over it, so a
 * provider missing from the settings still has an entry and an unknown one is not added. Older
 * single-value settings are merged last, under a rule that differs from function to function.
 * Badly typed values mostly give way to defaults; the manual prompts are the exception and raise
 * an Error.
 */
#include "mainwindow/window_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/json_truth.h"
#include "generation/prompts/prompt_list.h"
#include "generation/video/video_prompt_templates.h"

namespace kestrune {

namespace {

// Division rounding towards minus infinity.
int floor_div(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The provider named by the settings for a legacy value: the saved "provider",
// the relay when it is unset.
std::string legacy_provider(const ojson& settings) {
  const ojson* v = settings_value(settings, "provider");
  std::string name = v ? json_text_or_empty(*v) : std::string();
  return name.empty() ? std::string(BUILTIN_PROVIDER) : name;
}

ojson empty_table(const ProviderDefaults& providers, const ojson& value) {
  ojson out = ojson::object();
  for (const auto& p : providers) out[p.provider] = value;
  return out;
}

}  // namespace

std::string initial_window_geometry(int screen_width, int screen_height) {
  // On a 1920 x 1080 screen the width is min(1840, 1600) = 1600 and the height min(980, 1000) =
  // 980. The offsets are then 320 / 2 = 160 and 100 / 2 = 50, which gives "1600x980+160+50".
  int width = std::min(screen_width - 80, 1600);
  int height = std::min(screen_height - 100, 1000);
  int x = std::max(0, floor_div(screen_width - width, 2));
  int y = std::max(0, floor_div(screen_height - height, 2));
  return fmt::format("{}x{}+{}+{}", width, height, x, y);
}

std::string ui_theme_from_settings(const ojson& settings) {
  const ojson* v = settings_value(settings, "ui_theme");
  std::string theme = v ? json_text_or_empty(*v) : std::string();
  theme = theme.empty() ? std::string("dark") : text::lower(theme);
  return theme == "light" ? "light" : "dark";
}

ojson normalize_provider_api_keys(const ojson& settings, const ProviderDefaults& providers) {
  ojson keys = empty_table(providers, "");
  if (!settings.is_object()) return keys;
  const ojson* saved = settings_value(settings, "api_keys_by_provider");
  if (saved && saved->is_object()) {
    for (const auto& p : providers) {
      auto it = saved->find(p.provider);
      keys[p.provider] = it == saved->end() ? std::string() : text::strip(json_text_or_empty(*it));
    }
  }
  const ojson* legacy = settings_value(settings, "api_key");
  std::string key = legacy ? text::strip(json_text_or_empty(*legacy)) : std::string();
  std::string provider = legacy_provider(settings);
  // The contains test must come before the indexing, since indexing a missing key would add the
  // unknown provider to the table. A key already present in the per-provider table wins over the
  // legacy one.
  if (!key.empty() && keys.contains(provider) && keys[provider].get<std::string>().empty()) keys[provider] = key;
  return keys;
}

ojson normalize_custom_models(const ojson& data, const ProviderDefaults& providers) {
  ojson models = empty_table(providers, ojson::array());
  if (!data.is_object()) return models;
  for (const auto& p : providers) {
    auto it = data.find(p.provider);
    if (it == data.end() || !it->is_array()) continue;
    ojson& list = models[p.provider];
    for (const auto& item : *it) {
      std::string name = text::strip(json_text_form(item));
      // Trimming comes before the repeat check, so ["a ", "a", "", "b"] becomes ["a", "b"].
      if (name.empty() || std::find(list.begin(), list.end(), ojson(name)) != list.end()) continue;
      list.push_back(name);
    }
  }
  return models;
}

ojson base_urls_from_settings(const ojson& settings, const ProviderDefaults& providers) {
  ojson urls = ojson::object();
  for (const auto& p : providers) urls[p.provider] = p.base_url;
  const ojson* saved = settings_value(settings, "base_urls_by_provider");
  if (saved && saved->is_object()) {
    for (const auto& [name, value] : saved->items()) {
      // Skips names outside the provider table; without this the assignment below would add them.
      if (!urls.contains(name)) continue;
      std::string url = text::strip(json_text_or_empty(value));
      if (!url.empty()) urls[name] = url;
    }
  }
  std::string legacy_url = settings_text(settings, "base_url");
  std::string provider = settings_stored_text(settings, "provider", BUILTIN_PROVIDER);
  // Here the legacy value replaces even a saved per-provider URL, the opposite of
  // normalize_provider_api_keys, where it only fills a gap.
  if (!legacy_url.empty() && urls.contains(provider)) urls[provider] = legacy_url;
  return urls;
}

std::string current_api_key_provider(const ojson& settings) {
  return settings_stored_text(settings, "provider", BUILTIN_PROVIDER);
}

std::vector<std::string> prompt_values_from_settings(const ojson& settings) {
  std::vector<std::string> items;
  const ojson* saved = settings_value(settings, "user_prompts");
  // A missing or null value counts as no prompts, while any other non-list raises the Error. The
  // empty list still goes through normalize_prompt_list, so callers get the same form either way.
  if (saved && !saved->is_null()) {
    if (!saved->is_array()) throw Error("设置文件中的手动提示词不是文字列表。");
    for (const auto& item : *saved) {
      if (!item.is_string()) throw Error("设置文件中的手动提示词只能是文字。");
      items.push_back(item.get<std::string>());
    }
  }
  return normalize_prompt_list(items);
}

ojson mode_prompt_buffers_from_settings(const ojson& settings) {
  const ojson* saved_value = settings_value(settings, "mode_prompts");
  const ojson saved = saved_value && saved_value->is_object() ? *saved_value : ojson::object();
  const ojson* mode_value = settings_value(settings, "work_mode");
  std::string saved_mode = mode_value && mode_value->is_string() ? mode_value->get<std::string>() : "";
  // A missing, non-text or unknown mode falls back to the first one, 图生图, which then also receives
  // the older prompt text below.
  if (std::find(WORK_MODES.begin(), WORK_MODES.end(), saved_mode) == WORK_MODES.end()) saved_mode = WORK_MODES[0];

  ojson buffers = ojson::object();
  for (auto mode : WORK_MODES) {
    auto it = saved.find(std::string(mode));
    buffers[std::string(mode)] = it == saved.end() ? std::string() : json_text_or_empty(*it);
  }
  // Tests for the key, not for text: a saved "" means the user emptied that box, and the old
  // prompt must not come back.
  if (!saved.contains(saved_mode)) {
    const ojson* old = settings_value(settings, "main_text_prompts");
    buffers[saved_mode] = old ? json_text_or_empty(*old) : std::string();
  }
  return buffers;
}

std::string settings_variable_text(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  // Handled before dump(), which would give "true" or "false" instead of "1" or "0". A number such
  // as 8 does go through dump() and becomes "8".
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  return value.dump();
}

VideoPageSettings video_page_settings(const ojson& settings) {
  VideoPageSettings out;
  // The template and language defaults are set before the early return, because the struct itself
  // leaves both empty.
  out.prompt_template = default_video_prompt_template();
  out.language = DEFAULT_VIDEO_LANGUAGE;
  const ojson* block = settings_value(settings, "video_generation");
  if (!block || !block->is_object()) return out;
  // Returns a pointer into the settings object, or null when the key is absent, so each field
  // below keeps its default unless the key is there.
  auto member = [block](const char* key) -> const ojson* {
    auto it = block->find(key);
    return it == block->end() ? nullptr : &*it;
  };
  if (auto v = member("model")) out.model = settings_variable_text(*v);
  if (auto v = member("aspect_ratio")) out.aspect_ratio = settings_variable_text(*v);
  if (auto v = member("resolution")) out.resolution = settings_variable_text(*v);
  if (auto v = member("duration")) {
    try {
      // When json_count throws, the assignment does not happen and the duration stays at the 8 set
      // by the struct.
      out.duration = json_count(*v, 8, "duration");
    } catch (const Error&) {
      // Neither a number nor the text of a whole number: the default stands.
    }
  }
  // Judged by the truth of whatever JSON value is stored, not only a boolean; without the key it
  // stays true.
  if (auto v = member("gpt_enabled")) out.gpt_enabled = json_truthy(*v);
  if (auto v = member("prompt_template"); v && v->is_string()) {
    const std::string name = v->get<std::string>();
    // Only a name with a template behind it is taken over, so a name that is no longer known
    // leaves the default selected.
    if (video_prompt_template_text(name)) out.prompt_template = name;
  }
  if (auto v = member("language"); v && v->is_string()) {
    const std::string name = v->get<std::string>();
    if (find_text_pair(VIDEO_LANGUAGES, name)) out.language = name;
  }
  return out;
}

}  // namespace kestrune
