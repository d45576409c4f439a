// The settings part's loading and its plain state: what the window's
// constructor reads, the keys filed per provider, the prompt buffers.
#include "mainwindow/settings/window_settings.h"

#include "core/builtin_service.h"
#include "core/image_tables.h"
#include "core/settings_file.h"
#include "core/settings_values.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/work_mode_view.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_state.h"

namespace kestrune {

WindowSettings::WindowSettings(ProductImageApp& app) : app_(app) {}

WindowSettings::~WindowSettings() = default;

// Must run before load_provider_state, which derives its fields from the settings_ read here.
void WindowSettings::load_file() {
  const auto service = builtin_service();
  title_openai_api_key_ = service->title_openai_api_key;
  title_volcengine_api_key_ = service->title_volcengine_api_key;
  settings_ = load_settings(app_.runtime_dir());
}

// Splits settings_ into the separate fields that the window works on. They are taken once: a later
// replace_settings or set_setting changes settings_ but not these fields.
void WindowSettings::load_provider_state() {
  auto providers = provider_defaults();
  api_keys_by_provider_ = normalize_provider_api_keys(settings_, *providers);
  base_urls_by_provider_ = base_urls_from_settings(settings_, *providers);
  current_api_key_provider_ = kestrune::current_api_key_provider(settings_);
  const ojson* saved_models = settings_value(settings_, "custom_model_options");
  // Settings without own models are passed on as an empty object, so the normalising step gets a
  // value in either case.
  custom_model_options_ = normalize_custom_models(saved_models ? *saved_models : ojson::object(), *providers);

  prompt_values_ = prompt_values_from_settings(settings_);
  mode_prompt_buffers_ = mode_prompt_buffers_from_settings(settings_);
}

void WindowSettings::set_setting(std::string_view key, ojson value) {
  // A string key can be set only on an object, so a value of another kind is dropped first and the
  // copy starts again empty.
  if (!settings_.is_object()) settings_ = ojson::object();
  settings_[std::string(key)] = std::move(value);
}

void WindowSettings::set_title_api_keys(std::string openai, std::string volcengine) {
  title_openai_api_key_ = std::move(openai);
  title_volcengine_api_key_ = std::move(volcengine);
}

namespace {

// Gives nullopt when the map is no object, the key is missing or its value is not a string. A
// stored empty string is returned as such, which lets callers tell it from a missing entry.
std::optional<std::string> window_settings_text_at(const ojson& map, std::string_view key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(std::string(key));
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Adds or overwrites one entry. A map that is no object is replaced by an empty one, losing what
// it held.
void window_settings_put(ojson& map, std::string_view key, std::string value) {
  if (!map.is_object()) map = ojson::object();
  map[std::string(key)] = std::move(value);
}

}  // namespace

// A missing key and a stored empty key look the same to the caller here, unlike provider_base_url,
// which keeps the two apart.
std::string WindowSettings::provider_key(std::string_view provider) const {
  return window_settings_text_at(api_keys_by_provider_, provider).value_or("");
}

void WindowSettings::set_provider_key(std::string_view provider, std::string key) {
  window_settings_put(api_keys_by_provider_, provider, std::move(key));
}

std::optional<std::string> WindowSettings::provider_base_url(std::string_view provider) const {
  return window_settings_text_at(base_urls_by_provider_, provider);
}

void WindowSettings::set_provider_base_url(std::string_view provider, std::string url) {
  window_settings_put(base_urls_by_provider_, provider, std::move(url));
}

std::string WindowSettings::mode_prompt(std::string_view mode) const {
  return window_settings_text_at(mode_prompt_buffers_, mode).value_or("");
}

// Creates the entry when the mode has none. This matters later: storing the prompt box's text is
// skipped for a mode without an entry.
void WindowSettings::set_mode_prompt(std::string_view mode, std::string text) {
  window_settings_put(mode_prompt_buffers_, mode, std::move(text));
}

// Files the text under the mode that the work mode variable names now, so call it before that
// variable changes.
void WindowSettings::save_current_mode_prompt() {
  TkPromptBox box(app_);
  work_modes::save_current_mode_prompt(app_.variables(), mode_prompt_buffers_, box);
}

// A mode without a stored text empties the box.
void WindowSettings::load_mode_prompt(std::string_view mode) {
  TkPromptBox box(app_);
  work_modes::load_mode_prompt(mode, mode_prompt_buffers_, box);
}

work_modes::ModeChange WindowSettings::change_work_mode(int segment, bool run_active, bool& home_active,
                                                        bool& other_active, work_modes::PromptBox& box) {
  // The fields are filled by position and the first two are both flags, so swapping them would
  // still compile and light the wrong header segment.
  work_modes::HeaderState header{home_active, other_active, mode_prompt_buffers_, image_video_template_enabled_};
  return work_modes::change_work_mode(segment, run_active, header, app_.variables(), box);
}

// ---- the window's workspace seams over this part ----

TitleApiKeys ProductImageApp::title_api_keys() { return settings_->title_api_keys(); }

void ProductImageApp::save_current_settings() { settings_->save_current(); }

}  // namespace kestrune
