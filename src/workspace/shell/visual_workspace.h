#pragma once
// The workspace: everything of the main window below its header. A shell of a
// fixed-width sidebar and a body in which ten pages lie stacked in one grid
// cell, exactly one of them shown at a time once the workspace is finished.
// The editor page offers the frames into which the main window puts its own
// panels: a scrolling settings column, a results column and a row for its run
// bar. The home page shows one picture card per home entry of the entrance
// catalogue. Tk thread only.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "ui/timers.h"
#include "widgets/rounded_button.h"
#include "workspace/shell/shell_rules.h"
#include "workspace/workspace_app.h"

namespace kestrune {

namespace workspace {
class PictureCache;
// Task page.
class TaskPage;
}

class VisualWorkspace {
 public:
  // Builds the shell in row `offset` + 1, column 0 of the main window ("."),
  // gives rows `offset` + 1 to `offset` + 4 weight 0 and then the shell's row
  // weight 1, so only the shell grows with the window. Every page built so
  // far stays gridded until finish() shows the home page; no timer is armed.
  // The title writer, the batch image tool, the free-mockup browser and the
  // task page's form are built the first time they are shown or asked for.
  VisualWorkspace(WorkspaceApp& host, int offset);
  ~VisualWorkspace();
  VisualWorkspace(const VisualWorkspace&) = delete;
  VisualWorkspace& operator=(const VisualWorkspace&) = delete;

  // ---- widget paths ----
  const std::string& shell() const;
  const std::string& nav() const;
  const std::string& body() const;
  // The pages, in stacking order (the last one on top): title_writer,
  // batch_image_tool, free_mockup_home, home, img2img_home,
  // img2img_category, img2img_task, editor, collector, all_works. A page
  // built late is stacked above the others; only one shows at a time.
  const std::vector<std::string>& pages() const;
  const std::string& home() const;
  const std::string& editor() const;
  const std::string& collector() const;
  const std::string& all_works() const;
  const std::string& img2img_home() const;
  const std::string& img2img_category() const;
  const std::string& img2img_task() const;
  const std::string& free_mockup_home() const;
  // These two build their page when it is not built yet.
  const std::string& title_writer() const;
  const std::string& batch_image_tool() const;
  const std::string& method_label() const;
  // The settings column: `settings` inside `canvas`, scrolled by
  // `settings_vscroll`, which shows only while the content overflows.
  const std::string& canvas() const;
  const std::string& settings_vscroll() const;
  const std::string& settings() const;
  const std::string& settings_window() const;
  const std::string& results() const;
  // The works gallery's canvas, its inner frame and scrollbar.
  const std::string& all_works_canvas() const;
  const std::string& all_works_inner() const;
  const std::string& all_works_scroll() const;
  // The sidebar: "新建任务", then the eight entries in display order.
  const widgets::RoundedButton& new_task_button() const;
  const std::vector<widgets::RoundedButton>& nav_buttons() const;
  // The slogan label, once its picture has arrived.
  std::optional<std::string> sidebar_slogan() const;
  // Home page (after finish()): the cards' frame, the cards in home-table
  // order, and the recent-works frame.
  const std::string& cards_frame() const;
  std::vector<std::string> cards() const;
  const std::string& works() const;
  // The photo image a card shows now ("" when none).
  std::string card_photo(size_t index) const;
  // The pictures of the workspace.
  workspace::PictureCache& pictures();

  // Entrance page (after finish()): its canvas, scrollbar and cards, one per
  // entrance in table order.
  const std::string& img2img_canvas() const;
  const std::string& img2img_scroll() const;
  std::vector<std::string> img2img_cards() const;
  // Playbook page: its canvas, scrollbar, title label and the cards of the
  // entrance last filled, the custom playbook first.
  const std::string& playbook_canvas() const;
  const std::string& playbook_scroll() const;
  const std::string& playbook_title() const;
  std::vector<std::string> playbook_cards() const;

  // ---- navigation state ----
  size_t current_img2img_category() const;
  size_t current_playbook_index() const;
  const std::string& last_task_view() const;
  const std::string& editor_return_target() const;
  const std::string& current_playbook_name() const;
  int all_works_limit() const;
  // The pending timers of the workspace, none (0) when idle.
  struct Jobs {
    ui::TimerId refresh_job = 0;
    ui::TimerId render_job = 0;
    ui::TimerId task_preview_render_job = 0;
    ui::TimerId all_works_render_job = 0;
    ui::TimerId task_params_layout_job = 0;
  };
  const Jobs& jobs() const;
  // Mirrors the main window's run onto the task page now, as the periodic
  // refresh does, for a change the seller should not wait a tick to see.
  void refresh_now();
  // Whether the task page shows the task of a run's origin (WorkspaceApp::
  // RunView): "" while no task page was filled.
  bool task_page_shows(const std::string& origin) const;
  // A line the start has for the seller (what it put back of work a kill
  // cut short), shown on the home page under its subtitle, after the lines
  // shown before. The line is shown as it is: only the program's own lines.
  void add_home_notice(const std::string& line);

