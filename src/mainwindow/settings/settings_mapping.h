#pragma once
// The main window's settings model without a display: the saved settings into
// the control variables (defaults, renames, the one-time migrations), the
// controls back into one ordered settings object, the model choices of a
// provider, the provider lock, the image credential of the chosen family and
// level, and the reaction to a change of the image-model family.
//
// It works over a variable store (Tk-backed in the window, in memory in the
// tests) and the window state it is handed by reference; everything that
// touches a widget goes through SettingsSeams, so the rules run the same with
// or without a display.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/run_host.h"  // WorkspaceAttributes
#include "core/image_tables.h"
#include "core/json_text.h"
#include "ui/variables.h"

namespace kestrune {

// The built-in image provider's values as they stand now: the window always
// generates through the relay with the active route's key, address and model.
struct BuiltinImageValues {
  std::string provider;  // BUILTIN_PROVIDER
  std::string api_key;   // BUILTIN_API_KEY; in memory only
  std::string edit_url;  // BUILTIN_EDIT_URL
  std::string model;     // BUILTIN_MODEL
  std::shared_ptr<const ProviderDefaults> providers;  // PROVIDER_DEFAULTS
  ojson route = ojson::object();  // the active image route's record
};
BuiltinImageValues current_builtin_image_values();

// The window's own state that the model reads and writes besides its
// variables; the window hands its members, a test plain values.
struct SettingsWindow {
  ui::VariableStore& vars;
  const std::string& ui_theme;
  std::string& api_key_var;  // the image key: never in a Tcl variable
  std::string& current_api_key_provider;
  ojson& api_keys_by_provider;
  ojson& base_urls_by_provider;
  const ojson& custom_model_options;
  ojson& mode_prompt_buffers;
  const std::vector<std::string>& prompt_values;
  const bool& image_video_template_enabled;
  // What the task page left on the window for its runs.
  const batch::WorkspaceAttributes& workspace;
  ojson& settings;  // the window's settings object
  std::filesystem::path runtime_dir;  // where settings.json is
};

// The widget side; an unset seam does nothing (an empty prompt box).
struct SettingsSeams {
  // The prompt box's text from "1.0" to "end-1c", and its replacement.
  std::function<std::string()> prompt_text;
  std::function<void(const std::string&)> set_prompt_text;
  // The model list box's choices, when the window has one.
  std::function<void(const std::vector<std::string>&)> set_model_choices;
  // The state of the cost-mode and generation-mode boxes that exist; a box
  // that refuses it throws.
  std::function<void(std::string_view state)> set_provider_boxes_state;
  // The choices of every size-level box that exists.
  std::function<void(std::span<const std::string_view> levels)> set_level_choices;
  std::function<void()> update_linked_image_size;
  std::function<void()> update_image_background_controls;
  std::function<void(std::string_view line)> log;
};

// The key-store variable that carries the image key of `family` at `level`
// (trimmed, "1K" when empty): the credential key of the level's entry in
// family_route(route, family)'s `level_overrides`, else the record's own, else
// "image", named by credential_env_name.
std::string image_credential_variable(const ojson& route, std::string_view family, std::string_view level);
// That variable's value in the key store; "" when it is unset.
std::string selected_image_credential(const ojson& route, std::string_view family, std::string_view level);

// The resolution levels the size-level box offers for a model family.
std::span<const std::string_view> size_levels_of_family(std::string_view family);

class SettingsModel {
 public:
  SettingsModel(SettingsWindow window, BuiltinImageValues builtin, SettingsSeams seams);

  // The saved settings into the controls, up to and including the prompt box
  // and its count; the caller then re-applies the dependent states. Writes
  // neither `settings` nor the file (the family variable's trace may). A
  // numeric value that cannot be read takes its default.
  void load(const ojson& settings);

  // The controls as one settings object, every key in its fixed order (with
  // the memory-only "api_key" and "api_keys_by_provider"). Resets the provider
  // variables and entries to the built-in ones and files the prompt box under
  // the work mode first. Throws kestrune::Error when a whole-number control
  // holds no whole number; what it reset before stays reset.
  ojson collect();

  // The built-in model names of `provider`, then the user's own, trimmed,
  // empty ones and repeats dropped (first kept).
  std::vector<std::string> provider_model_options(std::string_view provider) const;
  // Refills the model box; with `keep_current` a non-blank model stays (listed
  // first when it is not offered), otherwise the provider's default model.
  void refresh_model_options(std::string_view provider, bool keep_current);
  // The relay fixes the cost and generation modes and disables their boxes;
  // any other provider makes the boxes read-only.
  void update_provider_locked_options();

  // The family variable normalised (written back when it differs), stored in
  // settings.json when the file holds another family and in `settings`; then
  // the size levels the family allows, Midjourney pinned to 1K and an opaque
  // background. A failing write throws before `settings` or a control changes.
  void on_image_model_family_change();

  // The image key of the chosen family and level, from the key store.
  std::string image_credential() const;

 private:
  std::string get(std::string_view var) const;
  std::string strip(std::string_view var) const;
  SettingsWindow w_;
  BuiltinImageValues builtin_;
  SettingsSeams seams_;
};

}  // namespace kestrune
