/*
 * Carries what a task page launch wrote into the main window's state, where an unset optional
 * means "leave as it is". One function copies the writes into plain attributes, the other passes
 * them to the pages and the prompt settings.
 */
#include "mainwindow/run/task_launch_state.h"

#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/window_names.h"

namespace kestrune {

namespace {

template <class T>
void take(T& member, const std::optional<T>& value) {
  if (value) member = *value;
}

}  // namespace

void apply_launch_attributes(batch::WorkspaceAttributes& a, const workspace::LaunchWrites& w) {
  take(a.custom_extract_name_active, w.custom_extract_name_active);
  take(a.custom_name_batch_active, w.custom_name_batch_active);
  take(a.custom_name_document, w.custom_name_document);
  take(a.transfer_pipeline_active, w.transfer_pipeline_active);
  take(a.active_prompt_rule_entry, w.active_prompt_rule_entry);
  take(a.active_entry_category_key, w.active_entry_category_key);
  take(a.custom_img2img_entry_active, w.custom_img2img_entry_active);
  take(a.custom_prompt_common_rule, w.custom_prompt_common_rule);
  take(a.root_images_only, w.root_images_only);
  take(a.optional_reference_enabled, w.optional_reference_enabled);
  take(a.tertiary_style_reference_path, w.tertiary_style_reference_path);
  // The jobs and the multi-style flag come from one optional, so they change together or not at
  // all.
  if (w.tertiary_jobs) {
    a.tertiary_prompt_jobs = workspace::prompt_jobs_json(w.tertiary_jobs->jobs);
    a.multi_style_selection_active = w.tertiary_jobs->multi_style_selection_active;
  }
}

void ProductImageApp::apply_task_launch_state(const workspace::LaunchWrites& writes) {
  pages().take_launch_writes(writes);
  if (writes.prompt_values) settings_->set_prompt_values(*writes.prompt_values);
  // The prompt is filed under the mode the variable holds once the pages have taken the writes, so
  // this step stays after that call.
  if (writes.prompt_text) settings_->set_mode_prompt(variables().get(window_names::WORK_MODE_VAR), *writes.prompt_text);
}

}  // namespace kestrune