  // ---- building ----
  // Completes the workspace once the main window has filled its frames: the
  // home page with its cards and recent-works strip, the entrance and
  // playbook pages' content, the interface font at size 8 on the main window's prompt, log
  // and video log boxes, the home page shown, the first refresh armed 1 s
  // later and the main window's destruction hooked.
  void finish();

  // ---- page switches ----
  // Each keeps exactly one page gridded, removes the others (their grid
  // options are kept) and destroys none.
  // The home page; rebuilds the cards first when the catalogue's home table
  // has another number of rows than there are cards.
  void show_home();
  void show_editor();
  void show_img2img_home();
  void show_img2img_category();
  void show_img2img_task();
  void show_free_mockup_home();
  void show_all_works();
  void show_results();
  void show_title_writer();
  // Reads the title writer's models again (after a new runtime
  // configuration); a page without models to reload is left alone.
  void reload_title_models();
  void show_batch_image_tool();
  void show_collector();
  // "返回当前任务": the task page once a playbook is open and was the last
  // task view, else the editor.
  void show_current_task();
  // The editor, then the main window's offer to resume the last run.
  void resume();
  // The editor's back button: the playbook page, the entrance page or home,
  // as the editor was entered.
  void return_from_editor();
  // An entrance card: fills and shows the playbook page of entrance `index`.
  void select_img2img(size_t index);
  // A playbook card: remembers the entrance, the playbook's position and
  // name, fills the task page and shows it.
  void open_img2img_playbook(size_t category_index, size_t playbook_index, const std::string& name);

  // ---- folders kept per purpose (workspace/task_page/task_folder_roles.h) ----
  // Writes into `settings` the folders to remember: the main window's own
  // photo and output folders as `input_dir` and `output_dir`, whatever page
  // shows, and the other purposes' folders under "task_folders".
  void remember_folders(ojson& settings);
  // Takes the other purposes' folders back from the saved settings.
  void restore_folders(const ojson& settings);
  // Entrance page: the cards laid out for the canvas's width (a size event's
  // width, else the canvas's own, at least the minimum) and repainted; one
  // card repainted in its hover or plain look.
  void layout_img2img_cards(std::optional<int> event_width = std::nullopt);
  void paint_img2img_card(size_t index, bool hover);
  // Playbook page: the same for its cards, by position.
  void layout_playbook_cards(std::optional<int> event_width = std::nullopt);
  // Free-mockup page: the browser laid out for its canvas's width (at least
  // 320); its canvas ("" without a browser), the browser built if need be.
  void layout_free_mockup_cards();
  // Ends the template host of the free-mockup page's browser, when there is one.
  void stop_mockup_host();
  const std::string& free_mockup_canvas() const;
  void paint_playbook_card(size_t position, bool hover);
  // A home card: a work mode, the collector, a playbook page or the editor,
  // as card_route decides. An index without a row does nothing.
  void select(size_t index, const std::string& return_target = "home");
  // A sidebar entry: marks entry `index`, runs its action, then sets the
  // header's flags and redraws the mode switch.
  void nav_action(size_t index);
  // The page now managed by the grid; empty before finish().
  std::string current_page() const;

  // ---- wheel ----
  // The window-wide wheel handler: "break" when a served page under
  // `widget` took the wheel, "" otherwise.
  std::string route_workspace_mousewheel(const std::string& widget, const workspace::WheelTurn& turn);
  // The same over Tk's widget tree.
  bool widget_inside(const std::string& widget, const std::string& ancestor) const;

  // ---- home cards ----
  void layout_cards();
  void paint_card(size_t index);

  // ---- theme and geometry ----
  // "#ececec" in the light look, "#1b1b1b" otherwise, read afresh.
  std::string workspace_background() const;
  // Colours that follow the look ("light" or anything else for dark): the
  // page colour of the shell, body and home page and of the workspace
  // styles, the sidebar's colour, the main window's update bar with its
  // plain labels, the sidebar entries (the home entry marked while the home
  // page shows), the neighbour pages, and the home cards repainted.
  void apply_theme(std::string_view look);
  // The editor page's geometry rules, run from its <Configure> bindings.
  void editor_size(const std::string& event_widget, int width);
  void settings_size(int width);
  void scroll_region();
  // The works gallery's scroll region and scrollbar, after its inner frame
  // or its canvas changed size.
  void update_all_works_scroll();

  // ---- clean-up ----
  // The main window's <Destroy>: for "." cancels each pending timer once.
  void destroy(const std::string& widget);

  // Task page: its form, built in the current look the first time.
  workspace::TaskPage& task_page();

  // Galleries: the home strip and the all-works page drawn now when their
  // snapshot changed; the load-more button's action; the output folder's
  // index as it stands (it may start a scan); the grids as drawn.
  void render_gallery();
  void render_all_works();
  void load_more_works();
  std::vector<std::string> all_output_paths();
  // Thumbnails cached, and not yet delivered, of each grid (0 before its
  // first draw).
  size_t home_photo_cache_size() const;
  size_t all_works_photo_cache_size() const;
  size_t gallery_thumbnails_pending() const;
  // The thumbnail label of display index `index` of each grid ("" when none).
  std::string home_thumbnail(size_t index) const;
  std::string all_works_thumbnail(size_t index) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune
