#pragma once
// The layout and pages of the main window: the workspace and its task pages,
// the header's mode switch, the panels and lists the layout makes, and what
// the task pages leave on the window for their runs.
// One per window, made with it; Tk thread unless a member says otherwise.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/run_host.h"
#include "core/json_text.h"
#include "workspace/workspace_neighbours.h"

namespace kestrune {

class ProductImageApp;
class VisualWorkspace;
struct ColourPalette;
namespace catalog {
class EntryCatalog;
}
namespace titles {
class TitleWriterPage;
}
namespace ui {
class Photo;
class Tk;
class TkVariableStore;
}  // namespace ui
namespace widgets {
class RoundedButton;
class RoundedPanel;
class SupportHover;
}  // namespace widgets
namespace workspace {
struct LaunchWrites;
}

class WindowPages {
 public:
  explicit WindowPages(ProductImageApp& app);
  ~WindowPages();
  WindowPages(const WindowPages&) = delete;
  WindowPages& operator=(const WindowPages&) = delete;

  // ---- the workspace ----
  // Made by the layout (or a test's own layout) in the window's frames below
  // `row_offset` rows; a second call replaces the first.
  VisualWorkspace& make_workspace(int row_offset);
  // Null until the layout made it and after end_workspace(). Handed out
  // whole: its pages are what the window shows and tests drive them, and the
  // workspace is a class of its own, its state private behind its interface
  // (only workspace/shell/ reaches that state), so the handle opens nothing
  // of this part's or the window's.
  VisualWorkspace* workspace() { return workspace_.get(); }
  // The workspace cancels its timers as it goes: it must end before the
  // window's timers do, which the window's destructor sees to.
  void end_workspace();
  // What the workspace reaches of the libraries it does not link.
  void set_neighbours(WorkspaceNeighbours neighbours);
  const WorkspaceNeighbours& neighbours() const { return neighbours_; }
  // The entrance catalogue, loaded before the layout builds the workspace.
  void set_entry_catalog(std::shared_ptr<catalog::EntryCatalog> catalog);
  const std::shared_ptr<catalog::EntryCatalog>& entry_catalog() const { return entry_catalog_; }
  // The workspace's title writer page, owned by the workspace: null until
  // the page is built and after it is gone.
  void set_title_writer_page(std::weak_ptr<titles::TitleWriterPage> page);
  std::shared_ptr<titles::TitleWriterPage> title_writer_page() const;
  // The workspace's web page image collector, emptied and shown with one
  // line in place of the collector form; nothing before the workspace exists.
  void open_page_image_collector();

  // ---- the layout's steps, in the order the window takes them ----
  // The header in the row below `row_offset` title rows: brand, mode switch,
  // the "客服" button and its card, theme switch.
  void build_header(int row_offset);
  // The editor page's panels in the workspace's frames, each step on the
  // frames the one before made: materials and prompt box, image parameters,
  // prompt tools with the run log, video page, results pane, run bar.
  void build_editor_widgets();
  // The update bar over the window's foot, unplaced.
  void build_update_bar();

  // ---- the header (its mode switch is the work modes part's) ----
  // The Tk image of the header's brand icon, absent when its file does not
  // exist.
  std::optional<std::string> top_logo_image() const;
  // The "客服" button, null before the header made it, and the card it opens,
  // which ends with the window's body, before the widgets go.
  widgets::RoundedButton* customer_service_button() { return customer_service_button_.get(); }
  void end_customer_service_card();
  // The catalogue's contacts (reloaded first when a copy changed), and the
  // card opened.
  std::vector<ojson> customer_service_items();
  void show_customer_service();
  // The card itself, for whoever drives it in-process; null before the
  // header made it.
  widgets::SupportHover* customer_service_card() { return customer_service_hover_.get(); }

  // ---- the editor page ----
  enum class Panel { prompt_editor, log, video_log };
  // A rounded panel of the editor page, null before the page made it.
  const widgets::RoundedPanel* panel(Panel which) const;
  // Every panel that exists in `palette`'s colours, unless `shown(which)`
  // says its widget is gone.
  template <class Shown>
  void colour_panels(const ColourPalette& palette, Shown shown) {
    for (Panel which : {Panel::prompt_editor, Panel::log, Panel::video_log})
      if (panel(which) && shown(which)) colour_panel(which, palette);
  }
  // The frames one layout step makes for the next.
  struct LayoutFrames {
    std::string mid;               // the parameter container below the materials panel
    std::string prompt_log_panel;  // "提示词与运行日志"
  };
  const LayoutFrames& frames() const { return layout_; }
  // The prompt panel's image-mode rows that the video page covers.
  const std::vector<std::string>& image_right_widgets() const { return image_right_widgets_; }
  // Lists that exist in name only: code that touches them tests for a widget.
  const std::optional<std::string>& cost_mode_box() const { return cost_mode_box_; }
  const std::optional<std::string>& generation_mode_box() const { return generation_mode_box_; }
  // The style lists the task page fills its style boxes from.
  struct StyleOptions {
    std::span<const std::string_view> art;
    std::span<const std::string_view> artist;
    std::span<const std::string_view> pattern_layout;
    std::span<const std::string_view> ornament_pattern;
  };
  const StyleOptions& style_options() const { return style_options_; }
  // The editor page's lists as a new page starts them: the style lists full,
  // the name-only boxes absent.
  void reset_editor_lists();

