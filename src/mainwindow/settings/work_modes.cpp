// The header's work-mode switch, the prompt text of each work mode and what
// each work mode shows and enables.
#include "mainwindow/settings/work_modes.h"

#include "core/image_tables.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/window_names.h"
#include "mainwindow/settings/work_mode_rules.h"
#include "mainwindow/settings/work_mode_view.h"
#include "mainwindow/settings/window_settings.h"

namespace kestrune {

namespace names = window_names;
using namespace work_modes;

namespace {

// A run is active while its thread lives and its stop has not been asked for;
// a run that is ending no longer holds the window in its mode.
bool run_active(ProductImageApp& app) { return app.run_control().run_going(); }

}  // namespace

WorkModes::WorkModes(ProductImageApp& app) : app_(app) {}

std::string WorkModes::current() const { return app_.variables().get(names::WORK_MODE_VAR); }

void WorkModes::draw() {
  // Page switches of the workspace call this whether the header exists or not.
  auto canvas = app_.widget(names::MODE_SWITCH);
  if (!canvas) return;
  const int lit = lit_mode_switch_segment(header_.other_active, header_.home_active, current());
  draw_switch(app_.tk(), *canvas, mode_switch_drawing(lit, app_.chrome().theme_palette()));
}

void WorkModes::select(int x) {
  TkPromptBox box(app_);
  const int segment = mode_switch_segment(x);
  const ModeChange change = app_.window_settings().change_work_mode(segment, run_active(app_), header_.home_active,
                                                                    header_.other_active, box);
  if (change.page == ModePage::none) {
    app_.dialogs().info("任务运行中", "请先停止当前任务，再切换生成模式。");
    return;
  }
  if (VisualWorkspace* ws = app_.pages().workspace()) {
    switch (change.page) {
      case ModePage::home: ws->show_home(); break;
      case ModePage::img2img_home: ws->show_img2img_home(); break;
      case ModePage::editor: ws->show_editor(); break;
      case ModePage::none: break;
    }
  }
  // Showing a page moves the flags; the switch shows what was chosen.
  header_.home_active = change.home_active;
  header_.other_active = change.other_active;
  draw();
  if (change.apply_controls) apply();
}

void WorkModes::apply() {
  auto& vars = app_.variables();
  WindowPages& pages = app_.pages();
  const ControlInputs in{
      .mode = current(),
      .prompt_source = vars.get(names::PROMPT_SOURCE_MODE_VAR),
      .running = run_active(app_),
      .ui_theme = app_.chrome().ui_theme(),
      .palette = app_.chrome().theme_palette(),
  };
  TkControlSurface surface(app_);
  if (!pages.editor_built()) pages.hold_field_colours(false);
  apply_control_steps(work_mode_controls(in), surface, vars);
  // The prompt-and-log panel keeps its 590 pixels for the image modes' prompt
  // tools; the video page over it needs far less, and with that width held
  // the video modes' settings scrolled sideways in a 1600-pixel window.
  if (const std::string& panel = pages.frames().prompt_log_panel; !panel.empty()) {
    const bool video = in.mode == "图生视频" || in.mode == "文生视频";
    app_.tk().eval({"grid", "columnconfigure", panel, 0, "-minsize", video ? 0 : 590});
  }
  // Each mode's settings ask for a width of their own, and the settings
  // canvas hears of a new request through no event: without a new look at it
  // the wider modes' fields stayed squeezed to the old width. The requests
  // settle in idle time, so the look waits for them.
  if (pages.workspace())
    app_.timers().after_idle([&app = app_] {
      app.tk().eval({"update", "idletasks"});
      if (VisualWorkspace* ws = app.pages().workspace()) ws->scroll_region();
    });
}

// The workspace's seams of the switch.
void ProductImageApp::draw_mode_switch() { work_modes_->draw(); }

void ProductImageApp::select_work_mode(int x) { work_modes_->select(x); }

workspace::HeaderFlags ProductImageApp::header_flags() { return work_modes_->header_flags(); }

void ProductImageApp::set_header_home_active(bool active) { work_modes_->set_home_active(active); }

void ProductImageApp::set_header_other_active(bool active) { work_modes_->set_other_active(active); }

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
