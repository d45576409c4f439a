/*
 * Holds the widgets and state that the main window's layout steps and pages share, and forwards Tk
 * calls, variables, widget names and handlers to the app object it was made with, which must
 * outlive it. The workspace, panels and header card sit in unique pointers, so a make call
 * replaces the earlier object and an end call destroys it ahead of this object. Panels are filled
 * and recoloured through one slot lookup. Launch writes and the style reference path stay here
 * between a task page's launch and the code that reads them.
 */
#include "mainwindow/layout/window_pages.h"

#include "core/app_identity.h"
#include "core/prompt_library.h"
#include "mainwindow/layout/look.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/task_launch_state.h"
#include "titles/page/title_writer_page.h"
#include "ui/photo.h"
#include "widgets/rounded_button.h"
#include "widgets/rounded_panel.h"
#include "widgets/support_hover.h"
#include "workspace/shell/visual_workspace.h"

namespace kestrune {

WindowPages::WindowPages(ProductImageApp& app) : app_(app) {}

// Defined here because the header only forward-declares the types its unique pointers own, and
// deleting them needs the complete types included above.
WindowPages::~WindowPages() = default;

void WindowPages::build_editor_widgets() {
  build_materials_panel();
  build_image_parameters();
  build_prompt_tools();
  build_video_page();
  build_results_pane();
  build_run_bar();
}

ui::Tk& WindowPages::tk() { return app_.tk(); }

ui::TkVariableStore& WindowPages::variables() { return app_.variables(); }

void WindowPages::set_widget(std::string_view name, std::string path) { app_.set_widget(name, std::move(path)); }

std::optional<std::string> WindowPages::widget(std::string_view name) { return app_.widget(name); }

std::string WindowPages::handler(std::string_view stem, std::function<void(const std::vector<std::string>&)> fn) {
  return app_.handler(stem, std::move(fn));
}

VisualWorkspace& WindowPages::make_workspace(int row_offset) {
  // The new workspace is built before an old one is destroyed, so during its constructor
  // workspace() still gives the old one, or null the first time.
  workspace_ = std::make_unique<VisualWorkspace>(app_, row_offset);
  return *workspace_;
}

void WindowPages::end_workspace() { workspace_.reset(); }

void WindowPages::set_neighbours(WorkspaceNeighbours neighbours) { neighbours_ = std::move(neighbours); }

void WindowPages::set_entry_catalog(std::shared_ptr<catalog::EntryCatalog> catalog) {
  entry_catalog_ = std::move(catalog);
}

void WindowPages::set_title_writer_page(std::weak_ptr<titles::TitleWriterPage> page) {
  title_writer_page_ = std::move(page);
}

// A non-null result keeps the page alive for as long as the caller holds it, even if the workspace
// lets go meanwhile.
std::shared_ptr<titles::TitleWriterPage> WindowPages::title_writer_page() const { return title_writer_page_.lock(); }

std::optional<std::string> WindowPages::top_logo_image() const {
  if (!top_logo_photo_) return std::nullopt;
  return top_logo_photo_->name();
}

void WindowPages::end_customer_service_card() { customer_service_hover_.reset(); }

const widgets::RoundedPanel& WindowPages::make_panel(Panel which, const std::string& parent, int height) {
  std::unique_ptr<widgets::RoundedPanel>& slot = panel_slot(which);
  // Refilling a slot destroys the panel it held, so references returned earlier for the same Panel
  // value end here.
  slot = std::make_unique<widgets::RoundedPanel>(tk(), parent,
                                                 widgets::RoundedPanel::Options{.height = height,
                                                                                .fill = std::string(UI_FIELD),
                                                                                .border = std::string(UI_BORDER),
                                                                                .inset_x = 4,
                                                                                .inset_y = 4});
  return *slot;
}

std::unique_ptr<widgets::RoundedPanel>& WindowPages::panel_slot(Panel which) {
  switch (which) {
    case Panel::prompt_editor: return prompt_editor_panel_;
    case Panel::log: return log_panel_;
    case Panel::video_log: break;
  }
  // The video log is returned after the switch, so every path out of the function yields a slot.
  return video_log_panel_;
}

const widgets::RoundedPanel* WindowPages::panel(Panel which) const {
  switch (which) {
    case Panel::prompt_editor: return prompt_editor_panel_.get();
    case Panel::log: return log_panel_.get();
    case Panel::video_log: break;
  }
  return video_log_panel_.get();
}

void WindowPages::colour_panel(Panel which, const ColourPalette& p) {
  // A panel not yet made has an empty slot and is skipped.
  if (const auto& slot = panel_slot(which)) slot->set_palette(p.panel, p.field, p.border);
}

void WindowPages::reset_editor_lists() {
  cost_mode_box_.reset();
  generation_mode_box_.reset();
  style_options_ = {ART_STYLE_OPTIONS, ARTIST_STYLE_OPTIONS, PATTERN_LAYOUT_OPTIONS, ORNAMENT_PATTERN_OPTIONS};
}

void WindowPages::take_launch_writes(const workspace::LaunchWrites& writes) {
  apply_launch_attributes(task_page_attributes_, writes);
  // A launch that carries no style path leaves the earlier one standing.
  if (writes.tertiary_style_reference_path) tertiary_style_reference_path_ = writes.tertiary_style_reference_path;
}

void WindowPages::clear_style_reference() {
  // Set to an empty string, not to absent: absent means the workspace has not set a style yet.
  tertiary_style_reference_path_ = std::string();
  task_page_attributes_.tertiary_style_reference_path.clear();  // what the settings carry
}

}  // namespace kestrune