  // The names of the widgets the editor page registers.
  static std::span<const std::string_view> editor_page_widgets();
  // The prompt box's text, and its replacement: while the editor page is not
  // built, the text it will show.
  std::string prompt_box_text();
  void set_prompt_box_text(const std::string& text);
  // The editor page is built late in the window's own layout: from then on
  // it is due until it is built.
  void defer_editor_page() {
    editor_deferred_ = true;
    editor_built_ = false;
  }
  bool editor_built() const { return editor_built_; }
  bool editor_due() const { return editor_deferred_ && !editor_built_ && !editor_building_; }
  // Its build: under way (a lookup meanwhile must not build it again), done.
  void set_editor_building(bool building) { editor_building_ = building; }
  void set_editor_built() { editor_built_ = true; }
  // What the page holds for its widgets until it is built: the prompt box's
  // text, the log lines, and whether a look switched since the last work
  // mode pass recoloured the prompt box in the plain field colours.
  std::string take_held_prompt_text() { return std::exchange(held_prompt_text_, std::string()); }
  void hold_log(std::string_view line) { held_log_ += line; }
  std::string take_held_log() { return std::exchange(held_log_, std::string()); }
  void hold_field_colours(bool held) { held_field_colours_ = held; }
  bool field_colours_held() const { return held_field_colours_; }

  // ---- what the task pages leave for their runs ----
  // Each attribute holds the value its absence stands for until a launch sets
  // it.
  const batch::WorkspaceAttributes& task_page_attributes() const { return task_page_attributes_; }
  // A task page launch's writes of the entrance state, the style reference
  // among them.
  void take_launch_writes(const workspace::LaunchWrites& writes);
  // The reference image of the style chosen on the workspace's task page;
  // absent until the workspace first sets it.
  const std::optional<std::string>& style_reference_path() const { return tertiary_style_reference_path_; }
  // A reference folder chosen by hand: no task page style stands for it.
  void clear_style_reference();

 private:
  // A new rounded panel in `parent`, `height` pixels high, in the field
  // colours, kept as `which` while the window lives.
  const widgets::RoundedPanel& make_panel(Panel which, const std::string& parent, int height);
  void build_materials_panel();
  void build_image_parameters();
  void build_prompt_tools();
  void build_video_page();
  void build_results_pane();
  void build_run_bar();
  // The window's own, for the steps above.
  ui::Tk& tk();
  ui::TkVariableStore& variables();
  void set_widget(std::string_view name, std::string path);
  std::optional<std::string> widget(std::string_view name);
  std::string handler(std::string_view stem, std::function<void(const std::vector<std::string>&)> fn);

  void colour_panel(Panel which, const ColourPalette& palette);
  std::unique_ptr<widgets::RoundedPanel>& panel_slot(Panel which);

  ProductImageApp& app_;
  std::unique_ptr<VisualWorkspace> workspace_;
  std::weak_ptr<titles::TitleWriterPage> title_writer_page_;
  WorkspaceNeighbours neighbours_;
  std::shared_ptr<catalog::EntryCatalog> entry_catalog_;
  std::unique_ptr<ui::Photo> top_logo_photo_;
  std::unique_ptr<widgets::RoundedButton> customer_service_button_;
  std::unique_ptr<widgets::SupportHover> customer_service_hover_;
  std::unique_ptr<widgets::RoundedPanel> prompt_editor_panel_;
  std::unique_ptr<widgets::RoundedPanel> log_panel_;
  std::unique_ptr<widgets::RoundedPanel> video_log_panel_;
  std::optional<std::string> cost_mode_box_;
  std::optional<std::string> generation_mode_box_;
  StyleOptions style_options_;
  std::vector<std::string> image_right_widgets_;
  LayoutFrames layout_;
  bool editor_deferred_ = false;  // the window's own layout, which builds the page late
  bool editor_built_ = true;      // false from the own layout until the page is built
  bool editor_building_ = false;
  std::string held_prompt_text_;
  bool held_field_colours_ = false;
  std::string held_log_;
  batch::WorkspaceAttributes task_page_attributes_;
  std::optional<std::string> tertiary_style_reference_path_;
};

}  // namespace kestrune
