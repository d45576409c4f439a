#pragma once
// The settings and keys of the main window: the settings object as loaded and
// saved, the keys and base addresses of each provider (in memory only), the
// custom model lists, the title writer's keys, the prompt lists and the work
// modes' prompt buffers.
// One per window, made with it; Tk thread unless a member says otherwise.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "mainwindow/settings/work_mode_rules.h"
#include "workspace/workspace_app.h"

namespace kestrune {

class ProductImageApp;
class SettingsModel;
struct ProviderState;
struct RelayRead;
namespace titles {
class TitleWriterPage;
}

class WindowSettings {
 public:
  explicit WindowSettings(ProductImageApp& app);
  ~WindowSettings();
  WindowSettings(const WindowSettings&) = delete;
  WindowSettings& operator=(const WindowSettings&) = delete;

  // ---- loading, from the window's constructor ----
  // The title writer's keys from the built-in service, and settings.json of
  // the window's program folder.
  void load_file();
  // The keys, base addresses, own models, prompt list and prompt buffers from
  // the settings load_file read.
  void load_provider_state();
  // The settings into the controls, up to the prompt box; the window then
  // re-applies the states that depend on them.
  void load_into_controls();

  // ---- the settings object ----
  // The window's copy as last loaded or saved.
  const ojson& settings() const { return settings_; }
  // The copy becomes what a window just wrote to settings.json.
  void replace_settings(ojson written) { settings_ = std::move(written); }
  // One key of the copy; the next save writes it.
  void set_setting(std::string_view key, ojson value);
  // The controls as one settings object (with the memory-only image key);
  // throws kestrune::Error when a whole-number control holds no whole number.
  ojson collect();
  // Collects, writes settings.json and reports "已保存" or "保存失败"; never
  // throws.
  void save_current();
  // Collects the settings and writes settings.json; a failing write throws.
  void save_models_only();
  // A run's start: its settings written with the folders to remember (the
  // window's copy takes those folders); returns what was written. Failures
  // throw kestrune::Error.
  ojson save_remembering(const ojson& run_settings);
  // A close or a title run: only the folder keys of settings.json brought up
  // to date. Never throws.
  void save_remembered_folders() noexcept;
  // The title writer's folders from the settings, when it is built.
  void restore_title_folders(titles::TitleWriterPage& page);
  // The family variable normalised and remembered, then the size levels it
  // allows (the trace of the family variable).
  void on_image_model_family_change();

  // ---- keys: in memory only, never in a Tcl variable, a log line or a box ----
  TitleApiKeys title_api_keys() const { return {title_openai_api_key_, title_volcengine_api_key_}; }
  void set_title_api_keys(std::string openai, std::string volcengine);
  // The image key of the chosen family and level, from the key store.
  std::string selected_image_credential();
  // What the provider's key entry holds; the layout puts the built-in key in.
  const std::string& image_key() const { return api_key_var_; }
  void set_image_key(std::string key) { api_key_var_ = std::move(key); }
  // The key and base address filed under a provider ("" and nullopt when
  // none), and the provider the key entry belongs to.
  std::string provider_key(std::string_view provider) const;
  void set_provider_key(std::string_view provider, std::string key);
  std::optional<std::string> provider_base_url(std::string_view provider) const;
  void set_provider_base_url(std::string_view provider, std::string url);
  const std::string& key_provider() const { return current_api_key_provider_; }
  // Copies of every provider's filed base address and key, for a window that
  // starts from them.
  ojson filed_base_urls() const { return base_urls_by_provider_; }
  ojson filed_provider_keys() const { return api_keys_by_provider_; }

  // ---- provider switch and model manager (provider_models.cpp) ----
  // No control reaches these; they are driven in-process.
  // The built-in model names of `provider`, then the user's own.
  std::vector<std::string> provider_model_options(std::string_view provider);
  // The user's own model names of `provider`, and their replacement.
  std::vector<std::string> own_models(std::string_view provider) const;
  void set_own_models(std::string_view provider, const std::vector<std::string>& names);
  void refresh_model_options(std::string_view provider, bool keep_current);
  void update_provider_locked_options();
  // The switch to the provider that provider_var names: the previous one's
  // key and base address filed, the new one's loaded, model, address and size
  // adjusted, the model choices and the relay's locks refreshed.
  void on_provider_change();
  void load_api_key_for_provider(const std::string& provider);
  void save_current_api_key_to_provider_map();
  // The key entry a window that shows the key registers; none does.
  void set_key_entry(std::string path) { api_entry_ = std::move(path); }
  // Shows or masks the key entry by show_key_var; nothing without one.
  void toggle_key();
  // Reads the relay's model list into the relay's own names. The requests run
  // on a worker; the merge, the save and the message follow on the Tk thread,
  // then `on_done` runs, whatever the outcome (also when a check refused).
  void fetch_relay_models(const std::string& provider, std::function<void()> on_done = {});
  // Opens a model manager dialog for the current provider; returns its path.
  std::string manage_models_dialog();
  // The connect and read time-outs of each model-list request, in seconds:
  // 30 each unless a test shortens them.
  void set_relay_list_timeouts(double connect, double read);

  // ---- prompts ----
  const std::vector<std::string>& prompt_values() const { return prompt_values_; }
  void set_prompt_values(std::vector<std::string> values) { prompt_values_ = std::move(values); }
  // A work mode's prompt buffer ("" when it has none), and its replacement.
  std::string mode_prompt(std::string_view mode) const;
  void set_mode_prompt(std::string_view mode, std::string text);
  // The prompt box's text into the current work mode's buffer, and a mode's
  // buffer into the box (left editable).
  void save_current_mode_prompt();
  void load_mode_prompt(std::string_view mode);
  // The template choice of the image-to-video mode, kept across mode changes.
  bool image_video_template_enabled() const { return image_video_template_enabled_; }
  void set_image_video_template_enabled(bool enabled) { image_video_template_enabled_ = enabled; }
  // A change of the header's work mode over the buffers and the template
  // choice kept here and the header flags the window keeps.
  work_modes::ModeChange change_work_mode(int segment, bool run_active, bool& home_active, bool& other_active,
                                          work_modes::PromptBox& box);

 private:
  // The rules over the window's variables and widgets and this state.
  SettingsModel model();
  // The folders to remember put into `s` (remembered_folders.cpp): the main
  // window's own photo and output folders whatever page shows, the task
  // pages' other folders, the title writer's two.
  void remember_folders(ojson& s);
  // The Tk-thread half of a relay read: the merge, the locks, the save and
  // the message.
  void settle_relay_read(const RelayRead& read);
  // The provider fields as plain values, and back (only what differs).
  ProviderState provider_state();
  void apply_provider_state(const ProviderState& s);

  ProductImageApp& app_;
  ojson settings_ = ojson::object();
  std::string title_openai_api_key_;      // in memory only
  std::string title_volcengine_api_key_;  // in memory only
  ojson api_keys_by_provider_ = ojson::object();  // in memory only, never in a Tcl variable
  ojson base_urls_by_provider_ = ojson::object();
  std::string current_api_key_provider_;
  ojson custom_model_options_ = ojson::object();
  // The image key of the provider: in memory only, never in a Tcl variable.
  std::string api_key_var_;
  std::optional<std::string> api_entry_;
  double relay_list_connect_timeout_ = 30;
  double relay_list_read_timeout_ = 30;
  std::vector<std::string> prompt_values_;
  ojson mode_prompt_buffers_ = ojson::object();  // work mode -> prompt box text
  bool image_video_template_enabled_ = true;
};

}  // namespace kestrune
