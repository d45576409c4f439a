#pragma once
// The workspace: everything of the main window below its header. A shell of a
// fixed-width sidebar and a body in which the pages lie stacked in one grid
// cell, exactly one of them shown at a time once the workspace is finished.
// The editor page offers the frames into which the main window puts its own
// panels: a scrolling settings column, a results column and a row for its run
// bar. Tk thread only.
#include <memory>
#include <string>
#include <string_view>

#include "workspace/workspace_app.h"

namespace kestrune {

class VisualWorkspace {
 public:
  // Builds the shell in row `offset` + 1, column 0 of the main window ("."),
  // gives rows `offset` + 1 to `offset` + 4 weight 0 and then the shell's row
  // weight 1, so only the shell grows with the window. Every page stays
  // gridded until finish() shows the home page.
  VisualWorkspace(WorkspaceApp& host, int offset);
  ~VisualWorkspace();
  VisualWorkspace(const VisualWorkspace&) = delete;
  VisualWorkspace& operator=(const VisualWorkspace&) = delete;

  // Widget paths.
  const std::string& shell() const;
  const std::string& nav() const;
  const std::string& body() const;
  const std::string& home() const;
  // The editor page: column 0 (weight 3, at least 620 px) holds the settings
  // column, column 1 (weight 2, at least 260 px) `results`; row 0 is its
  // header strip, row 1 grows, row 2 takes the main window's run bar.
  const std::string& editor() const;
  const std::string& method_label() const;
  // The settings column: `settings` inside `canvas`, scrolled by
  // `settings_vscroll`, which shows only while the content overflows.
  const std::string& canvas() const;
  const std::string& settings_vscroll() const;
  const std::string& settings() const;
  const std::string& settings_window() const;
  const std::string& results() const;

  // Where "返回当前任务" leads: "editor" until a task page is opened.
  const std::string& last_task_view() const;

  // Completes the workspace once the main window has filled its frames: the
  // interface font at size 8 on the main window's prompt, log and video log
  // boxes, then the home page.
  void finish();
  // Page switches: each keeps exactly one page gridded, removes the others
  // (their grid options are kept) and destroys none.
  void show_home();
  void show_editor();
  // The image-to-image entrance page; until that page exists the editor page
  // stands in for it. The header leaves "首页" and the work mode becomes
  // "图生图".
  void show_img2img_home();
  // The page now managed by the grid; empty before finish().
  std::string current_page() const;

  // Colours that follow the look ("light" or anything else for dark): the
  // page colour of the shell, body and home page and of the workspace
  // styles, the sidebar's colour, and the main window's update bar with its
  // plain labels.
  void apply_theme(std::string_view look);

  // The editor page's geometry rules, run from its <Configure> bindings.
  // The first column's minimum follows 60 % of the editor's width, kept
  // within 540 and 900 pixels; events of other widgets change nothing.
  void editor_size(const std::string& event_widget, int width);
  // `settings` is always exactly as wide as the canvas (at least 1 px).
  void settings_size(int width);
  // The canvas scrolls over the settings' requested height; the scrollbar
  // shows only while the content is more than 3 px taller than the canvas.
  void scroll_region();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune
