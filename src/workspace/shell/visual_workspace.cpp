#include "workspace/shell/visual_workspace.h"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "catalog/entry_catalog.h"
#include "ui/dialogs.h"
#include "ui/photo.h"
#include "ui/tk.h"
#include "ui/variables.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/rounded_button.h"
#include "widgets/widget_support.h"
#include "workspace/entrances/entrance_rules.h"
#include "workspace/workspace_neighbours.h"
#include "workspace/workspace_pictures.h"
// Theme.
#include "workspace/workspace_theme.h"
#include <stdexcept>  // Theme.
#include "workspace/task_page/task_page.h"  // Task page.
#include "workspace/task_page/task_params_panel.h"
// Galleries.
#include "workspace/galleries/gallery_grid.h"
#include "workspace/galleries/gallery_rules.h"
#include "workspace/galleries/output_index_cache.h"
#include "workspace/task_page/task_rules_appliers.h"
// Task page filling.
#include "core/error.h"
#include "workspace/task_page/task_mode_rules.h"
#include "workspace/task_page/task_style_cards.h"

namespace kestrune {

namespace {

using namespace std::chrono_literals;
using workspace::HeaderStep;

// Page colour and sidebar colour: light, dark.
constexpr const char* kWorkspaceBgLight = "#ececec";
constexpr const char* kWorkspaceBg = "#1b1b1b";
constexpr const char* kSidebarBgLight = "#e3e3e3";
constexpr const char* kSidebarBg = "#242424";
constexpr int kSidebarWidth = 178;

// The sidebar entries in display order; the action's index is its place in
// this table.
enum class NavAction { home, title_writer, free_mockup, batch_tool, collector, results, current_task, run_log };
struct NavEntry {
  const char* icon;
  const char* caption;
  NavAction action;
};
constexpr std::array<NavEntry, 8> kNavEntries{{
    {"⌂", "主页", NavAction::home},
    {"T", "全自动图片写标题", NavAction::title_writer},
    {"▦", "免费批量套图", NavAction::free_mockup},
    {"R", "批量图片处理", NavAction::batch_tool},
    {"◉", "网页图片采集", NavAction::collector},
    {"▧", "我的作品", NavAction::results},
    {"↩", "返回当前任务", NavAction::current_task},
    {"≡", "运行日志", NavAction::run_log},
}};
constexpr size_t kCurrentTaskEntry = 6;

// The content pages: field, padding (x, y) and the row that stretches.
struct ContentPage {
  const char* name;
  int pad_x;
  int pad_y;
  int stretch_row;
};

}  // namespace

struct VisualWorkspace::State {
  WorkspaceApp& host;
  ui::Tk& tk;
  std::string shell, nav, body, home, editor, method_label, canvas, settings_vscroll, settings, settings_window,
      results, collector, all_works, all_works_canvas, all_works_inner, all_works_scroll, all_works_window,
      img2img_home, img2img_category, img2img_task, free_mockup_home, title_writer, batch_image_tool;
  std::vector<std::string> pages;  // stacked in this order, the last one on top
  NeighbourPage title_writer_page;
  NeighbourPage batch_tool_page;
  std::optional<widgets::RoundedButton> new_task_button;
  std::vector<widgets::RoundedButton> nav_buttons;
  std::string sidebar_slogan;
  workspace::SharedPhoto sidebar_slogan_photo;
  std::unique_ptr<workspace::PictureCache> pictures;

  // Home page.
  struct Card {
    std::string path;
    workspace::SharedPhoto photo;
    unsigned serial = 0;  // paints so far; a late picture for an older paint is dropped
  };
  std::string cards_frame, works;
  std::vector<Card> cards;
  unsigned card_generation = 0;  // names the cards of each build apart
  std::string select_command, paint_command;

  // Entrance page.
  struct EntranceCard {
    std::string path;
    workspace::SharedPhoto photo;  // the picture the card shows; lives with the card
    unsigned serial = 0;           // paints so far; a late picture for an older paint is dropped
  };
  std::string img2img_canvas, img2img_scroll, img2img_cards_frame, img2img_window;
  std::vector<EntranceCard> img2img_cards;
  unsigned img2img_generation = 0;
  std::string img2img_select_command, img2img_paint_command, img2img_wheel_command;

  // Playbook page.
  struct PlaybookCard {
    std::string path;
    size_t entrance = 0;  // the entrance's row when the card was made
    size_t position = 0;
    std::string name;
    workspace::SharedPhoto photo;
    unsigned serial = 0;
  };
  std::string playbook_title, playbook_canvas, playbook_scroll, playbook_frame, playbook_window;
  std::optional<widgets::RoundedButton> category_back_btn;
  std::vector<PlaybookCard> playbook_cards;
  unsigned playbook_generation = 0;
  std::string playbook_open_command, playbook_paint_command, playbook_wheel_command;

  // Navigation state.
  size_t current_img2img_category = 0;
  size_t current_playbook_index = 0;
  std::string editor_return_target = "home";
  std::string last_task_view = "editor";
  std::string current_playbook_name;
  int all_works_limit = 80;
  Jobs jobs;
  // Free-mockup page: the template browser and its scrolling canvas.
  NeighbourMockupBrowser mockup_browser;
  std::string free_mockup_canvas;
  // Task page: built once by finish(), ended before the rest of the state.
  std::unique_ptr<workspace::TaskPage> task_page;

  std::string scroll_region_command;
  std::weak_ptr<State> self;
  // Theme: slogan requests so far; a late picture of an older look is dropped.
  unsigned theme_slogan_serial = 0;
  // Galleries: the output folder's index, the home strip's and the all-works
  // page's grids and the snapshots they show now (none: draw afresh).
  std::unique_ptr<workspace::OutputIndexCache> output_index;
  std::unique_ptr<workspace::GalleryGrid> home_grid, all_works_grid;
  std::optional<workspace::gallery::HomeStripSnapshot> home_snapshot;
  std::optional<workspace::gallery::AllWorksSnapshot> all_works_snapshot;
  std::string load_more_command;

  // ---- helpers ----
  ui::Timers& timers() { return host.timers(); }
  bool light() { return host.current_ui_theme() == "light"; }

  void header(HeaderStep step) {
    const workspace::HeaderFlags flags = workspace::next_header_flags(host.header_flags(), step);
    host.set_header_home_active(flags.home_active);
    host.set_header_other_active(flags.other_active);
  }

  void show_page(const std::string& page) {
    for (const auto& p : pages)
      if (p != page) tk.eval({"grid", "remove", p});
    tk.eval({"grid", page});
    // A canvas maps the window of its window item even while the canvas
    // itself is not shown, and with it the whole settings column, which Tk
    // would then lay out and draw unseen: the item is shown with its page.
    tk.eval({canvas, "itemconfigure", settings_window, "-state", page == editor ? "normal" : "hidden"});
  }

  // A page of the later page builders: shown, the header leaves 首页.
  void show_other_page(const std::string& page) {
    show_page(page);
    header(HeaderStep::other_page_shown);
    host.draw_mode_switch();
  }

  void show_img2img_page(const std::string& page) {
    show_page(page);
    header(HeaderStep::other_page_shown);
    host.variables().set(workspace_names::WORK_MODE_VAR, "图生图");
    host.draw_mode_switch();
  }

  void select_nav(size_t index) {
    for (size_t i = 0; i < nav_buttons.size(); ++i) nav_buttons[i].set_selected(i == index);
  }

  void cancel(ui::TimerId& job) {
    if (job) timers().cancel(job);
    job = 0;
  }

  void editor_size(const std::string& event_widget, int width) {
    if (event_widget != editor) return;
    tk.eval({"grid", "columnconfigure", editor, 0, "-minsize", workspace::editor_column_minimum(width)});
  }

  void settings_size(int width) {
    tk.eval({canvas, "coords", settings_window, 0, 0});
    tk.eval({canvas, "itemconfigure", settings_window, "-width", std::max(1, width)});
    tk.eval({"after", "idle", scroll_region_command});
  }

  void scroll_region() {
    tk.eval({canvas, "coords", settings_window, 0, 0});
    const int requested = widgets::winfo_int(tk, "reqheight", settings);
    const int visible = widgets::winfo_int(tk, "height", canvas);
    const int width = widgets::winfo_int(tk, "width", canvas);
    tk.eval({canvas, "configure", "-scrollregion", ui::Obj::list({0, 0, width, std::max(visible, requested)})});
    if (requested > visible + 3) {
      tk.eval({"grid", settings_vscroll});
    } else {
      tk.eval({canvas, "yview", "moveto", 0});
      tk.eval({"grid", "remove", settings_vscroll});
    }
  }

  void update_all_works_scroll() {
    const int requested = widgets::winfo_int(tk, "reqheight", all_works_inner);
    const int visible = widgets::winfo_int(tk, "height", all_works_canvas);
    const int width = widgets::winfo_int(tk, "width", all_works_canvas);
    tk.eval({all_works_canvas, "configure", "-scrollregion",
             ui::Obj::list({0, 0, width, std::max(visible, requested)})});
    if (requested > visible + 3) {
      tk.eval({"grid", all_works_scroll});
    } else {
      tk.eval({all_works_canvas, "yview", "moveto", 0});
      tk.eval({"grid", "remove", all_works_scroll});
    }
  }

  // ---- seams of the pages built by later work ----
  // Task page.
  void build_img2img_task() {
    task_page = std::make_unique<workspace::TaskPage>(
        host, img2img_task,
        workspace::TaskPageHooks{[weak = self] {
                                   if (auto st = weak.lock()) st->show_img2img_category(weak);
                                 },
                                 [weak = self] {
                                   workspace::TaskSelection selection;
                                   if (auto st = weak.lock()) {
                                     selection.current_img2img_category =
                                         static_cast<long long>(st->current_img2img_category);
                                     selection.current_playbook_index =
                                         static_cast<long long>(st->current_playbook_index);
                                     selection.current_playbook_name = st->current_playbook_name;
                                   }
                                   return selection;
                                 }});
    // Task launch and preview.
    task_page->set_last_task_view_hook([weak = self](const std::string& view) {
      if (auto st = weak.lock()) st->last_task_view = view;
    });
  }
  void build_free_mockup_home() {
    const WorkspaceNeighbours& neighbours = host.workspace_neighbours();
    // The main window always hands a browser; a host without one (a bare
    // test window) leaves the page empty.
    if (!neighbours.mockup_browser) return;
    mockup_browser = neighbours.mockup_browser(tk, free_mockup_home);
    tk.eval({"grid", mockup_browser.path, "-row", 0, "-column", 0, "-rowspan", 3, "-sticky", "nsew"});
    tk.eval({"grid", "rowconfigure", free_mockup_home, 0, "-weight", 1});
    free_mockup_canvas = mockup_browser.canvas;
  }

  void show_free_mockup_home(const std::weak_ptr<State>& self) {
    for (const auto& p : pages)
      if (p != free_mockup_home) tk.eval({"grid", "remove", p});
    if (mockup_browser.render) mockup_browser.render();
    show_page(free_mockup_home);
    if (!free_mockup_canvas.empty()) tk.eval({free_mockup_canvas, "yview", "moveto", 0});
    header(HeaderStep::other_page_shown);
    host.draw_mode_switch();
    timers().after_idle([self] {
      if (auto st = self.lock()) st->layout_free_mockup_cards();
    });
  }

  void layout_free_mockup_cards() {
    if (!mockup_browser.layout || free_mockup_canvas.empty()) return;
    mockup_browser.layout(std::max(320, widgets::winfo_int(tk, "width", free_mockup_canvas)));
  }
  // Task page filling: the entrance read before the reload and found again
  // by its id after it (the first entrance when it left), then the page
  // filled from the plan. Catches nothing: an error ends the filling where
  // it happens and the caller's page switch does not run.
  void populate_img2img_task() {
    auto catalog = host.entrance_catalog();
    std::string id;
    {
      const auto before = catalog->tables();
      if (current_img2img_category >= before->img2img_methods.size())
        throw Error("当前入口已不在入口列表中，请返回上级目录重新进入。");
      id = before->img2img_methods[current_img2img_category].id;
    }
    catalog->reload_entry_catalog_if_changed();
    const auto tables = catalog->tables();
    const workspace::TaskFillPlan plan =
        workspace::task_fill_plan(*tables, id, static_cast<long long>(current_playbook_index), current_playbook_name,
                                  host.variables().get(workspace::BUILTIN_PROMPT_KIND_VAR));
    current_img2img_category = plan.category_index;
    task_page->populate_img2img_task(plan);
  }
  // Galleries.
  workspace::OutputIndexCache& output_index_cache() {
    if (!output_index) {
      std::weak_ptr<State> weak = self;
      output_index = std::make_unique<workspace::OutputIndexCache>(
          timers(), workspace::OutputIndexCache::Hooks{
                        [weak] {
                          auto st = weak.lock();
                          return st ? st->host.variables().get(workspace_names::OUTPUT_DIR_VAR) : std::string();
                        },
                        [weak] {
                          if (auto st = weak.lock()) st->output_index_taken_in();
                        }});
    }
    return *output_index;
  }
  workspace::OutputPaths all_output_paths() { return output_index_cache().all_output_paths(); }

  // A finished scan of the current folder: both galleries draw afresh.
  void output_index_taken_in() {
    home_snapshot.reset();
    all_works_snapshot.reset();
    schedule_gallery(self);
    if (widgets::winfo_int(tk, "ismapped", all_works)) render_all_works();
  }

  workspace::GalleryGridHooks gallery_hooks() {
    std::weak_ptr<State> weak = self;
    return {[&host = host](std::function<void()> fn) { host.queue_ui_call(std::move(fn)); },
            [weak](const std::string& path) {
              if (auto st = weak.lock()) st->host.open_gallery_viewer(path);
            },
            {}};
  }

  void render_gallery() {
    // A strip not built, or gone with the window, is not drawn.
    if (works.empty() || tk.eval({"winfo", "exists", works}) != "1") return;
    // A timer still pending from an earlier request would find nothing new.
    cancel(jobs.render_job);
    namespace gallery = workspace::gallery;
    std::vector<std::string> source = gallery::home_strip_source(host.gallery_preview_paths(), [this] {
      const workspace::OutputPaths all = all_output_paths();
      if (!all) return std::vector<std::string>();
      return std::vector<std::string>(all->begin(),
                                      all->begin() + static_cast<long>(std::min(all->size(), gallery::HOME_STRIP_COUNT)));
    });
    const int width = widgets::winfo_int(tk, "width", works);
    gallery::HomeStripSnapshot snapshot =
        gallery::home_strip_snapshot(std::move(source), host.gallery_preview_revision(), width);
    if (home_snapshot && *home_snapshot == snapshot) return;
    home_snapshot = snapshot;
    if (!home_grid)
      home_grid = std::make_unique<workspace::GalleryGrid>(
          tk, works, gallery::HOME_STRIP,
          workspace::GalleryTileStyle{.card = true, .pad_x = 2, .pad_y = 4, .sticky = "n", .failure_width = 16,
                                      .failure_pad_y = 25, .caption_pad_y = 6},
          gallery_hooks());
    home_grid->clear();
    if (snapshot.paths.empty()) {
      const std::string empty = works + ".empty";
      tk.eval({"ttk::label", empty, "-text", std::string(gallery::HOME_STRIP.empty_text), "-style",
               "PS.Workspace.TLabel", "-foreground", "#999999"});
      tk.eval({"pack", empty, "-pady", 30});
      return;
    }
    // The cards keep their natural width and sit from the left.
    for (int c = 0; c < 12; ++c) tk.eval({"grid", "columnconfigure", works, c, "-weight", 0, "-uniform", ""});
    home_grid->place(gallery::home_strip_display(snapshot.paths), gallery::home_strip_columns(width));
  }

  void render_all_works() {
    cancel(jobs.all_works_render_job);
    namespace gallery = workspace::gallery;
    const workspace::OutputPaths all = all_output_paths();
    static const std::vector<std::string> kNone;
    gallery::AllWorksLayout layout =
        gallery::all_works_layout(all ? *all : kNone, all_works_limit, widgets::winfo_int(tk, "width", all_works_canvas));
    if (all_works_snapshot && *all_works_snapshot == layout.snapshot) return;
    all_works_snapshot = layout.snapshot;
    if (!all_works_grid)
      all_works_grid = std::make_unique<workspace::GalleryGrid>(
          tk, all_works_inner, gallery::ALL_WORKS,
          workspace::GalleryTileStyle{.card = true, .pad_x = 7, .pad_y = 7, .sticky = "n", .failure_width = 0,
                                      .failure_pad_y = 50, .caption_pad_y = 5},
          gallery_hooks());
    all_works_grid->clear();
    if (layout.shown.empty()) {
      const std::string empty = all_works_inner + ".empty";
      tk.eval({"ttk::label", empty, "-text", std::string(gallery::ALL_WORKS.empty_text), "-style",
               "PS.Workspace.TLabel"});
      tk.eval({"grid", empty, "-row", 0, "-column", 0, "-pady", 40});
      return;
    }
    for (int c = 0; c < layout.columns; ++c)
      tk.eval({"grid", "columnconfigure", all_works_inner, c, "-weight", 1, "-uniform", "all_works_columns"});
    all_works_grid->place(layout.shown, layout.columns);
    if (layout.more_row) {
      if (load_more_command.empty())
        load_more_command = workspace_command_of(
            "workspace_load_more_works",
            [](State& st, const std::vector<std::string>&) {
              st.load_more_works();
              return std::string();
            },
            self);
      const std::string more = all_works_inner + ".more";
      tk.eval({"ttk::button", more, "-style", "Workspace.TButton", "-text", layout.more_text, "-command",
               load_more_command});
      tk.eval({"grid", more, "-row", *layout.more_row, "-column", 0, "-columnspan", layout.columns, "-pady", 18});
    }
  }

  void load_more_works() {
    all_works_limit = workspace::gallery::next_all_works_limit(all_works_limit);
    all_works_snapshot.reset();
    render_all_works();
  }
  // Task launch and preview: the task page keeps its own debounced render.
  void sync_task_preview_job() { jobs.task_preview_render_job = task_page ? task_page->task_preview_render_job() : 0; }
  // Task page.
  std::string scroll_task_canvas(const workspace::WheelTurn& turn) {
    return task_page ? task_page->scroll_task_canvas(turn) : "break";
  }

  // Refresh: the periodic tick. The next tick is armed before the body runs,
  // so a failing tick never ends the ticks for the session.
  void arm_refresh(std::chrono::milliseconds delay, const std::weak_ptr<State>& self) {
    jobs.refresh_job = timers().after(delay, [self] {
      if (auto st = self.lock()) {
        st->arm_refresh(1500ms, self);
        st->refresh();
      }
    });
  }

  bool mapped(const std::string& widget) {
    return !widget.empty() && tk.eval({"winfo", "exists", widget}) == "1" &&
           widgets::winfo_int(tk, "ismapped", widget) != 0;
  }

  // Mirrors the main window's run onto the task page and redraws the works
  // strip; starts, pauses and stops nothing.
  void refresh() {
    namespace gallery = workspace::gallery;
    const WorkspaceApp::RunView run = host.workspace_run_view();
    const bool active = gallery::run_active(run.worker_alive, run.stop_requested);
    if (mapped(home)) render_gallery();
    if (!task_page || !mapped(img2img_task)) return;
    ui::VariableStore& vars = host.variables();
    vars.set(workspace::TASK_BACKGROUND_WAITING_VAR, gallery::background_waiting_text(run.background_waiting));
    try {
      // A bar that cannot be read, or an option that is no number, leaves
      // the page's bar as it was for this tick.
      if (auto bar = host.widget("progress")) {
        const gallery::ProgressMirror mirror = gallery::mirror_progress(
            std::stod(tk.eval({*bar, "cget", "-maximum"})), std::stod(tk.eval({*bar, "cget", "-value"})));
        tk.eval({task_page->path("task_progress"), "configure", "-maximum", mirror.maximum, "-value", mirror.value});
        vars.set(workspace::TASK_PROGRESS_PERCENT_VAR, mirror.percent);
      }
    } catch (const ui::TclError&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    // Task launch and preview.
    task_page->render_task_preview();
    for (const char* name : {"task_start_btn", "task_resume_btn"}) {
      widgets::RoundedButton button = task_page->button(name);
      button.set_enabled(!active);
    }
    for (const char* name : {"task_pause_btn", "task_stop_btn"}) {
      widgets::RoundedButton button = task_page->button(name);
      button.set_enabled(active);
    }
    widgets::RoundedButton pause = task_page->button("task_pause_btn");
    pause.set_text(run.paused ? "继续" : "暂停");
    vars.set(workspace::TASK_STATUS_VAR,
             gallery::refreshed_task_status(active, vars.exists(workspace::TASK_STATUS_VAR)
                                                        ? vars.get(workspace::TASK_STATUS_VAR)
                                                        : std::string()));
  }

  void schedule_gallery(const std::weak_ptr<State>& self) {
    cancel(jobs.render_job);
    jobs.render_job = timers().after(150ms, [self] {
      if (auto st = self.lock()) {
        st->jobs.render_job = 0;
        st->render_gallery();
      }
    });
  }

  void resize_all_works_canvas(int width, const std::weak_ptr<State>& self) {
    tk.eval({all_works_canvas, "itemconfigure", all_works_window, "-width", std::max(1, width)});
    timers().after_idle([self] {
      if (auto st = self.lock()) st->update_all_works_scroll();
    });
    cancel(jobs.all_works_render_job);
    jobs.all_works_render_job = timers().after(140ms, [self] {
      if (auto st = self.lock()) {
        st->jobs.all_works_render_job = 0;
        st->render_all_works();
      }
    });
  }

  // ---- home cards ----
  void build_cards(size_t count) {
    for (const auto& card : cards) tk.eval({"destroy", card.path});
    cards.clear();
    ++card_generation;
    const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
    for (size_t i = 0; i < count; ++i) {
      const std::string path = cards_frame + ".card" + std::to_string(card_generation) + "_" + std::to_string(i);
      tk.eval({"canvas", path, "-width", workspace::CARD_WIDTH, "-height", workspace::CARD_HEIGHT, "-background",
               background, "-highlightthickness", 0, "-borderwidth", 0, "-cursor", "hand2"});
      tk.eval({"grid", path, "-row", 0, "-column", static_cast<long long>(i), "-padx", 4, "-pady", 4});
      // One shared command per action: a rebuilt card leaves no command behind.
      tk.eval({"bind", path, "<Button-1>", ui::Obj::list({select_command, static_cast<long long>(i)})});
      tk.eval({"bind", path, "<Configure>", ui::Obj::list({paint_command, static_cast<long long>(i)})});
      cards.push_back({path, nullptr, 0});
    }
  }

  void layout_cards(const std::weak_ptr<State>& self) {
    if (cards_frame.empty()) return;
    const int columns = workspace::home_columns(widgets::winfo_int(tk, "width", home));
    for (int c = 0; c < workspace::HOME_MAX_COLUMNS; ++c)
      tk.eval({"grid", "columnconfigure", cards_frame, c, "-weight", 0, "-minsize", 0});
    const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
    for (size_t i = 0; i < cards.size(); ++i) {
      tk.eval({cards[i].path, "configure", "-width", workspace::CARD_WIDTH, "-height", workspace::CARD_HEIGHT,
               "-background", background, "-highlightbackground", background});
      const workspace::GridCell cell = workspace::card_cell(static_cast<int>(i), columns);
      tk.eval({"grid", "configure", cards[i].path, "-row", cell.row, "-column", cell.column, "-padx", 5, "-pady", 5});
      paint_card(i, self);
    }
  }

  void draw_card(Card& card, const workspace::SharedPhoto& photo, int width, int height) {
    card.photo = photo;
    tk.eval({card.path, "create", "image", width / 2, height / 2, "-image", photo->name(), "-anchor", "center"});
  }

  // A card without a picture shows its entry's title and subtitle, so the
  // home page stays usable when no picture is installed.
  void draw_card_text(Card& card, const catalog::EntranceRow& row, int height) {
    const bool is_light = light();
    const std::string family = tk.ui_font_family();
    tk.eval({card.path, "create", "text", 24, height / 2 - 14, "-text", row.title, "-anchor", "w", "-fill",
             is_light ? "#242424" : "#e8e8e8", "-font", ui::Obj::list({family, 16, "bold"})});
    tk.eval({card.path, "create", "text", 24, height / 2 + 18, "-text", row.subtitle, "-anchor", "w", "-fill",
             is_light ? "#6b6b6b" : "#929292", "-font", ui::Obj::list({family, 10})});
  }

  void paint_card(size_t index, const std::weak_ptr<State>& self) {
    if (index >= cards.size()) return;
    auto catalog = host.entrance_catalog();
    auto tables = catalog->tables();
    if (index >= tables->methods.size()) return;
    const std::string& id = tables->methods[index].id;
    Card& card = cards[index];
    tk.eval({card.path, "delete", "all"});
    card.photo.reset();
    const unsigned serial = ++card.serial;
    const int width = std::max(10, widgets::winfo_int(tk, "width", card.path));
    const int height = std::max(10, widgets::winfo_int(tk, "height", card.path));
    std::string name;
    if (auto it = tables->catalog_home_images.find(id); it != tables->catalog_home_images.end()) name = it->second;
    if (name.empty()) name = "entry_cards/" + id + ".png";
    const workspace::PictureFit fit{workspace::card_picture_box(width, height), light()};
    const unsigned generation = card_generation;
    const catalog::EntranceRow row = tables->methods[index];
    auto lookup = pictures->request(
        catalog->asset_path(name), fit, [self, index, serial, generation, width, height, row](workspace::SharedPhoto photo) {
          auto st = self.lock();
          if (!st || st->card_generation != generation) return;
          if (index >= st->cards.size() || st->cards[index].serial != serial) return;
          if (photo) {
            st->draw_card(st->cards[index], photo, width, height);
          } else {
            st->draw_card_text(st->cards[index], row, height);
          }
        });
    if (lookup.status == workspace::PictureCache::Status::ready) draw_card(card, lookup.photo, width, height);
    if (lookup.status == workspace::PictureCache::Status::missing) draw_card_text(card, row, height);
  }

  void repaint_cards(const std::weak_ptr<State>& self) {
    for (size_t i = 0; i < cards.size(); ++i) paint_card(i, self);
  }

  // ---- entrance page ----
  std::string family() { return tk.ui_font_family(); }

  void build_img2img_cards(size_t count) {
    for (const auto& card : img2img_cards) tk.eval({"destroy", card.path});
    img2img_cards.clear();
    ++img2img_generation;
    const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
    for (size_t i = 0; i < count; ++i) {
      const std::string path =
          img2img_cards_frame + ".card" + std::to_string(img2img_generation) + "_" + std::to_string(i);
      const auto& g = workspace::ENTRANCE_GRID;
      tk.eval({"canvas", path, "-width", g.card_width, "-height", g.card_height, "-background", background,
               "-highlightthickness", 0, "-borderwidth", 0, "-cursor", "hand2"});
      const workspace::GridCell cell = workspace::card_cell(static_cast<int>(i), 4);
      tk.eval({"grid", path, "-row", cell.row, "-column", cell.column, "-padx", g.padding, "-pady", g.padding});
      // Shared commands: a card that goes leaves no command behind.
      const auto n = static_cast<long long>(i);
      tk.eval({"bind", path, "<Button-1>", ui::Obj::list({img2img_select_command, n})});
      tk.eval({"bind", path, "<Enter>", ui::Obj::list({img2img_paint_command, n, 1})});
      tk.eval({"bind", path, "<Leave>", ui::Obj::list({img2img_paint_command, n, 0})});
      // A long list of entrances scrolls like the playbook page.
      bind_page_wheel(path, img2img_wheel_command);
      img2img_cards.push_back({path, nullptr, 0});
    }
  }

  // After a reload the cards follow the number of entrances, so no card
  // stands for a row that is gone.
  void match_img2img_cards() {
    const size_t rows = host.entrance_catalog()->tables()->img2img_methods.size();
    if (!img2img_cards_frame.empty() && rows != img2img_cards.size()) build_img2img_cards(rows);
  }

  // A card page's scrolling area at `row` of `page`: a holder with the
  // canvas and its auto-hiding scrollbar, and the cards' frame embedded in
  // the canvas at its top-left.
  struct CardArea {
    std::string canvas, scroll, frame, window;
  };
  CardArea build_card_area(const std::string& page, int row) {
    CardArea area;
    const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
    const std::string holder = page + ".holder";
    tk.eval({"frame", holder, "-background", background, "-borderwidth", 0, "-highlightthickness", 0});
    tk.eval({"grid", holder, "-row", row, "-column", 0, "-sticky", "nsew"});
    tk.eval({"grid", "columnconfigure", holder, 0, "-weight", 1});
    tk.eval({"grid", "rowconfigure", holder, 0, "-weight", 1});
    area.canvas = holder + ".canvas";
    tk.eval({"canvas", area.canvas, "-background", background, "-borderwidth", 0, "-highlightthickness", 0});
    tk.eval({"grid", area.canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
    widgets::AutoScrollbar scroll(tk, holder, {"-orient", "vertical", "-command", area.canvas + " yview"});
    area.scroll = scroll.path();
    tk.eval({"grid", area.scroll, "-row", 0, "-column", 1, "-sticky", "ns"});
    tk.eval({area.canvas, "configure", "-yscrollcommand", scroll.set_command()});
    area.frame = area.canvas + ".cards";
    tk.eval({"frame", area.frame, "-background", background, "-borderwidth", 0, "-highlightthickness", 0});
    area.window = tk.eval({area.canvas, "create", "window", 0, 0, "-window", area.frame, "-anchor", "nw"});
    return area;
  }

  // The scroll region after a layout, the view at the top, and the
  // scrollbar only while the cards overflow.
  void finish_card_layout(const std::string& canvas, const std::string& scroll, int width, int content_height) {
    const int visible = widgets::winfo_int(tk, "height", canvas);
    tk.eval({canvas, "configure", "-scrollregion", ui::Obj::list({0, 0, width, std::max(visible, content_height)})});
    tk.eval({canvas, "yview", "moveto", 0});
    if (workspace::grid_scrollbar_shown(content_height, visible)) {
      tk.eval({"grid", scroll});
    } else {
      tk.eval({"grid", "remove", scroll});
    }
  }

  void build_img2img_home(const std::weak_ptr<State>& self) {
    const std::string page = img2img_home;
    tk.eval({"ttk::label", page + ".title", "-text", "图生图", "-style", "PS.WorkspaceTitle.TLabel"});
    tk.eval({"grid", page + ".title", "-row", 0, "-column", 0, "-sticky", "w", "-pady", ui::Obj::list({0, 2})});
    tk.eval({"ttk::label", page + ".subtitle", "-text", "选择做法，开始创作", "-style", "PS.Workspace.TLabel",
             "-foreground", "#929292"});
    tk.eval({"grid", page + ".subtitle", "-row", 1, "-column", 0, "-sticky", "w", "-pady", ui::Obj::list({0, 12})});
    const CardArea area = build_card_area(page, 2);
    img2img_canvas = area.canvas;
    img2img_scroll = area.scroll;
    img2img_cards_frame = area.frame;
    img2img_window = area.window;
    for (const std::string& w : {img2img_canvas, img2img_cards_frame}) bind_page_wheel(w, img2img_wheel_command);
    build_img2img_cards(host.entrance_catalog()->tables()->img2img_methods.size());
    tk.eval({"bind", img2img_cards_frame, "<Configure>",
             workspace_command_of("workspace_img2img_region", [](State& st, const std::vector<std::string>&) {
               st.tk.eval({st.img2img_canvas, "configure", "-scrollregion", st.tk.eval({st.img2img_canvas, "bbox", "all"})});
               return std::string();
             }, self)});
    tk.eval({"bind", img2img_canvas, "<Configure>",
             ui::Obj::list({workspace_command_of("workspace_img2img_layout",
                                                 [self](State& st, const std::vector<std::string>& a) {
                                                   if (a.size() == 1) st.layout_img2img_cards(std::stoi(a[0]), self);
                                                   return std::string();
                                                 }, self),
                            "%w"})});
    timers().after_idle([self] {
      if (auto st = self.lock()) st->layout_img2img_cards(std::nullopt, self);
    });
  }

  void layout_img2img_cards(std::optional<int> event_width, const std::weak_ptr<State>& self) {
    if (img2img_cards_frame.empty()) return;
    match_img2img_cards();
    const auto& g = workspace::ENTRANCE_GRID;
    const int width = workspace::layout_width(g, event_width, widgets::winfo_int(tk, "width", img2img_canvas));
    const int columns = workspace::grid_columns(g, width);
    const int content_width = columns * g.pitch_x();
    const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
    tk.eval({img2img_canvas, "configure", "-background", background});
    tk.eval({img2img_cards_frame, "configure", "-background", background});
    tk.eval({img2img_canvas, "itemconfigure", img2img_window, "-width", std::max(width, content_width)});
    tk.eval({img2img_canvas, "coords", img2img_window, 0, 0});
    for (size_t i = 0; i < img2img_cards.size(); ++i) {
      const std::string& path = img2img_cards[i].path;
      tk.eval({path, "configure", "-width", g.card_width, "-height", g.card_height, "-background", background});
      const workspace::GridCell cell = workspace::card_cell(static_cast<int>(i), columns);
      tk.eval({"grid", "configure", path, "-row", cell.row, "-column", cell.column, "-padx", g.padding, "-pady",
               g.padding});
      paint_img2img_card(i, false, self);
    }
    finish_card_layout(img2img_canvas, img2img_scroll, std::max(width, content_width),
                       workspace::grid_content_height(g, static_cast<int>(img2img_cards.size()), columns));
  }

  void paint_img2img_card(size_t index, bool hover, const std::weak_ptr<State>& self) {
    if (index >= img2img_cards.size()) return;
    auto catalog = host.entrance_catalog();
    auto tables = catalog->tables();
    // A row gone with a reload is never painted.
    if (index >= tables->img2img_methods.size()) return;
    const catalog::EntranceRow& row = tables->img2img_methods[index];
    EntranceCard& card = img2img_cards[index];
    const std::string& c = card.path;
    tk.eval({c, "delete", "all"});
    const auto colours = workspace::entrance_card_colours(light(), hover);
    host.canvas_round_rect(c, 1, 1, 299, 121, 12, colours.border, "");
    host.canvas_round_rect(c, 2, 2, 298, 120, 11, colours.body, "");
    const std::string f = family();
    tk.eval({c, "create", "text", 18, 22, "-text", row.title, "-anchor", "nw", "-font", ui::Obj::list({f, 12, "bold"}),
             "-width", 132, "-fill", colours.title});
    tk.eval({c, "create", "text", 18, 49, "-text", row.subtitle, "-anchor", "nw", "-font", ui::Obj::list({f, 9}),
             "-width", 132, "-fill", colours.subtitle});
    tk.eval({c, "create", "oval", 17, 86, 47, 116, "-fill", colours.badge, "-outline", ""});
    tk.eval({c, "create", "text", 32, 101, "-text", "→", "-font", ui::Obj::list({f, 15, "bold"}), "-fill",
             colours.arrow});
    request_card_picture(&State::img2img_cards, &State::img2img_generation, index,
                         catalog->asset_path(workspace::entrance_picture(*tables, row.id)),
                         workspace::ENTRANCE_PICTURE_SIDE, colours.letterbox, 190, 11, self);
  }

  // Asks for the picture of card `index` of `list` and shows it at (x, y):
  // at once when cached, else when it arrives, unless the card was painted
  // again or its page rebuilt meanwhile. The card keeps the photo.
  template <class CardT>
  void request_card_picture(std::vector<CardT> State::*list, unsigned State::*generation, size_t index,
                            const std::filesystem::path& file, int side, workspace::Rgba letterbox, int x, int y,
                            const std::weak_ptr<State>& self) {
    CardT& card = (this->*list)[index];
    const unsigned serial = ++card.serial;
    const unsigned made = this->*generation;
    auto show = [x, y](State& st, CardT& shown, const workspace::SharedPhoto& photo) {
      shown.photo = photo;
      st.tk.eval({shown.path, "create", "image", x, y, "-image", photo->name(), "-anchor", "nw"});
    };
    auto lookup = pictures->request(
        file, workspace::PictureFit{{side, side}, false, letterbox},
        [self, list, generation, index, serial, made, show](workspace::SharedPhoto photo) {
          auto st = self.lock();
          if (!st || !photo || (*st).*generation != made) return;
          auto& cards = (*st).*list;
          if (index >= cards.size() || cards[index].serial != serial) return;
          show(*st, cards[index], photo);
        });
    if (lookup.status == workspace::PictureCache::Status::ready) show(*this, card, lookup.photo);
  }

  void show_img2img_home(const std::weak_ptr<State>& self) {
    match_img2img_cards();
    show_img2img_page(img2img_home);
    if (img2img_canvas.empty()) return;
    tk.eval({img2img_canvas, "coords", img2img_window, 0, 0});
    tk.eval({img2img_canvas, "yview", "moveto", 0});
    timers().after_idle([self] {
      if (auto st = self.lock()) st->layout_img2img_cards(std::nullopt, self);
    });
  }

  void select_img2img(size_t index) {
    populate_img2img_category(index, self);
    show_img2img_category(self);
  }

  void open_img2img_playbook(size_t category_index, size_t playbook_index, const std::string& name) {
    current_img2img_category = category_index;
    current_playbook_index = playbook_index;
    current_playbook_name = name;
    populate_img2img_task();
    show_img2img_task();
  }

  // ---- playbook page ----
  void build_img2img_category(const std::weak_ptr<State>& self) {
    const std::string page = img2img_category;
    const std::string bar = page + ".bar";
    tk.eval({"ttk::frame", bar, "-style", "PS.Workspace.TFrame"});
    tk.eval({"grid", bar, "-row", 0, "-column", 0, "-sticky", "ew", "-pady", ui::Obj::list({0, 12})});
    category_back_btn.emplace(
        tk, bar, "← 返回上级目录",
        [self] {
          if (auto st = self.lock()) st->show_img2img_home(self);
        },
        widgets::RoundedButton::Options{.width = 152, .height = 36, .bg = "#30343a", .active = "#414851",
                                        .radius = 9});
    tk.eval({"pack", category_back_btn->path(), "-side", "left"});
    playbook_title = bar + ".title";
    tk.eval({"ttk::label", playbook_title, "-text", "", "-style", "PS.WorkspaceTitle.TLabel"});
    tk.eval({"pack", playbook_title, "-side", "left", "-padx", 18});
    const CardArea area = build_card_area(page, 1);
    playbook_canvas = area.canvas;
    playbook_scroll = area.scroll;
    playbook_frame = area.frame;
    playbook_window = area.window;
    tk.eval({"bind", playbook_frame, "<Configure>",
             workspace_command_of("workspace_playbook_region", [](State& st, const std::vector<std::string>&) {
               st.tk.eval({st.playbook_canvas, "configure", "-scrollregion",
                           st.tk.eval({st.playbook_canvas, "bbox", "all"})});
               return std::string();
             }, self)});
    tk.eval({"bind", playbook_canvas, "<Configure>",
             ui::Obj::list({workspace_command_of("workspace_playbook_layout",
                                                 [self](State& st, const std::vector<std::string>& a) {
                                                   if (a.size() == 1) st.layout_playbook_cards(std::stoi(a[0]));
                                                   return std::string();
                                                 }, self),
                            "%w"})});
    for (const std::string& w : {playbook_canvas, playbook_frame}) bind_playbook_wheel(w);
  }

  // The wheel joins the widget's other wheel bindings; its "break" keeps
  // the window-wide router from scrolling a second time.
  void bind_page_wheel(const std::string& widget, const std::string& command) {
    for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"})
      tk.eval({"bind", widget, event, "+if {[" + command + " %b %D] eq \"break\"} break"});
  }
  void bind_playbook_wheel(const std::string& widget) { bind_page_wheel(widget, playbook_wheel_command); }

  std::string scroll_page_canvas(const std::string& canvas, const workspace::WheelTurn& turn) {
    const int units = workspace::page_wheel_units(turn);
    if (units != 0 && !canvas.empty()) tk.eval({canvas, "yview", "scroll", units, "units"});
    return "break";
  }
  std::string scroll_playbook_canvas(const workspace::WheelTurn& turn) {
    return scroll_page_canvas(playbook_canvas, turn);
  }

  void populate_img2img_category(size_t category_index, const std::weak_ptr<State>& self) {
    auto catalog = host.entrance_catalog();
    // The entrance as the caller saw it, found again by its id after a reload.
    const auto before = catalog->tables();
    const std::string id = before->img2img_methods.at(category_index).id;
    catalog->reload_entry_catalog_if_changed();
    const auto tables = catalog->tables();
    const size_t entrance = workspace::entrance_row_after_reload(*tables, id);
    current_img2img_category = entrance;
    if (tables->img2img_methods.empty()) return;
    const catalog::EntranceRow row = tables->img2img_methods[entrance];
    tk.eval({playbook_title, "configure", "-text", row.title});
    for (const auto& card : playbook_cards) tk.eval({"destroy", card.path});
    playbook_cards.clear();
    ++playbook_generation;
    const auto& g = workspace::PLAYBOOK_GRID;
    const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
    const std::vector<std::string> names = workspace::playbook_list(*tables, row.title);
    for (size_t p = 0; p < names.size(); ++p) {
      const std::string path =
          playbook_frame + ".card" + std::to_string(playbook_generation) + "_" + std::to_string(p);
      tk.eval({"canvas", path, "-width", g.card_width, "-height", g.card_height, "-background", background,
               "-highlightthickness", 0, "-borderwidth", 0, "-cursor", "hand2"});
      tk.eval({"grid", path, "-row", 0, "-column", static_cast<long long>(p), "-padx", g.padding, "-pady",
               g.padding});
      // Shared commands take the card's position; the name is read from the
      // card list, so a card's command never outlives it.
      const auto n = static_cast<long long>(p);
      tk.eval({"bind", path, "<Button-1>", ui::Obj::list({playbook_open_command, n})});
      tk.eval({"bind", path, "<Enter>", ui::Obj::list({playbook_paint_command, n, 1})});
      tk.eval({"bind", path, "<Leave>", ui::Obj::list({playbook_paint_command, n, 0})});
      bind_playbook_wheel(path);
      tk.eval({"bind", path, "<Configure>", ui::Obj::list({playbook_paint_command, n, 0})});
      playbook_cards.push_back({path, entrance, p, names[p], nullptr, 0});
      paint_playbook_card(p, false, self);
    }
    timers().after_idle([self] {
      if (auto st = self.lock()) st->layout_playbook_cards(std::nullopt);
    });
  }

  void layout_playbook_cards(std::optional<int> event_width) {
    if (playbook_cards.empty()) return;
    const auto& g = workspace::PLAYBOOK_GRID;
    const int width = workspace::layout_width(g, event_width, widgets::winfo_int(tk, "width", playbook_canvas));
    const int columns = workspace::grid_columns(g, width);
    const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
    for (size_t i = 0; i < playbook_cards.size(); ++i) {
      tk.eval({playbook_cards[i].path, "configure", "-width", g.card_width, "-height", g.card_height, "-background",
               background});
      const workspace::GridCell cell = workspace::card_cell(static_cast<int>(i), columns);
      tk.eval({"grid", "configure", playbook_cards[i].path, "-row", cell.row, "-column", cell.column, "-padx",
               g.padding, "-pady", g.padding});
    }
    tk.eval({playbook_canvas, "itemconfigure", playbook_window, "-width", width});
    finish_card_layout(playbook_canvas, playbook_scroll, width,
                       workspace::grid_content_height(g, static_cast<int>(playbook_cards.size()), columns));
  }

  void paint_playbook_card(size_t position, bool hover, const std::weak_ptr<State>& self) {
    if (position >= playbook_cards.size()) return;
    PlaybookCard& card = playbook_cards[position];
    const std::string& c = card.path;
    tk.eval({c, "delete", "all"});
    const auto colours = workspace::playbook_card_colours(light(), hover);
    host.canvas_round_rect(c, 1, 1, 289, 325, 12, colours.border, "");
    host.canvas_round_rect(c, 2, 2, 288, 324, 11, colours.body, "");
    const std::string f = family();
    tk.eval({c, "create", "text", 14, 14, "-text", card.name, "-anchor", "nw", "-font",
             ui::Obj::list({f, 12, "bold"}), "-width", 260, "-fill", colours.name});
    if (card.position == 0) {
      tk.eval({c, "create", "oval", 116, 132, 174, 190, "-fill", "#d96f3f", "-outline", ""});
      tk.eval({c, "create", "text", 145, 161, "-text", "+", "-font", ui::Obj::list({f, 28}), "-fill", "#ffffff"});
      return;
    }
    auto catalog = host.entrance_catalog();
    auto tables = catalog->tables();
    if (card.entrance >= tables->img2img_methods.size()) return;
    const std::string& id = tables->img2img_methods[card.entrance].id;
    request_card_picture(&State::playbook_cards, &State::playbook_generation, position,
                         catalog->asset_path(workspace::playbook_picture(*tables, id, card.name)),
                         workspace::PLAYBOOK_PICTURE_SIDE, colours.letterbox, 14, 44, self);
  }

  void show_img2img_category(const std::weak_ptr<State>& self) {
    show_img2img_page(img2img_category);
    if (playbook_canvas.empty()) return;
    tk.eval({playbook_canvas, "yview", "moveto", 0});
    timers().after_idle([self] {
      if (auto st = self.lock()) st->layout_playbook_cards(std::nullopt);
    });
  }

  std::string workspace_command_of(const std::string& stem,
                                   std::function<std::string(State&, const std::vector<std::string>&)> fn,
                                   const std::weak_ptr<State>& self);

  // ---- wheel ----
  bool inside(const std::string& widget, const std::string& ancestor) {
    const workspace::WidgetTree tree{
        [this](const std::string& w) { return tk.eval({"winfo", "parent", w}); },
        [this](const std::string& w) { return tk.eval({"winfo", "toplevel", w}) == w; },
    };
    return workspace::widget_inside(widget, ancestor, tree);
  }

  bool counts(const std::string& page, const std::string& widget) {
    return tk.eval({"winfo", "ismapped", page}) == "1" && inside(widget, page);
  }

  std::string route_wheel(const std::string& widget, const workspace::WheelTurn& turn) {
    if (widget.empty() || tk.eval({"winfo", "exists", widget}) != "1") return "";
    if (counts(free_mockup_home, widget)) {
      if (free_mockup_canvas.empty()) return "";
      tk.eval({free_mockup_canvas, "yview", "scroll", workspace::wheel_units(turn), "units"});
      return "break";
    }
    if (counts(img2img_task, widget)) {
      if (tk.eval({"winfo", "class", widget}) == "Text") {
        const auto view = widgets::split_words(tk.eval({widget, "yview"}));
        if (view.size() == 2 &&
            workspace::text_keeps_wheel(std::stod(view[0]), std::stod(view[1]), workspace::wheel_down(turn)))
          return "";
      }
      return scroll_task_canvas(turn);
    }
    if (counts(img2img_category, widget)) return scroll_playbook_canvas(turn);
    if (counts(all_works, widget)) {
      tk.eval({all_works_canvas, "yview", "scroll", workspace::wheel_units(turn), "units"});
      return "break";
    }
    return "";
  }

  // ---- page switches ----
  void show_home() {
    select_nav(0);
    // A catalogue reload may have changed the number of home entries.
    if (!cards_frame.empty()) {
      const size_t rows = host.entrance_catalog()->tables()->methods.size();
      if (rows != cards.size()) {
        build_cards(rows);
        layout_cards(self);
      }
    }
    show_page(home);
    header(HeaderStep::home_shown);
    host.draw_mode_switch();
    render_gallery();
  }

  void show_editor() {
    last_task_view = "editor";
    show_page(editor);
    tk.eval({canvas, "coords", settings_window, 0, 0});
    tk.eval({canvas, "yview", "moveto", 0});
    tk.eval({"after", "idle", scroll_region_command});
    header(HeaderStep::other_page_shown);
    host.draw_mode_switch();
  }

  void show_img2img_task() {
    last_task_view = "img2img_task";
    show_img2img_page(img2img_task);
    if (task_page) task_page->move_to_top();  // Task page.
  }

  void show_all_works() {
    show_page(all_works);
    all_works_limit = 80;
    header(HeaderStep::other_page_shown);
    host.draw_mode_switch();
    render_all_works();
  }

  void show_title_writer() {
    if (title_writer_page.reload_models) title_writer_page.reload_models();
    show_other_page(title_writer);
  }

  void show_current_task() {
    header(HeaderStep::current_task_shown);
    if (last_task_view == "img2img_task" && !current_playbook_name.empty()) {
      show_img2img_task();
    } else {
      show_editor();
    }
    host.draw_mode_switch();
  }

  void return_from_editor() {
    if (editor_return_target == "img2img_category") {
      show_img2img_category(self);
    } else if (editor_return_target == "img2img") {
      show_img2img_home(self);
    } else {
      show_home();
    }
  }

  void run_nav(NavAction action) {
    switch (action) {
      case NavAction::home: show_home(); break;
      case NavAction::title_writer: show_title_writer(); break;
      case NavAction::free_mockup: show_free_mockup_home(self); break;
      case NavAction::batch_tool: show_other_page(batch_image_tool); break;
      case NavAction::collector: host.open_page_image_collector(); break;
      case NavAction::results: show_all_works(); break;
      case NavAction::current_task: show_current_task(); break;
      case NavAction::run_log: host.open_run_log_file(); break;
    }
  }

  void nav_action(size_t index) {
    if (index >= kNavEntries.size()) return;
    select_nav(index);
    run_nav(kNavEntries[index].action);
    header(index == kCurrentTaskEntry ? HeaderStep::nav_current_task : HeaderStep::nav_other);
    host.draw_mode_switch();
  }

  void select(size_t index, const std::string& return_target) {
    auto tables = host.entrance_catalog()->tables();
    const workspace::CardRoute route = workspace::card_route(*tables, index, host.generation_worker_alive());
    if (auto* mode = std::get_if<workspace::route::WorkMode>(&route)) {
      host.select_work_mode(mode->click_x);
    } else if (std::holds_alternative<workspace::route::Collector>(route)) {
      host.open_page_image_collector();
    } else if (auto* playbooks = std::get_if<workspace::route::Playbooks>(&route)) {
      populate_img2img_category(playbooks->entrance, self);
      show_img2img_category(self);
    } else if (std::holds_alternative<workspace::route::EditorRefused>(route)) {
      show_editor();
      host.dialogs().info("任务运行中", "当前任务仍在运行，请先停止当前任务再选择其他做法。");
    } else if (auto* to_editor = std::get_if<workspace::route::Editor>(&route)) {
      editor_return_target = return_target;
      last_task_view = "editor";
      host.select_work_mode(workspace::mode_switch_click(0));
      tk.eval({method_label, "configure", "-text", to_editor->title});
      host.variables().set(workspace_names::PROMPT_SOURCE_MODE_VAR, to_editor->prompt_source);
      if (to_editor->builtin_mode)
        host.variables().set(workspace_names::BUILTIN_GENERATION_MODE_VAR, *to_editor->builtin_mode);
      host.update_prompt_source_ui();
      show_editor();
    }
  }

  void destroy(const std::string& widget) {
    if (widget != ".") return;
    // Task launch and preview: the task page's pending render goes with the rest.
    sync_task_preview_job();
    for (ui::TimerId job : {jobs.refresh_job, jobs.render_job, jobs.task_preview_render_job,
                            jobs.all_works_render_job, jobs.task_params_layout_job})
      if (job) timers().cancel(job);
    // Galleries.
    if (output_index) output_index->cancel();
  }
};

namespace {

// A Tcl command whose handler runs while the workspace exists and does nothing
// once it is gone.
std::string workspace_command(ui::Tk& tk, const std::string& stem,
                              std::function<std::string(VisualWorkspace::State&, const std::vector<std::string>&)> fn,
                              std::weak_ptr<VisualWorkspace::State> weak) {
  std::string name = tk.unique_name(stem);
  tk.create_command(name, [weak = std::move(weak), fn = std::move(fn)](const std::vector<std::string>& args) {
    if (auto st = weak.lock()) return fn(*st, args);
    return std::string();
  });
  return name;
}

std::string no_result(const std::function<void(VisualWorkspace::State&, const std::vector<std::string>&)>& fn,
                      VisualWorkspace::State& st, const std::vector<std::string>& args) {
  fn(st, args);
  return {};
}

}  // namespace

std::string VisualWorkspace::State::workspace_command_of(
    const std::string& stem, std::function<std::string(State&, const std::vector<std::string>&)> fn,
    const std::weak_ptr<State>& weak) {
  return workspace_command(tk, stem, std::move(fn), weak);
}

VisualWorkspace::VisualWorkspace(WorkspaceApp& host, int offset)
    : state_(std::make_shared<State>(State{.host = host, .tk = host.tk()})) {
  State& s = *state_;
  ui::Tk& tk = s.tk;
  std::weak_ptr<State> weak = state_;
  s.self = weak;
  auto command = [&tk, weak](const std::string& stem,
                             std::function<void(State&, const std::vector<std::string>&)> fn) {
    return workspace_command(
        tk, stem, [fn = std::move(fn)](State& st, const std::vector<std::string>& a) { return no_result(fn, st, a); },
        weak);
  };
  s.pictures = std::make_unique<workspace::PictureCache>(
      tk, [&host](std::function<void()> fn) { host.queue_ui_call(std::move(fn)); });

  for (int r = offset + 1; r <= offset + 4; ++r) tk.eval({"grid", "rowconfigure", ".", r, "-weight", 0});
  tk.eval({"grid", "rowconfigure", ".", offset + 1, "-weight", 1});

  const std::string family = tk.ui_font_family();
  tk.eval({"ttk::style", "configure", "PS.Workspace.TFrame", "-background", kWorkspaceBg});
  tk.eval({"ttk::style", "configure", "PS.Workspace.TLabel", "-background", kWorkspaceBg, "-foreground", "#d6d6d6",
           "-font", ui::Obj::list({family, 11})});
  tk.eval({"ttk::style", "configure", "PS.WorkspaceTitle.TLabel", "-background", kWorkspaceBg, "-foreground",
           "#e8e8e8", "-font", ui::Obj::list({family, 20, "bold"})});
  tk.eval({"ttk::style", "configure", "PS.Works.TLabelframe", "-background", kWorkspaceBg, "-foreground", "#d8d8d8",
           "-bordercolor", "#333333", "-lightcolor", "#333333", "-darkcolor", "#333333"});

  // The shell, the body and the home page cover the whole window below the
  // header. As plain frames the X server paints only what shows of them; a
  // themed frame repaints its whole area off screen on every exposure,
  // which on a software-rendered display (Xvfb) costs a large part of the
  // start-up. apply_theme gives them the page colour of each look.
  s.shell = widgets::child_path(".", "workspace");
  tk.eval({"frame", s.shell, "-background", kWorkspaceBg, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", s.shell, "-row", offset + 1, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", s.shell, 1, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.shell, 0, "-weight", 1});

  // The sidebar.
  s.nav = s.shell + ".nav";
  tk.eval({"frame", s.nav, "-background", kSidebarBg, "-width", kSidebarWidth, "-bd", 0, "-highlightthickness", 0});
  tk.eval({"grid", s.nav, "-row", 0, "-column", 0, "-sticky", "ns"});
  tk.eval({"grid", "propagate", s.nav, 0});
  const ui::Obj nav_font = ui::Obj::list({family, 10, "bold"});
  s.new_task_button.emplace(
      tk, s.nav, "新建任务",
      [weak] {
        if (auto st = weak.lock()) st->show_home();
      },
      widgets::RoundedButton::Options{.width = 108, .height = 34, .bg = "#1473e6", .active = "#0d66d0",
                                      .font = nav_font.str(), .radius = 10});
  tk.eval({"pack", s.new_task_button->path(), "-anchor", "center", "-pady", ui::Obj::list({28, 12})});
  const std::string open_label = s.nav + ".open";
  tk.eval({"label", open_label, "-text", "打开", "-background", kSidebarBg, "-foreground", "#d7d7d7", "-font",
           ui::Obj::list({family, 9}), "-anchor", "center"});
  tk.eval({"pack", open_label, "-fill", "x", "-padx", 18, "-pady", ui::Obj::list({0, 14})});
  const std::string separator = s.nav + ".separator";
  tk.eval({"frame", separator, "-background", "#3a3a3a", "-height", 1});
  tk.eval({"pack", separator, "-fill", "x", "-padx", 15, "-pady", ui::Obj::list({0, 12})});
  for (size_t i = 0; i < kNavEntries.size(); ++i) {
    const NavEntry& entry = kNavEntries[i];
    widgets::RoundedButton button(
        tk, s.nav, std::string(entry.icon) + "   " + entry.caption,
        [weak, i] {
          if (auto st = weak.lock()) st->nav_action(i);
        },
        widgets::RoundedButton::Options{.width = 148, .height = 36, .bg = i == 0 ? "#3b3b3b" : "#242424",
                                        .active = "#414141", .font = nav_font.str(), .radius = 7,
                                        .align = "center"});
    tk.eval({"pack", button.path(), "-fill", "x", "-padx", 15, "-pady", 2});
    s.nav_buttons.push_back(std::move(button));
  }
  // The slogan arrives from a worker; without its file the sidebar has none.
  s.pictures->request(host.entrance_catalog()->asset_path("sidebar_slogan.png"), {workspace::SLOGAN_BOX, false},
                      [weak](workspace::SharedPhoto photo) {
                        auto st = weak.lock();
                        if (!st || !photo || !st->sidebar_slogan.empty()) return;
                        st->sidebar_slogan_photo = photo;
                        st->sidebar_slogan = st->nav + ".slogan";
                        st->tk.eval({"label", st->sidebar_slogan, "-image", photo->name(), "-background", kSidebarBg,
                                     "-bd", 0});
                        st->tk.eval({"pack", st->sidebar_slogan, "-side", "bottom", "-pady", ui::Obj::list({8, 24})});
                      });

  // The body and its pages, stacked in this order.
  s.body = s.shell + ".body";
  tk.eval({"frame", s.body, "-background", kWorkspaceBg, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", s.body, "-row", 0, "-column", 1, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", s.body, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.body, 0, "-weight", 1});
  // The body takes the size the shell gives it. Were it to follow its pages'
  // requests, leaving the home page (whose cards stand in one wide row until
  // they are laid out) would change the body's request but not its size,
  // and Tk would never lay out the page shown next: it would stay 1 x 1.
  tk.eval({"grid", "propagate", s.body, 0});

  const WorkspaceNeighbours& neighbours = host.workspace_neighbours();
  auto neighbour_page = [&](const std::string& path, NeighbourPage page) {
    if (page.path.empty()) {
      page.path = path;
      tk.eval({"frame", path, "-background", kWorkspaceBg});
    }
    tk.eval({"grid", page.path, "-row", 0, "-column", 0, "-sticky", "nsew"});
    return page;
  };
  s.title_writer_page = neighbour_page(
      s.body + ".title_writer",
      neighbours.title_writer_page ? neighbours.title_writer_page(tk, s.body + ".title_writer", host.title_api_keys())
                                   : NeighbourPage{});
  s.title_writer = s.title_writer_page.path;
  s.batch_tool_page = neighbour_page(
      s.body + ".batch_image_tool",
      neighbours.batch_image_tool_page ? neighbours.batch_image_tool_page(tk, s.body + ".batch_image_tool")
                                       : NeighbourPage{});
  s.batch_image_tool = s.batch_tool_page.path;

  for (const ContentPage& page : {ContentPage{"free_mockup_home", 16, 10, 2}, ContentPage{"home", 16, 16, 3},
                                  ContentPage{"img2img_home", 16, 10, 2}, ContentPage{"img2img_category", 16, 10, 1},
                                  ContentPage{"img2img_task", 16, 10, 1}}) {
    const std::string path = s.body + "." + page.name;
    if (std::string_view(page.name) == "home") {
      // A plain frame, like the shell (see above).
      tk.eval({"frame", path, "-background", kWorkspaceBg, "-borderwidth", 0, "-highlightthickness", 0, "-padx",
               page.pad_x, "-pady", page.pad_y});
    } else {
      tk.eval({"ttk::frame", path, "-style", "PS.Workspace.TFrame", "-padding",
               ui::Obj::list({page.pad_x, page.pad_y})});
    }
    tk.eval({"grid", path, "-row", 0, "-column", 0, "-sticky", "nsew"});
    tk.eval({"grid", "columnconfigure", path, 0, "-weight", 1});
    tk.eval({"grid", "rowconfigure", path, page.stretch_row, "-weight", 1});
  }
  s.free_mockup_home = s.body + ".free_mockup_home";
  s.home = s.body + ".home";
  s.img2img_home = s.body + ".img2img_home";
  s.img2img_category = s.body + ".img2img_category";
  s.img2img_task = s.body + ".img2img_task";

  // The wheel, window-wide, after the title writer's own handler. Event
  // fields enter only as %-substitutions; the "break" of our handler ends
  // the event for every handler after it.
  const std::string router = workspace_command(
      tk, "workspace_route_wheel",
      [](State& st, const std::vector<std::string>& a) {
        if (a.size() != 3) return std::string();
        return st.route_wheel(a[0], {workspace::event_int(a[1]), workspace::event_int(a[2])});
      },
      weak);
  for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"})
    tk.eval({"bind", "all", event, "+if {[" + router + " %W %b %D] eq \"break\"} break"});

  // The editor page.
  s.editor = s.body + ".editor";
  tk.eval({"ttk::frame", s.editor});
  tk.eval({"grid", s.editor, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", s.editor, 0, "-weight", 3, "-minsize", 620});
  tk.eval({"grid", "columnconfigure", s.editor, 1, "-weight", 2, "-minsize", 260});
  tk.eval({"grid", "rowconfigure", s.editor, 1, "-weight", 1});
  std::string editor_size = command("workspace_editor_size", [](State& st, const std::vector<std::string>& a) {
    if (a.size() == 2) st.editor_size(a[0], std::stoi(a[1]));
  });
  tk.eval({"bind", s.editor, "<Configure>", ui::Obj::list({editor_size, "%W", "%w"})});

  const std::string header = s.editor + ".header";
  tk.eval({"ttk::frame", header, "-padding", 8});
  tk.eval({"grid", header, "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "ew"});
  widgets::RoundedButton editor_back(
      tk, header, "← 返回上级目录",
      [weak] {
        if (auto st = weak.lock()) st->return_from_editor();
      },
      widgets::RoundedButton::Options{.width = 152, .height = 36, .bg = "#30343a", .active = "#414851",
                                      .radius = 9});
  tk.eval({"pack", editor_back.path(), "-side", "left"});
  s.method_label = header + ".method";
  tk.eval({"ttk::label", s.method_label, "-text", "配置任务", "-font", ui::Obj::list({family, 16, "bold"})});
  tk.eval({"pack", s.method_label, "-side", "left", "-padx", 20});

  const std::string column = s.editor + ".settings_column";
  tk.eval({"ttk::frame", column});
  tk.eval({"grid", column, "-row", 1, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", column, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", column, 0, "-weight", 1});
  s.canvas = column + ".canvas";
  tk.eval({"canvas", s.canvas, "-highlightthickness", 0, "-background", "#292929"});
  tk.eval({"grid", s.canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
  widgets::AutoScrollbar vscroll(tk, column, {"-orient", "vertical", "-command", ui::Obj::list({s.canvas, "yview"})});
  s.settings_vscroll = vscroll.path();
  tk.eval({"grid", s.settings_vscroll, "-row", 0, "-column", 1, "-sticky", "ns"});
  tk.eval({s.canvas, "configure", "-yscrollcommand", vscroll.set_command()});
  s.settings = s.canvas + ".settings";
  tk.eval({"ttk::frame", s.settings});
  tk.eval({"grid", "columnconfigure", s.settings, 0, "-weight", 1});
  s.settings_window = tk.eval(
      {s.canvas, "create", "window", 0, 0, "-window", s.settings, "-anchor", "nw", "-state", "hidden"});
  s.scroll_region_command =
      command("workspace_scroll_region", [](State& st, const std::vector<std::string>&) { st.scroll_region(); });
  tk.eval({"bind", s.settings, "<Configure>", s.scroll_region_command});
  std::string settings_size = command("workspace_settings_size", [](State& st, const std::vector<std::string>& a) {
    if (a.size() == 1) st.settings_size(std::stoi(a[0]));
  });
  tk.eval({"bind", s.canvas, "<Configure>", ui::Obj::list({settings_size, "%w"})});

  s.results = s.editor + ".results";
  tk.eval({"ttk::frame", s.results});
  tk.eval({"grid", s.results, "-row", 1, "-column", 1, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", s.results, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.results, 0, "-weight", 1});

  // The collector page; the main window fills it each time it opens it.
  s.collector = s.body + ".collector";
  tk.eval({"ttk::frame", s.collector});
  tk.eval({"grid", s.collector, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", s.collector, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.collector, 1, "-weight", 1});

  // The works gallery "我的作品".
  s.all_works = s.body + ".all_works";
  tk.eval({"ttk::frame", s.all_works, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", s.all_works, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", s.all_works, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.all_works, 1, "-weight", 1});
  const std::string works_header = s.all_works + ".header";
  tk.eval({"ttk::frame", works_header, "-padding", 12, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", works_header, "-row", 0, "-column", 0, "-sticky", "ew"});
  widgets::RoundedButton works_back(
      tk, works_header, "← 返回上级目录",
      [weak] {
        if (auto st = weak.lock()) st->show_home();
      },
      widgets::RoundedButton::Options{.width = 152, .height = 36, .bg = "#30343a", .active = "#414851",
                                      .radius = 9});
  tk.eval({"pack", works_back.path(), "-side", "left"});
  const std::string works_title = works_header + ".title";
  tk.eval({"ttk::label", works_title, "-text", "我的作品", "-style", "PS.WorkspaceTitle.TLabel"});
  tk.eval({"pack", works_title, "-side", "left", "-padx", 18});
  s.all_works_canvas = s.all_works + ".canvas";
  tk.eval({"canvas", s.all_works_canvas, "-highlightthickness", 0, "-background", kWorkspaceBg});
  tk.eval({"grid", s.all_works_canvas, "-row", 1, "-column", 0, "-sticky", "nsew"});
  widgets::AutoScrollbar works_scroll(
      tk, s.all_works, {"-orient", "vertical", "-command", ui::Obj::list({s.all_works_canvas, "yview"})});
  s.all_works_scroll = works_scroll.path();
  tk.eval({"grid", s.all_works_scroll, "-row", 1, "-column", 1, "-sticky", "ns"});
  tk.eval({s.all_works_canvas, "configure", "-yscrollcommand", works_scroll.set_command()});
  s.all_works_inner = s.all_works_canvas + ".inner";
  tk.eval({"ttk::frame", s.all_works_inner, "-padding", 12, "-style", "PS.Workspace.TFrame"});
  s.all_works_window =
      tk.eval({s.all_works_canvas, "create", "window", 0, 0, "-window", s.all_works_inner, "-anchor", "nw"});
  tk.eval({"bind", s.all_works_inner, "<Configure>",
           command("workspace_works_scroll",
                   [](State& st, const std::vector<std::string>&) { st.update_all_works_scroll(); })});
  tk.eval({"bind", s.all_works_canvas, "<Configure>",
           ui::Obj::list({command("workspace_works_resize",
                                  [weak](State& st, const std::vector<std::string>& a) {
                                    if (a.size() == 1) st.resize_all_works_canvas(std::stoi(a[0]), weak);
                                  }),
                          "%w"})});

  s.pages = {s.title_writer,     s.batch_image_tool, s.free_mockup_home, s.home,      s.img2img_home,
             s.img2img_category, s.img2img_task,     s.editor,           s.collector, s.all_works};

  s.select_command = command("workspace_select_card", [](State& st, const std::vector<std::string>& a) {
    if (a.size() == 1) st.select(std::stoul(a[0]), "home");
  });
  s.img2img_select_command = command("workspace_select_entrance", [](State& st, const std::vector<std::string>& a) {
    if (a.size() == 1) st.select_img2img(std::stoul(a[0]));
  });
  s.img2img_paint_command = command("workspace_paint_entrance", [weak](State& st, const std::vector<std::string>& a) {
    if (a.size() == 2) st.paint_img2img_card(std::stoul(a[0]), a[1] == "1", weak);
  });
  s.playbook_open_command = command("workspace_open_playbook", [](State& st, const std::vector<std::string>& a) {
    if (a.size() != 1) return;
    const size_t p = std::stoul(a[0]);
    if (p >= st.playbook_cards.size()) return;
    const auto card = st.playbook_cards[p];
    st.open_img2img_playbook(card.entrance, card.position, card.name);
  });
  s.playbook_paint_command = command("workspace_paint_playbook", [weak](State& st, const std::vector<std::string>& a) {
    if (a.size() == 2) st.paint_playbook_card(std::stoul(a[0]), a[1] == "1", weak);
  });
  s.playbook_wheel_command = workspace_command(
      tk, "workspace_playbook_wheel",
      [](State& st, const std::vector<std::string>& a) {
        if (a.size() != 2) return std::string("break");
        return st.scroll_playbook_canvas({workspace::event_int(a[0]), workspace::event_int(a[1])});
      },
      weak);
  s.img2img_wheel_command = workspace_command(
      tk, "workspace_entrance_wheel",
      [](State& st, const std::vector<std::string>& a) {
        if (a.size() != 2) return std::string("break");
        return st.scroll_page_canvas(st.img2img_canvas, {workspace::event_int(a[0]), workspace::event_int(a[1])});
      },
      weak);
  s.paint_command = command("workspace_paint_card", [weak](State& st, const std::vector<std::string>& a) {
    if (a.size() == 1) st.paint_card(std::stoul(a[0]), weak);
  });
}

VisualWorkspace::~VisualWorkspace() = default;

const std::string& VisualWorkspace::shell() const { return state_->shell; }
const std::string& VisualWorkspace::nav() const { return state_->nav; }
const std::string& VisualWorkspace::body() const { return state_->body; }
const std::vector<std::string>& VisualWorkspace::pages() const { return state_->pages; }
const std::string& VisualWorkspace::home() const { return state_->home; }
const std::string& VisualWorkspace::editor() const { return state_->editor; }
const std::string& VisualWorkspace::collector() const { return state_->collector; }
const std::string& VisualWorkspace::all_works() const { return state_->all_works; }
const std::string& VisualWorkspace::img2img_home() const { return state_->img2img_home; }
const std::string& VisualWorkspace::img2img_category() const { return state_->img2img_category; }
const std::string& VisualWorkspace::img2img_task() const { return state_->img2img_task; }
const std::string& VisualWorkspace::free_mockup_home() const { return state_->free_mockup_home; }
const std::string& VisualWorkspace::title_writer() const { return state_->title_writer; }
const std::string& VisualWorkspace::batch_image_tool() const { return state_->batch_image_tool; }
const std::string& VisualWorkspace::method_label() const { return state_->method_label; }
const std::string& VisualWorkspace::canvas() const { return state_->canvas; }
const std::string& VisualWorkspace::settings_vscroll() const { return state_->settings_vscroll; }
const std::string& VisualWorkspace::settings() const { return state_->settings; }
const std::string& VisualWorkspace::settings_window() const { return state_->settings_window; }
const std::string& VisualWorkspace::results() const { return state_->results; }
const std::string& VisualWorkspace::all_works_canvas() const { return state_->all_works_canvas; }
const std::string& VisualWorkspace::all_works_inner() const { return state_->all_works_inner; }
const std::string& VisualWorkspace::all_works_scroll() const { return state_->all_works_scroll; }
const widgets::RoundedButton& VisualWorkspace::new_task_button() const { return *state_->new_task_button; }
const std::vector<widgets::RoundedButton>& VisualWorkspace::nav_buttons() const { return state_->nav_buttons; }
std::optional<std::string> VisualWorkspace::sidebar_slogan() const {
  if (state_->sidebar_slogan.empty()) return std::nullopt;
  return state_->sidebar_slogan;
}
const std::string& VisualWorkspace::cards_frame() const { return state_->cards_frame; }
std::vector<std::string> VisualWorkspace::cards() const {
  std::vector<std::string> out;
  for (const auto& card : state_->cards) out.push_back(card.path);
  return out;
}
const std::string& VisualWorkspace::works() const { return state_->works; }
std::string VisualWorkspace::card_photo(size_t index) const {
  if (index >= state_->cards.size() || !state_->cards[index].photo) return "";
  return state_->cards[index].photo->name();
}
workspace::PictureCache& VisualWorkspace::pictures() { return *state_->pictures; }
const std::string& VisualWorkspace::last_task_view() const { return state_->last_task_view; }
const std::string& VisualWorkspace::editor_return_target() const { return state_->editor_return_target; }
const std::string& VisualWorkspace::current_playbook_name() const { return state_->current_playbook_name; }
int VisualWorkspace::all_works_limit() const { return state_->all_works_limit; }
const VisualWorkspace::Jobs& VisualWorkspace::jobs() const {
  state_->sync_task_preview_job();  // Task launch and preview.
  return state_->jobs;
}

void VisualWorkspace::finish() {
  State& s = *state_;
  ui::Tk& tk = s.tk;
  std::weak_ptr<State> weak = state_;
  const std::string family = tk.ui_font_family();

  const std::string title = s.home + ".title";
  tk.eval({"ttk::label", title, "-text", "创作工作台", "-style", "PS.WorkspaceTitle.TLabel"});
  tk.eval({"grid", title, "-row", 0, "-column", 0, "-sticky", "w", "-pady", ui::Obj::list({0, 6})});
  const std::string subtitle = s.home + ".subtitle";
  tk.eval({"ttk::label", subtitle, "-text", "选择做法，开始创作", "-style", "PS.Workspace.TLabel", "-foreground",
           "#929292"});
  tk.eval({"grid", subtitle, "-row", 1, "-column", 0, "-sticky", "w", "-pady", ui::Obj::list({0, 14})});

  s.cards_frame = s.home + ".cards";
  tk.eval({"ttk::frame", s.cards_frame, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", s.cards_frame, "-row", 2, "-column", 0, "-sticky", "ew"});
  for (int c = 0; c < workspace::HOME_MAX_COLUMNS; ++c)
    tk.eval({"grid", "columnconfigure", s.cards_frame, c, "-weight", 0, "-minsize", 0});
  s.build_cards(s.host.entrance_catalog()->tables()->methods.size());
  const std::string layout = workspace_command(
      tk, "workspace_layout_cards",
      [weak](State& st, const std::vector<std::string>&) {
        st.layout_cards(weak);
        return std::string();
      },
      weak);
  tk.eval({"bind", s.home, "<Configure>", layout});

  s.build_img2img_home(state_);
  s.build_img2img_category(state_);
  s.build_img2img_task();
  s.build_free_mockup_home();

  const std::string section = s.home + ".works_section";
  tk.eval({"ttk::frame", section, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", section, "-row", 3, "-column", 0, "-sticky", "nsew", "-pady", ui::Obj::list({26, 0})});
  tk.eval({"grid", "columnconfigure", section, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", section, 1, "-weight", 1});
  const std::string recent = section + ".label";
  tk.eval({"ttk::label", recent, "-text", "最近作品", "-style", "PS.Workspace.TLabel", "-font",
           ui::Obj::list({family, 10, "bold"})});
  tk.eval({"grid", recent, "-row", 0, "-column", 0, "-sticky", "w", "-pady", ui::Obj::list({0, 8})});
  const std::string all_button = section + ".all";
  const std::string show_all = workspace_command(
      tk, "workspace_show_all_works",
      [](State& st, const std::vector<std::string>&) {
        st.show_all_works();
        return std::string();
      },
      weak);
  tk.eval({"ttk::button", all_button, "-text", "查看全部作品 →", "-style", "Workspace.TButton", "-command", show_all});
  tk.eval({"grid", all_button, "-row", 0, "-column", 0, "-sticky", "e", "-pady", ui::Obj::list({0, 8})});
  s.works = section + ".works";
  tk.eval({"ttk::frame", s.works, "-padding", 12, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", s.works, "-row", 1, "-column", 0, "-sticky", "nsew"});
  tk.eval({"bind", s.works, "<Configure>",
           workspace_command(
               tk, "workspace_schedule_gallery",
               [weak](State& st, const std::vector<std::string>&) {
                 st.schedule_gallery(weak);
                 return std::string();
               },
               weak)});

  const ui::Obj font = ui::Obj::list({family, 8});
  for (auto name : {workspace_names::TEXT_PROMPT_TEXT, workspace_names::LOG_TEXT, workspace_names::VIDEO_LOG_TEXT})
    if (auto w = s.host.widget(name)) tk.eval({*w, "configure", "-font", font});

  s.show_home();
  s.arm_refresh(1000ms, weak);
  const std::string destroy = workspace_command(
      tk, "workspace_destroy",
      [](State& st, const std::vector<std::string>& a) {
        if (a.size() == 1) st.destroy(a[0]);
        return std::string();
      },
      weak);
  tk.eval({"bind", ".", "<Destroy>", "+" + destroy + " %W"});
}

void VisualWorkspace::show_home() { state_->show_home(); }
void VisualWorkspace::show_editor() { state_->show_editor(); }
void VisualWorkspace::show_img2img_home() { state_->show_img2img_home(state_); }
void VisualWorkspace::show_img2img_category() { state_->show_img2img_category(state_); }
void VisualWorkspace::show_img2img_task() { state_->show_img2img_task(); }
void VisualWorkspace::show_free_mockup_home() { state_->show_free_mockup_home(state_); }
void VisualWorkspace::layout_free_mockup_cards() { state_->layout_free_mockup_cards(); }
const std::string& VisualWorkspace::free_mockup_canvas() const { return state_->free_mockup_canvas; }
void VisualWorkspace::show_all_works() { state_->show_all_works(); }
void VisualWorkspace::show_results() { state_->show_all_works(); }
void VisualWorkspace::show_title_writer() { state_->show_title_writer(); }
void VisualWorkspace::show_batch_image_tool() { state_->show_other_page(state_->batch_image_tool); }
void VisualWorkspace::show_collector() { state_->show_other_page(state_->collector); }
void VisualWorkspace::show_current_task() { state_->show_current_task(); }
void VisualWorkspace::resume() {
  state_->show_editor();
  state_->host.confirm_resume_generation();
}
void VisualWorkspace::return_from_editor() { state_->return_from_editor(); }
void VisualWorkspace::select_img2img(size_t index) { state_->select_img2img(index); }
void VisualWorkspace::open_img2img_playbook(size_t category_index, size_t playbook_index, const std::string& name) {
  state_->open_img2img_playbook(category_index, playbook_index, name);
}
void VisualWorkspace::layout_img2img_cards(std::optional<int> event_width) {
  state_->layout_img2img_cards(event_width, state_);
}
void VisualWorkspace::layout_playbook_cards(std::optional<int> event_width) {
  state_->layout_playbook_cards(event_width);
}
void VisualWorkspace::paint_playbook_card(size_t position, bool hover) {
  state_->paint_playbook_card(position, hover, state_);
}
const std::string& VisualWorkspace::playbook_canvas() const { return state_->playbook_canvas; }
const std::string& VisualWorkspace::playbook_scroll() const { return state_->playbook_scroll; }
const std::string& VisualWorkspace::playbook_title() const { return state_->playbook_title; }
std::vector<std::string> VisualWorkspace::playbook_cards() const {
  std::vector<std::string> out;
  for (const auto& card : state_->playbook_cards) out.push_back(card.path);
  return out;
}
void VisualWorkspace::paint_img2img_card(size_t index, bool hover) { state_->paint_img2img_card(index, hover, state_); }
const std::string& VisualWorkspace::img2img_canvas() const { return state_->img2img_canvas; }
const std::string& VisualWorkspace::img2img_scroll() const { return state_->img2img_scroll; }
std::vector<std::string> VisualWorkspace::img2img_cards() const {
  std::vector<std::string> out;
  for (const auto& card : state_->img2img_cards) out.push_back(card.path);
  return out;
}
size_t VisualWorkspace::current_img2img_category() const { return state_->current_img2img_category; }
size_t VisualWorkspace::current_playbook_index() const { return state_->current_playbook_index; }
void VisualWorkspace::select(size_t index, const std::string& return_target) { state_->select(index, return_target); }
void VisualWorkspace::nav_action(size_t index) { state_->nav_action(index); }

std::string VisualWorkspace::current_page() const {
  const State& s = *state_;
  std::string shown;
  for (const auto& p : s.pages) {
    if (s.tk.eval({"winfo", "manager", p}).empty()) continue;
    // Before finish() every page is gridded: none counts as the one shown.
    if (!shown.empty()) return "";
    shown = p;
  }
  return shown;
}

std::string VisualWorkspace::route_workspace_mousewheel(const std::string& widget, const workspace::WheelTurn& turn) {
  return state_->route_wheel(widget, turn);
}

bool VisualWorkspace::widget_inside(const std::string& widget, const std::string& ancestor) const {
  return state_->inside(widget, ancestor);
}

void VisualWorkspace::layout_cards() { state_->layout_cards(state_); }
void VisualWorkspace::paint_card(size_t index) { state_->paint_card(index, state_); }

std::string VisualWorkspace::workspace_background() const {
  return state_->host.current_ui_theme() == "light" ? kWorkspaceBgLight : kWorkspaceBg;
}

// Theme: the task page's widgets in the scene, its rounded ones in the layer.
namespace {
void fill_task_theme_scene(const workspace::TaskPage& page, workspace::ThemeScene& scene,
                           workspace::TkThemeLayer& layer) {
  auto path = [&page](std::string_view name) {
    try {
      return page.path(name);
    } catch (const std::out_of_range&) {
      return std::string();
    }
  };
  auto button = [&page, &layer](std::string_view name) {
    try {
      const widgets::RoundedButton& b = page.button(name);
      layer.add(b);
      return b.path();
    } catch (const std::out_of_range&) {
      return std::string();
    }
  };
  auto entry = [&page, &layer](std::string_view name) {
    try {
      const widgets::RoundedEntry& e = page.entry(name);
      layer.add(e);
      return e.path();
    } catch (const std::out_of_range&) {
      return std::string();
    }
  };
  scene.task_params_panel = path("task_params_panel");
  if (!scene.task_params_panel.empty()) layer.add(page.params_panel().panel());
  workspace::TaskThemeScene task;
  task.task_holder = path("task_holder");
  task.task_canvas = path("task_canvas");
  task.task_style_frame = path("task_style_frame");
  task.task_prompt_texts = page.task_prompt_texts();
  layer.add(page.task_prompt_panel());
  task.task_prompt_panel = page.task_prompt_panel().path();
  task.task_prompt_scroll_wrap = path("task_prompt_scroll_wrap");
  task.task_prompt_list = path("task_prompt_list");
  task.task_prompt_header = path("task_prompt_header");
  task.task_prompt_footer = path("task_prompt_footer");
  task.task_prompt_title_label = path("task_prompt_title_label");
  task.task_prompt_limit_label = path("task_prompt_limit_label");
  task.task_prompt_hint_label = path("task_prompt_hint_label");
  for (const auto& row : page.task_prompt_rows()) {
    layer.add(row.card);
    task.task_prompt_rows.emplace_back(row.card.path(), row.number_label);
  }
  task.task_prompt_save_btn = button("task_prompt_save_btn");
  task.task_prompt_add_btn = button("task_prompt_add_btn");
  task.task_prompt_delete_btn = button("task_prompt_delete_btn");
  for (const auto& panel : page.task_folder_panels()) {
    layer.add(panel);
    task.task_folder_panels.push_back(panel.path());
  }
  task.folder_cards = {
      {path("task_input_title_label"), path("task_input_hint_label"), button("task_input_browse_btn"),
       entry("task_input_entry"), ""},
      {path("task_output_title_label"), path("task_output_hint_label"), button("task_output_browse_btn"),
       entry("task_output_entry"), button("task_output_open_btn")},
      {path("custom_name_document_title"), path("custom_name_document_hint"), button("custom_name_document_button"),
       entry("custom_name_document_entry"), ""},
      {path("task_reference_title_label"), path("task_reference_hint_label"), button("task_reference_browse_btn"),
       entry("task_reference_entry"), button("task_reference_open_btn")},
  };
  task.task_back_btn = button("task_back_btn");
  for (const auto& b : page.task_action_buttons()) {
    layer.add(b);
    task.task_action_buttons.push_back(b.path());
  }
  task.task_save_btn = button("task_save_btn");
  task.task_start_btn = button("task_start_btn");
  task.task_style_cards = page.style_cards().cards();  // Task page filling.
  scene.task = std::move(task);
}
}  // namespace

void VisualWorkspace::apply_theme(std::string_view look) {
  // Theme: this workspace's widgets handed to the theme pass.
  State& s = *state_;
  std::weak_ptr<State> weak = state_;
  workspace::TkThemeLayer::Hooks hooks;
  hooks.slogan = [weak](const std::string& label, const std::string& file) {
    auto st = weak.lock();
    if (!st) return;
    const unsigned serial = ++st->theme_slogan_serial;
    auto show = [weak, label, serial](workspace::SharedPhoto photo) {
      auto st = weak.lock();
      if (!st || !photo || serial != st->theme_slogan_serial) return;
      if (st->tk.eval({"winfo", "exists", label}) != "1") return;
      st->sidebar_slogan_photo = photo;
      st->tk.eval({label, "configure", "-image", photo->name()});
    };
    auto found = st->pictures->request(st->host.entrance_catalog()->asset_path(file), {workspace::SLOGAN_BOX, false},
                                       show);
    if (found.status == workspace::PictureCache::Status::ready) show(found.photo);
  };
  hooks.neighbour_theme = [weak](const std::string& page, bool light) {
    auto st = weak.lock();
    const NeighbourPage* p = !st ? nullptr : page == "title_writer" ? &st->title_writer_page : &st->batch_tool_page;
    if (p && p->apply_theme) p->apply_theme(light);
  };
  hooks.paint = [weak](const std::string& painter, size_t index) {
    auto st = weak.lock();
    if (st && painter == "card") st->paint_card(index, weak);
    if (st && painter == "img2img_card") st->paint_img2img_card(index, false, weak);
    // Task page filling.
    if (st && painter == "task_style_card" && st->task_page) st->task_page->style_cards().paint_task_style_card(index);
  };
  hooks.paint_playbook_card = [weak](const std::string&, size_t, size_t position, const std::string&) {
    if (auto st = weak.lock()) st->paint_playbook_card(position, false, weak);
  };
  // Theme: the task page's read-only rows get their look back last.
  if (s.task_page)
    hooks.update_custom_prompt_state = [weak] {
      if (auto st = weak.lock(); st && st->task_page) st->task_page->restore_read_only_prompt_looks();
    };
  workspace::TkThemeLayer layer(s.tk, std::move(hooks));
  workspace::ThemeScene scene;
  if (auto frame = s.host.widget(workspace_names::UPDATE_STATUS_FRAME)) scene.update_status_frame = *frame;
  scene.nav = s.nav;
  scene.nav_open_label = s.nav + ".open";
  scene.nav_separator = s.nav + ".separator";
  scene.sidebar_slogan = s.sidebar_slogan;
  scene.new_task_button = s.new_task_button->path();
  layer.add(*s.new_task_button);
  for (const auto& b : s.nav_buttons) {
    scene.nav_buttons.push_back(b.path());
    layer.add(b);
  }
  scene.home = s.home;
  scene.classic_frames = {s.editor, s.settings, s.results, s.collector};
  scene.workspace_frames = {s.shell,        s.body,     s.home,      s.free_mockup_home, s.img2img_home,
                            s.img2img_category, s.img2img_task, s.all_works, s.all_works_inner};
  scene.works = s.works;
  scene.canvas = s.canvas;
  scene.all_works_canvas = s.all_works_canvas;
  scene.title_writer = static_cast<bool>(s.title_writer_page.apply_theme);
  scene.batch_image_tool = static_cast<bool>(s.batch_tool_page.apply_theme);
  scene.img2img_canvas = s.img2img_canvas;
  scene.img2img_holder = s.img2img_canvas.empty() ? "" : widgets::path_parent(s.img2img_canvas);
  scene.img2img_cards_frame = s.img2img_cards_frame;
  for (const auto& card : s.img2img_cards) scene.img2img_cards.push_back(card.path);
  scene.playbook_canvas = s.playbook_canvas;
  scene.playbook_holder = s.playbook_canvas.empty() ? "" : widgets::path_parent(s.playbook_canvas);
  scene.playbook_frame = s.playbook_frame;
  for (const auto& card : s.playbook_cards) scene.playbook_cards.push_back(card.path);
  scene.current_img2img_category = s.current_img2img_category;
  auto tables = s.host.entrance_catalog()->tables();
  if (s.current_img2img_category < tables->img2img_methods.size())
    scene.playbook_names = workspace::playbook_list(*tables, tables->img2img_methods[s.current_img2img_category].title);
  if (s.category_back_btn) {
    scene.category_back_btn = s.category_back_btn->path();
    layer.add(*s.category_back_btn);
  }
  scene.cards.reserve(s.cards.size());
  for (const auto& card : s.cards) scene.cards.push_back(card.path);
  if (s.task_page) fill_task_theme_scene(*s.task_page, scene, layer);  // Theme.
  const bool light = look == "light";
  workspace::apply_workspace_theme(
      scene, layer,
      workspace::theme_colours(light, s.host.theme_palette_colour("root").value_or(""),
                               s.host.theme_palette_colour("panel").value_or(""), s.tk.ui_font_family()));
}

void VisualWorkspace::editor_size(const std::string& event_widget, int width) {
  state_->editor_size(event_widget, width);
}
void VisualWorkspace::settings_size(int width) { state_->settings_size(width); }
void VisualWorkspace::scroll_region() { state_->scroll_region(); }
void VisualWorkspace::update_all_works_scroll() { state_->update_all_works_scroll(); }
void VisualWorkspace::destroy(const std::string& widget) { state_->destroy(widget); }

// Task page.
workspace::TaskPage& VisualWorkspace::task_page() { return *state_->task_page; }

// Galleries.
void VisualWorkspace::render_gallery() { state_->render_gallery(); }
void VisualWorkspace::render_all_works() { state_->render_all_works(); }
void VisualWorkspace::load_more_works() { state_->load_more_works(); }
std::vector<std::string> VisualWorkspace::all_output_paths() {
  const workspace::OutputPaths paths = state_->all_output_paths();
  return paths ? *paths : std::vector<std::string>();
}
size_t VisualWorkspace::home_photo_cache_size() const {
  return state_->home_grid ? state_->home_grid->cache_size() : 0;
}
size_t VisualWorkspace::all_works_photo_cache_size() const {
  return state_->all_works_grid ? state_->all_works_grid->cache_size() : 0;
}
size_t VisualWorkspace::gallery_thumbnails_pending() const {
  return (state_->home_grid ? state_->home_grid->pending() : 0) +
         (state_->all_works_grid ? state_->all_works_grid->pending() : 0);
}
std::string VisualWorkspace::home_thumbnail(size_t index) const {
  return state_->home_grid ? state_->home_grid->label(index) : std::string();
}
std::string VisualWorkspace::all_works_thumbnail(size_t index) const {
  return state_->all_works_grid ? state_->all_works_grid->label(index) : std::string();
}

}  // namespace kestrune
