// The settings copied into the controls and back, the provider options, the
// image credential, the model family handler and the explicit save.
#include "core/error.h"
#include "core/settings_file.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/settings/settings_mapping.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/settings/work_modes.h"
#include "mainwindow/window_names.h"
#include "records/client_messages.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace names = window_names;

// Builds a fresh SettingsModel for each call, so the theme, the key and the page attributes handed
// over are those of the moment; the methods below use it for one step and drop it. The lambdas
// capture `app`, which refers to the window object itself and not to a local, so they stay usable
// after this function returns, for as long as the window lives.
SettingsModel WindowSettings::model() {
  ProductImageApp& app = app_;
  SettingsWindow window{
      .vars = app.variables(),
      .ui_theme = app.chrome().ui_theme(),
      .api_key_var = api_key_var_,
      .current_api_key_provider = current_api_key_provider_,
      .api_keys_by_provider = api_keys_by_provider_,
      .base_urls_by_provider = base_urls_by_provider_,
      .custom_model_options = custom_model_options_,
      .mode_prompt_buffers = mode_prompt_buffers_,
      .prompt_values = prompt_values_,
      .image_video_template_enabled = image_video_template_enabled_,
      .workspace = app.pages().task_page_attributes(),
      .settings = settings_,
      .runtime_dir = app.runtime_dir(),
  };
  SettingsSeams seams;
  seams.prompt_text = [&app] { return app.pages().prompt_box_text(); };
  seams.set_prompt_text = [&app](const std::string& text) { app.pages().set_prompt_box_text(text); };
  // The boxes are configured directly: one that refuses fails the caller.
  seams.set_provider_boxes_state = [&app](std::string_view state) {
    // A box that is not built yet, or has an empty path, is skipped: configure needs a widget to
    // name.
    for (const auto* box : {&app.pages().cost_mode_box(), &app.pages().generation_mode_box()})
      if (*box && !(*box)->empty()) app.tk().eval({**box, "configure", "-state", state});
  };
  seams.set_level_choices = [&app](std::span<const std::string_view> levels) {
    auto box = app.built_widget(names::IMAGE_SIZE_LEVEL_BOX);
    if (!box) return;
    std::vector<ui::Obj> values;
    for (auto level : levels) values.emplace_back(level);
    // The levels go over as one Tcl list object, so a level containing a space would still be one
    // choice.
    app.tk().eval({*box, "configure", "-values", ui::Obj::list(values)});
  };
  seams.update_linked_image_size = [&app] { app.update_linked_image_size(); };
  seams.update_image_background_controls = [&app] { app.update_image_background_controls(); };
  seams.log = [&app](std::string_view line) { app.log(line); };
  return SettingsModel(window, current_builtin_image_values(), std::move(seams));
}

void WindowSettings::load_into_controls() { model().load(settings_); }

void ProductImageApp::load_settings_to_ui() {
  settings_->load_into_controls();
  // The workspace may not exist yet; its folders are then left alone and the rest of the load goes
  // on.
  if (VisualWorkspace* ws = pages_->workspace()) ws->restore_folders(settings_->settings());
  // Every state that depends on the loaded values, the work mode's last.
  draw_mode_switch();
  work_modes_->apply();
  run_control_->update_cost_note();
  update_prompt_source_ui();
  update_prompt_summary();
  // Applied a second time so that the work mode's control states stand over whatever the three
  // updates above have set.
  work_modes_->apply();
}

void ProductImageApp::on_image_model_family_change() { settings_->on_image_model_family_change(); }

void WindowSettings::on_image_model_family_change() { model().on_image_model_family_change(); }

ojson WindowSettings::collect() { return model().collect(); }

std::string WindowSettings::selected_image_credential() { return model().image_credential(); }

std::vector<std::string> WindowSettings::provider_model_options(std::string_view provider) {
  return model().provider_model_options(provider);
}

void WindowSettings::refresh_model_options(std::string_view provider, bool keep_current) {
  model().refresh_model_options(provider, keep_current);
}

void WindowSettings::update_provider_locked_options() { model().update_provider_locked_options(); }

// Collecting, writing and reporting share one try block, so a control without a whole number is
// reported in the same way as a failed write.
void WindowSettings::save_current() {
  try {
    // The window's copy is replaced only once save_remembering has returned. When collect throws,
    // the save is not reached; when the write throws, this assignment does not happen.
    settings_ = save_remembering(collect());
    const std::string path = settings_file(app_.runtime_dir()).string();
    app_.dialogs().info("已保存", "设置已保存到本地：" + path);
    app_.log("设置已保存：" + path);
  } catch (...) {
    // The reason in public wording: no address or key reaches the box.
    const std::string reason = public_display_text(std::current_exception());
    // Showing the box can itself fail. That second error is dropped so that the log line below
    // still records the first one.
    try {
      app_.dialogs().error("保存失败", "设置保存失败：" + reason);
    } catch (...) {
    }
    app_.log("设置保存失败：" + reason);
  }
}

}  // namespace kestrune
