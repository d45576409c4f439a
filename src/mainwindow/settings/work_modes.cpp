// The header's work-mode switch, the prompt text of each work mode and what
// each work mode shows and enables.
#include "core/image_tables.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/window_names.h"
#include "mainwindow/settings/work_mode_rules.h"
#include "mainwindow/settings/work_mode_view.h"
#include "mainwindow/settings/window_settings.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace names = window_names;
using namespace work_modes;

namespace {

// A run is active while its thread lives and its stop has not been asked for;
// a run that is ending no longer holds the window in its mode.
bool run_active(ProductImageApp& app) { return app.run_control().run_going(); }

}  // namespace

void ProductImageApp::draw_mode_switch() {
  // Page switches of the workspace call this whether the header exists or not.
  auto canvas = widget(names::MODE_SWITCH);
  if (!canvas) return;
  const workspace::HeaderFlags flags = pages_->header_flags();
  const int lit = lit_mode_switch_segment(flags.other_active, flags.home_active, variables().get(names::WORK_MODE_VAR));
  draw_switch(tk(), *canvas, mode_switch_drawing(lit, chrome().theme_palette()));
}

void ProductImageApp::select_work_mode(int x) {
  TkPromptBox box(*this);
  workspace::HeaderFlags flags = pages_->header_flags();
  const int segment = mode_switch_segment(x);
  const ModeChange change =
      settings_->change_work_mode(segment, run_active(*this), flags.home_active, flags.other_active, box);
  pages_->set_header_home_active(flags.home_active);
  pages_->set_header_other_active(flags.other_active);
  if (change.page == ModePage::none) {
    dialogs().info("任务运行中", "请先停止当前任务，再切换生成模式。");
    return;
  }
  if (VisualWorkspace* ws = pages_->workspace()) {
    switch (change.page) {
      case ModePage::home: ws->show_home(); break;
      case ModePage::img2img_home: ws->show_img2img_home(); break;
      case ModePage::editor: ws->show_editor(); break;
      case ModePage::none: break;
    }
  }
  // Showing a page moves the flags; the switch shows what was chosen.
  pages_->set_header_home_active(change.home_active);
  pages_->set_header_other_active(change.other_active);
  draw_mode_switch();
  if (change.apply_controls) apply_work_mode_ui();
}

void ProductImageApp::apply_work_mode_ui() {
  auto& vars = variables();
  const ControlInputs in{
      .mode = vars.get(names::WORK_MODE_VAR),
      .prompt_source = vars.get(names::PROMPT_SOURCE_MODE_VAR),
      .running = run_active(*this),
      .ui_theme = chrome().ui_theme(),
      .palette = chrome().theme_palette(),
  };
  TkControlSurface surface(*this);
  if (!pages_->editor_built()) pages_->hold_field_colours(false);
  apply_control_steps(work_mode_controls(in), surface, vars);
  // The prompt-and-log panel keeps its 590 pixels for the image modes' prompt
  // tools; the video page over it needs far less, and with that width held
  // the video modes' settings scrolled sideways in a 1600-pixel window.
  if (const std::string& panel = pages_->frames().prompt_log_panel; !panel.empty()) {
    const bool video = in.mode == "图生视频" || in.mode == "文生视频";
    tk().eval({"grid", "columnconfigure", panel, 0, "-minsize", video ? 0 : 590});
  }
  // Each mode's settings ask for a width of their own, and the settings
  // canvas hears of a new request through no event: without a new look at it
  // the wider modes' fields stayed squeezed to the old width. The requests
  // settle in idle time, so the look waits for them.
  if (pages_->workspace())
    timers().after_idle([this] {
      tk().eval({"update", "idletasks"});
      if (VisualWorkspace* ws = pages_->workspace()) ws->scroll_region();
    });
}

void ProductImageApp::set_tree_state(const std::string& parent, bool enabled) {
  ui::Tk& tk = this->tk();
  for (const std::string& child : widgets::split_words(tk.eval({"winfo", "children", parent}))) {
    // A container's controls change before the container itself is looked at.
    if (!tk.eval({"winfo", "children", child}).empty()) set_tree_state(child, enabled);
    try {
      const std::string cls = tk.eval({"winfo", "class", child});
      std::string_view state;
      if (cls == "TCombobox") {
        state = enabled ? "readonly" : "disabled";
      } else if (cls == "TEntry" || cls == "TSpinbox" || cls == "TButton" || cls == "TCheckbutton") {
        state = enabled ? "normal" : "disabled";
      } else {
        continue;  // frames, labels, text boxes, canvases keep their state
      }
      tk.eval({child, "configure", "-state", state});
    } catch (const std::exception&) {
      // A control that refuses the state keeps its own; the walk goes on.
    }
  }
}

void ProductImageApp::reapply_image_output_locks() {
  // The GIF options follow the format variable's write traces.
  auto& vars = variables();
  vars.set(names::FORMAT_VAR, vars.get(names::FORMAT_VAR));
  update_image_background_controls();
}

void ProductImageApp::update_text_prompt_summary() {
  auto& vars = variables();
  TkPromptBox box(*this);
  const TextPromptSummary s = text_prompt_summary(
      vars.get(names::WORK_MODE_VAR), vars.get(names::PROMPT_SOURCE_MODE_VAR),
      variable_truth(vars.get(names::VIDEO_GPT_ENABLED_VAR)), [&box] { return box.text(); },
      vars.get(names::TEXT_PROMPT_COUNT_VAR));
  switch (s.action) {
    case TextPromptSummary::Action::none: return;
    case TextPromptSummary::Action::prompt_summary: update_prompt_summary(); return;
    case TextPromptSummary::Action::write: break;
  }
  if (s.count) vars.set(names::TEXT_PROMPT_COUNT_VAR, *s.count);
  vars.set(names::TEXT_PROMPT_DETECTED_VAR, s.detected);
  vars.set(names::PROMPT_SUMMARY_VAR, s.summary);
}

}  // namespace kestrune
