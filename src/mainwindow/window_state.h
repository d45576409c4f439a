#pragma once
// What the main window derives from its settings when it is built: the first
// geometry, the colour mode, the provider tables and the prompt buffers of the
// work modes. Plain functions over the settings object, no display needed.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/image_tables.h"
#include "core/json_text.h"

namespace kestrune {

// The window is never made smaller than this, even on a smaller screen.
inline constexpr int MIN_WINDOW_WIDTH = 1100;
inline constexpr int MIN_WINDOW_HEIGHT = 700;

// "<w>x<h>+<x>+<y>": at most 1600 x 1000, 80 and 100 pixels short of the
// screen, centred (never off the left or top edge).
std::string initial_window_geometry(int screen_width, int screen_height);

// The colour mode of the settings' "ui_theme": "light" for any casing of
// light, "dark" for everything else (unset, empty, other words, blanks).
std::string ui_theme_from_settings(const ojson& settings);

// The four work modes, in the order of their switch.
inline constexpr std::array<std::string_view, 4> WORK_MODES = {"图生图", "文生图", "图生视频", "文生视频"};

// The key typed for each provider of `providers`, trimmed ("" when none), in
// the table's order. A legacy single "api_key" goes to the saved "provider"
// (default the relay) when that provider has no key yet.
ojson normalize_provider_api_keys(const ojson& settings, const ProviderDefaults& providers);

// The user's own model names per provider of `providers`: the saved list's
// items as text, trimmed, empty ones and repeats dropped (first kept). A value
// that is no list gives an empty list; `data` that is no object gives all empty.
ojson normalize_custom_models(const ojson& data, const ProviderDefaults& providers);

// The base URL of each provider: the table's own, replaced by a non-empty
// trimmed entry of the saved "base_urls_by_provider" for a provider the table
// knows, then by a non-empty legacy "base_url" for the saved "provider".
ojson base_urls_from_settings(const ojson& settings, const ProviderDefaults& providers);

// The provider whose key the key field shows: the saved "provider" as stored,
// the relay when absent.
std::string current_api_key_provider(const ojson& settings);

// The text a Tk text variable holds when it is given a stored value: a text
// as itself, null as the empty text, a truth value as 1 or 0, anything else
// in its JSON form.
std::string settings_variable_text(const ojson& value);

// The video page's starting values, from the settings' "video_generation"
// when that is an object (anything else counts as an empty one).
struct VideoPageSettings {
  std::string model = "seedance-2.0-fast";  // "model" as stored, whatever model it names
  std::string aspect_ratio = "16:9";       // "aspect_ratio" as stored
  long long duration = 8;                   // whole seconds of "duration"; 8 when not set
  std::string resolution = "480p";          // "resolution" as stored
  bool gpt_enabled = true;                  // whether "gpt_enabled" is set
  std::string prompt_template;              // a known template name, else the first
  std::string language;                     // a known display name, else "English"
};
// A stored "duration" that is no whole number, and a template or language
// that is no text, take the defaults: a hand-edited file never stops the start.
VideoPageSettings video_page_settings(const ojson& settings);

// The manual prompts of "user_prompts" in their ten-slot form. Throws
// kestrune::Error when the saved value is no list of texts.
std::vector<std::string> prompt_values_from_settings(const ojson& settings);

// The prompt box text of each work mode, in WORK_MODES order, from the saved
// "mode_prompts"; the older single box "main_text_prompts" fills the saved
// work mode's buffer once, when "mode_prompts" has no entry for that mode.
ojson mode_prompt_buffers_from_settings(const ojson& settings);

}  // namespace kestrune
