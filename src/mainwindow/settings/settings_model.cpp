// The settings copied into the controls and back, the provider options, the
// image credential, the model family handler and the explicit save.
#include "core/error.h"
#include "core/settings_file.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/settings_mapping.h"
#include "mainwindow/window_names.h"
#include "records/client_messages.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace names = window_names;

SettingsModel ProductImageApp::settings_model() {
  SettingsWindow window{
      .vars = *variables_,
      .ui_theme = ui_theme,
      .api_key_var = api_key_var,
      .current_api_key_provider = current_api_key_provider,
      .api_keys_by_provider = api_keys_by_provider,
      .base_urls_by_provider = base_urls_by_provider,
      .custom_model_options = custom_model_options,
      .mode_prompt_buffers = mode_prompt_buffers,
      .prompt_values = prompt_values,
      .image_video_template_enabled = image_video_template_enabled,
      .workspace = pages_->task_page_attributes(),
      .settings = settings,
      .runtime_dir = runtime_dir_,
  };
  SettingsSeams seams;
  seams.prompt_text = [this] { return pages_->prompt_box_text(); };
  seams.set_prompt_text = [this](const std::string& text) { pages_->set_prompt_box_text(text); };
  // The boxes are configured directly: one that refuses fails the caller.
  seams.set_provider_boxes_state = [this](std::string_view state) {
    for (const auto* box : {&pages_->cost_mode_box(), &pages_->generation_mode_box()})
      if (*box && !(*box)->empty()) tk_->eval({**box, "configure", "-state", state});
  };
  seams.set_level_choices = [this](std::span<const std::string_view> levels) {
    auto box = built_widget(names::IMAGE_SIZE_LEVEL_BOX);
    if (!box) return;
    std::vector<ui::Obj> values;
    for (auto level : levels) values.emplace_back(level);
    tk_->eval({*box, "configure", "-values", ui::Obj::list(values)});
  };
  seams.update_linked_image_size = [this] { update_linked_image_size(); };
  seams.update_image_background_controls = [this] { update_image_background_controls(); };
  seams.log = [this](std::string_view line) { log(line); };
  return SettingsModel(window, current_builtin_image_values(), std::move(seams));
}

void ProductImageApp::load_settings_to_ui() {
  settings_model().load(settings);
  if (VisualWorkspace* ws = pages_->workspace()) ws->restore_folders(settings);
  // Every state that depends on the loaded values, the work mode's last.
  draw_mode_switch();
  apply_work_mode_ui();
  update_cost_note();
  update_prompt_source_ui();
  update_prompt_summary();
  apply_work_mode_ui();
}

void ProductImageApp::on_image_model_family_change() { settings_model().on_image_model_family_change(); }

ojson ProductImageApp::collect_settings() { return settings_model().collect(); }

std::string ProductImageApp::selected_image_credential() { return settings_model().image_credential(); }

std::vector<std::string> ProductImageApp::get_provider_model_options(std::string_view provider) {
  return settings_model().provider_model_options(provider);
}

void ProductImageApp::refresh_model_options(std::string_view provider, bool keep_current) {
  settings_model().refresh_model_options(provider, keep_current);
}

void ProductImageApp::update_provider_locked_options() { settings_model().update_provider_locked_options(); }

void ProductImageApp::save_current_settings() {
  try {
    settings = save_settings_remembering(collect_settings());
    const std::string path = settings_file(runtime_dir_).string();
    dialogs_->info("已保存", "设置已保存到本地：" + path);
    log("设置已保存：" + path);
  } catch (...) {
    // The reason in public wording: no address or key reaches the box.
    const std::string reason = public_display_text(std::current_exception());
    try {
      dialogs_->error("保存失败", "设置保存失败：" + reason);
    } catch (...) {
    }
    log("设置保存失败：" + reason);
  }
}

}  // namespace kestrune
