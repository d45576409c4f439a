/*
 * Builds the sidebar and carries out the workspace's navigation: which page is gridded, what the
 * header flags say and where the wheel goes. A sidebar click enters nav_action, which marks the
 * entry, runs its action and then sets the header; home cards enter through select, which follows
 * the route computed from the catalogue. Page switches meet in show_page, which removes the other
 * pages before gridding the wanted one. The entrance index, playbook index, playbook name, last
 * task view and editor return target live in the shared State and must be set before the step that
 * reads them. Callbacks hold that State weakly, so a late click or picture does nothing once it is
 * gone.
 */
#include "workspace/shell/workspace_state.h"

#include <array>
#include <functional>
#include <variant>
#include <vector>

#include "catalog/entry_catalog.h"
#include "core/error.h"
#include "ui/dialogs.h"
#include "ui/tk.h"
#include "ui/variables.h"
#include "widgets/rounded_button.h"
#include "widgets/widget_support.h"
#include "workspace/entrances/entrance_rules.h"
#include "workspace/task_page/task_mode_rules.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {

namespace {

using workspace::HeaderStep;

// Sidebar colour: light, dark.
constexpr const char* kSidebarBgLight = "#e3e3e3";
constexpr const char* kSidebarBg = "#242424";
// Holds as a fixed width because geometry propagation is switched off for the sidebar frame; the
// buttons packed into it cannot widen it.
constexpr int kSidebarWidth = 178;

// The sidebar entries in display order; the action's index is its place in
// this table.
enum class NavAction { home, title_writer, free_mockup, batch_tool, collector, results, current_task, run_log };
struct NavEntry {
  const char* icon;
  const char* caption;
  NavAction action;
};
// The position in this table is also the index into nav_buttons and the argument of nav_action, so
// reordering rows moves button, mark and action together, but not kCurrentTaskEntry below.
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
// Must stay the position of the current_task row in kNavEntries: counting from 0, home is 0 and
// results is 5, so current_task is 6. nav_action picks its header step by it.
constexpr size_t kCurrentTaskEntry = 6;

// Runs the action alone; the sidebar mark and the closing header step belong to nav_action. The
// collector and log entries go to the host instead of a page switch here.
void run_nav(VisualWorkspace::State& st, NavAction action) {
  switch (action) {
    case NavAction::home: st.home_page.show_home(); break;
    case NavAction::title_writer: st.others.show_title_writer(); break;
    case NavAction::free_mockup: st.free_mockup.show_free_mockup_home(st.self); break;
    case NavAction::batch_tool: st.others.show_batch_image_tool(); break;
    case NavAction::collector: st.host.open_page_image_collector(); break;
    case NavAction::results: st.all_works_page.show_all_works(); break;
    case NavAction::current_task: st.show_current_task(); break;
    case NavAction::run_log: st.host.open_run_log_file(); break;
  }
}

}  // namespace

void VisualWorkspace::State::build_sidebar(const std::weak_ptr<State>& weak) {
  const std::string family = tk.ui_font_family();
  // The sidebar.
  nav = shell + ".nav";
  tk.eval({"frame", nav, "-background", kSidebarBg, "-width", kSidebarWidth, "-bd", 0, "-highlightthickness", 0});
  tk.eval({"grid", nav, "-row", 0, "-column", 0, "-sticky", "ns"});
  // Without this the frame would shrink or grow to fit its packed children and the configured
  // width would have no effect.
  tk.eval({"grid", "propagate", nav, 0});
  const ui::Obj nav_font = ui::Obj::list({family, 10, "bold"});
  // This button calls show_home directly and bypasses nav_action, so neither select_nav nor a nav
  // header step runs from here.
  new_task_button.emplace(
      tk, nav, "新建任务",
      [weak] {
        if (auto st = weak.lock()) st->home_page.show_home();
      },
      widgets::RoundedButton::Options{.width = 108, .height = 34, .bg = "#1473e6", .active = "#0d66d0",
                                      .font = nav_font.str(), .radius = 10});
  tk.eval({"pack", new_task_button->path(), "-anchor", "center", "-pady", ui::Obj::list({28, 12})});
  const std::string open_label = nav + ".open";
  tk.eval({"label", open_label, "-text", "打开", "-background", kSidebarBg, "-foreground", "#d7d7d7", "-font",
           ui::Obj::list({family, 9}), "-anchor", "center"});
  tk.eval({"pack", open_label, "-fill", "x", "-padx", 18, "-pady", ui::Obj::list({0, 14})});
  const std::string separator = nav + ".separator";
  tk.eval({"frame", separator, "-background", "#3a3a3a", "-height", 1});
  tk.eval({"pack", separator, "-fill", "x", "-padx", 15, "-pady", ui::Obj::list({0, 12})});
  // The callback captures i by value, so each button keeps its own table position after the loop
  // ends. Entry 0, home, starts with the lighter background of a marked entry.
  for (size_t i = 0; i < kNavEntries.size(); ++i) {
    const NavEntry& entry = kNavEntries[i];
    widgets::RoundedButton button(
        tk, nav, std::string(entry.icon) + "   " + entry.caption,
        [weak, i] {
          if (auto st = weak.lock()) st->nav_action(i);
        },
        widgets::RoundedButton::Options{.width = 148, .height = 36, .bg = i == 0 ? "#3b3b3b" : "#242424",
                                        .active = "#414141", .font = nav_font.str(), .radius = 7,
                                        .align = "center"});
    tk.eval({"pack", button.path(), "-fill", "x", "-padx", 15, "-pady", 2});
    // The path is used for packing before the move, since the local button is not to be read
    // afterwards. The callback refers to the State and not to the button, so moving it is
    // harmless.
    nav_buttons.push_back(std::move(button));
  }
  // The slogan arrives from a worker; without its file the sidebar has none.
  pictures->request(host.entrance_catalog()->asset_path("sidebar_slogan.png"), {workspace::SLOGAN_BOX, false},
                    [weak](workspace::SharedPhoto photo) {
                      auto st = weak.lock();
                      // Leaves the sidebar as it is when the workspace has gone, the picture did
                      // not load, or a slogan label was already made; a second label under the
                      // same path would be a Tk error.
                      if (!st || !photo || !st->sidebar_slogan.empty()) return;
                      // The label knows its image by name alone, so the State keeps a share of the
                      // photo for as long as the label may show it.
                      st->sidebar_slogan_photo = photo;
                      st->sidebar_slogan = st->nav + ".slogan";
                      st->tk.eval({"label", st->sidebar_slogan, "-image", photo->name(), "-background", kSidebarBg,
                                   "-bd", 0});
                      st->tk.eval({"pack", st->sidebar_slogan, "-side", "bottom", "-pady", ui::Obj::list({8, 24})});
                    });
}

// ---- navigation ----
void VisualWorkspace::State::header(HeaderStep step) {
  // Both flags are computed from the current pair before either is written, so the second write
  // does not depend on the first.
  const workspace::HeaderFlags flags = workspace::next_header_flags(host.header_flags(), step);
  host.set_header_home_active(flags.home_active);
  host.set_header_other_active(flags.other_active);
}

bool VisualWorkspace::State::built(const std::string& page) {
  // An empty path stands for a page without a widget and answers false without asking Tk.
  return !page.empty() && tk.eval({"winfo", "exists", page}) == "1";
}

void VisualWorkspace::State::hide_pages_except(const std::string& page) {
  // "grid remove", unlike "grid forget", keeps a page's row, column and sticky options, which
  // show_page relies on to bring it back.
  for (const auto& p : pages)
    if (p != page && built(p)) tk.eval({"grid", "remove", p});
}

void VisualWorkspace::State::show_page(const std::string& page) {
  hide_pages_except(page);
  // No options are given: Tk reuses those remembered from the earlier removal. For a page that is
  // already gridded this changes nothing.
  tk.eval({"grid", page});
  // A canvas maps the window of its window item even while the canvas
  // itself is not shown, and with it the whole settings column, which Tk
  // would then lay out and draw unseen: the item is shown with its page.
  tk.eval({others.canvas, "itemconfigure", others.settings_window, "-state", page == editor ? "normal" : "hidden"});
}

// A page of the later page builders: shown, the header leaves 首页.
void VisualWorkspace::State::show_other_page(const std::string& page) {
  show_page(page);
  header(HeaderStep::other_page_shown);
  host.draw_mode_switch();
}

void VisualWorkspace::State::show_img2img_page(const std::string& page) {
  // Same steps as show_other_page, with the work mode variable set before the mode switch is
  // redrawn so that the redraw comes after the new value.
  show_page(page);
  header(HeaderStep::other_page_shown);
  host.variables().set(workspace_names::WORK_MODE_VAR, "图生图");
  host.draw_mode_switch();
}

void VisualWorkspace::State::select_nav(size_t index) {
  // Marks one entry and clears the rest in the same pass; an index past the last button clears
  // them all.
  for (size_t i = 0; i < nav_buttons.size(); ++i) nav_buttons[i].set_selected(i == index);
}

void VisualWorkspace::State::cancel(ui::TimerId& job) {
  // Zero means no timer is pending. Resetting the id makes a repeated call harmless and keeps a
  // stale id from being cancelled later.
  if (job) timers().cancel(job);
  job = 0;
}

// ---- the task page ----
workspace::TaskPage& VisualWorkspace::State::task() {
  // The page is built on first use and themed at once, because a look applied before it existed
  // could not have reached it. Later calls return the same page.
  if (!task_page) {
    build_img2img_task();
    theme_task_page();
  }
  return *task_page;
}

void VisualWorkspace::State::build_img2img_task() {
  // The State owns the task page, so the hooks hold the State weakly; a strong pointer would form
  // a cycle and neither would be freed.
  task_page = std::make_unique<workspace::TaskPage>(
      host, img2img_task,
      workspace::TaskPageHooks{[weak = self] {
                                 if (auto st = weak.lock()) st->playbook.show_img2img_category(weak);
                               },
                               [weak = self] {
                                 // Read at call time, so the page sees the present selection
                                 // rather than the one at building. If the State has gone, the
                                 // default selection is returned.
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

// Task page filling: the entrance read before the reload and found again
// by its id after it (the first entrance when it left), then the page
// filled from the plan. Catches nothing: an error ends the filling where
// it happens and the caller's page switch does not run.
void VisualWorkspace::State::populate_img2img_task() {
  auto catalog = host.entrance_catalog();
  std::string id;
  {
    const auto before = catalog->tables();
    // The index is checked against the tables as they stand before the reload: with 3 entrances, 0
    // to 2 pass and 3 throws, before the reload or any change to the page.
    if (current_img2img_category >= before->img2img_methods.size())
      throw Error("当前入口已不在入口列表中，请返回上级目录重新进入。");
    // The id is copied because a position may not survive the reload.
    id = before->img2img_methods[current_img2img_category].id;
  }
  catalog->reload_entry_catalog_if_changed();
  const auto tables = catalog->tables();
  const workspace::TaskFillPlan plan =
      workspace::task_fill_plan(*tables, id, static_cast<long long>(current_playbook_index), current_playbook_name,
                                host.variables().get(workspace::BUILTIN_PROMPT_KIND_VAR));
  // The position can change with the reload: an entrance opened at index 2 and now listed first is
  // stored as 0, so later reads of the selection match the new tables.
  current_img2img_category = plan.category_index;
  // Before the filling, which draws the preview and reads the folders.
  enter_folder_roles(plan.folder_roles);
  task().populate_img2img_task(plan);
}

workspace::FolderTexts VisualWorkspace::State::folder_texts() {
  ui::VariableStore& vars = host.variables();
  // A variable that does not exist yet reads as empty text, so the folders can be asked for before
  // the task page has been built.
  const auto text = [&vars](std::string_view name) { return vars.exists(name) ? vars.get(name) : std::string(); };
  return {text(workspace_names::INPUT_DIR_VAR), text(workspace_names::OUTPUT_DIR_VAR),
          text(workspace::TASK_REFERENCE_DIR_VAR)};
}

void VisualWorkspace::State::enter_folder_roles(const workspace::FolderRoles& roles) {
  const workspace::FolderTexts before = folder_texts();
  // The carry receives the texts now on screen together with the new roles, and answers with the
  // texts to show under those roles.
  const workspace::FolderTexts after = folder_carry.enter(roles, before);
  ui::VariableStore& vars = host.variables();
  // Unchanged texts are not written back, since setting a variable would run its write traces even
  // for an equal value.
  if (after.input != before.input) vars.set(workspace_names::INPUT_DIR_VAR, after.input);
  if (after.output != before.output) vars.set(workspace_names::OUTPUT_DIR_VAR, after.output);
  if (after.reference != before.reference) vars.set(workspace::TASK_REFERENCE_DIR_VAR, after.reference);
}

void VisualWorkspace::State::enter_main_folder_roles() {
  workspace::FolderRoles roles = workspace::main_folder_roles();
  // The editor shows no task reference field: it keeps what it serves.
  roles.reference = folder_carry.roles().reference;
  enter_folder_roles(roles);
}

// Task launch and preview: the task page keeps its own debounced render.
void VisualWorkspace::State::sync_task_preview_job() {
  // Copies the page's own timer id into the shared jobs, 0 while there is no page. The copy goes
  // stale as the page re-arms, so it is refreshed before use, as destroy does.
  jobs.task_preview_render_job = task_page ? task_page->task_preview_render_job() : 0;
}

void VisualWorkspace::State::select_img2img(size_t index) {
  // The page is filled before it is shown; if filling throws, the page on screen stays.
  playbook.populate_img2img_category(index, self);
  playbook.show_img2img_category(self);
}

void VisualWorkspace::State::open_img2img_playbook(size_t category_index, size_t playbook_index,
                                                   const std::string& name) {
  // These three are stored first because populate_img2img_task takes its selection from them and
  // not from arguments.
  current_img2img_category = category_index;
  current_playbook_index = playbook_index;
  current_playbook_name = name;
  populate_img2img_task();
  show_img2img_task();
}

void VisualWorkspace::State::show_img2img_task() {
  last_task_view = "img2img_task";
  // Taken before the page switch so that the form exists when its page is gridded; the scroll to
  // the top follows once it is shown.
  workspace::TaskPage& page = task();
  show_img2img_page(img2img_task);
  page.move_to_top();  // Task page.
}

// ---- page switches ----
void VisualWorkspace::State::show_current_task() {
  header(HeaderStep::current_task_shown);
  // Both conditions are needed: the last view must be the task page and a playbook must have been
  // opened. With an empty playbook name the editor is shown even if the last view was
  // "img2img_task".
  if (last_task_view == "img2img_task" && !current_playbook_name.empty()) {
    show_img2img_task();
  } else {
    others.show_editor();
  }
  host.draw_mode_switch();
}

void VisualWorkspace::State::return_from_editor() {
  if (editor_return_target == "img2img_category") {
    playbook.show_img2img_category(self);
  } else if (editor_return_target == "img2img") {
    entrance.show_img2img_home(self);
  } else {
    // Home is the fallback for "home" and for a target not recognised above.
    home_page.show_home();
  }
}

void VisualWorkspace::State::nav_action(size_t index) {
  // With 8 entries, 0 to 7 are accepted; 8 or more returns before the mark, the page or the header
  // changes.
  if (index >= kNavEntries.size()) return;
  select_nav(index);
  run_nav(*this, kNavEntries[index].action);
  // Comes after the action because page switches set header flags themselves, and this step has to
  // have the last word. The redraw then shows the final flags.
  header(index == kCurrentTaskEntry ? HeaderStep::nav_current_task : HeaderStep::nav_other);
  host.draw_mode_switch();
}

void VisualWorkspace::State::select(size_t index, const std::string& return_target) {
  auto tables = host.entrance_catalog()->tables();
  // Whether a generation is running is read once here and decides between opening the editor and
  // refusing. The branches below test the route's alternatives; one that matches none changes
  // nothing.
  const workspace::CardRoute route = workspace::card_route(*tables, index, host.generation_worker_alive());
  if (auto* mode = std::get_if<workspace::route::WorkMode>(&route)) {
    host.select_work_mode(mode->click_x);
  } else if (std::holds_alternative<workspace::route::Collector>(route)) {
    host.open_page_image_collector();
  } else if (auto* playbooks = std::get_if<workspace::route::Playbooks>(&route)) {
    playbook.populate_img2img_category(playbooks->entrance, self);
    playbook.show_img2img_category(self);
  } else if (std::holds_alternative<workspace::route::EditorRefused>(route)) {
    // The editor is shown as it stands: the return target, title and prompt settings of the
    // running task are not touched.
    others.show_editor();
    host.dialogs().info("任务运行中", "当前任务仍在运行，请先停止当前任务再选择其他做法。");
  } else if (auto* to_editor = std::get_if<workspace::route::Editor>(&route)) {
    // The return target is recorded on this route alone, for return_from_editor. Title and prompt
    // variables are then set before update_prompt_source_ui, and the editor is shown last, already
    // filled.
    editor_return_target = return_target;
    last_task_view = "editor";
    host.select_work_mode(workspace::mode_switch_click(0));
    tk.eval({others.method_label, "configure", "-text", to_editor->title});
    host.variables().set(workspace_names::PROMPT_SOURCE_MODE_VAR, to_editor->prompt_source);
    // A card without a built-in mode leaves the variable at its previous value.
    if (to_editor->builtin_mode)
      host.variables().set(workspace_names::BUILTIN_GENERATION_MODE_VAR, *to_editor->builtin_mode);
    host.update_prompt_source_ui();
    others.show_editor();
  }
}

// ---- wheel ----
bool VisualWorkspace::State::inside(const std::string& widget, const std::string& ancestor) {
  // Supplies the tree rule with two Tk lookups: a widget's parent, and whether it is itself a
  // toplevel, which is so when "winfo toplevel" returns its own path.
  const workspace::WidgetTree tree{
      [this](const std::string& w) { return tk.eval({"winfo", "parent", w}); },
      [this](const std::string& w) { return tk.eval({"winfo", "toplevel", w}) == w; },
  };
  return workspace::widget_inside(widget, ancestor, tree);
}

bool VisualWorkspace::State::counts(const std::string& page, const std::string& widget) {
  // The order matters: "winfo ismapped" raises an error for a missing window, so existence is
  // tested first. The mapped test keeps hidden pages from taking the wheel.
  return built(page) && tk.eval({"winfo", "ismapped", page}) == "1" && inside(widget, page);
}

std::string VisualWorkspace::State::scroll_task_canvas(const workspace::WheelTurn& turn) {
  // Without a task page there is nothing to scroll, yet the event is still reported as taken.
  return task_page ? task_page->scroll_task_canvas(turn) : "break";
}

std::string VisualWorkspace::State::route_wheel(const std::string& widget, const workspace::WheelTurn& turn) {
  // The widget may have been destroyed since the event was queued, and later queries such as
  // "winfo class" would fail on it.
  if (widget.empty() || tk.eval({"winfo", "exists", widget}) != "1") return "";
  if (counts(free_mockup_home, widget)) {
    if (free_mockup.free_mockup_canvas.empty()) return "";
    tk.eval({free_mockup.free_mockup_canvas, "yview", "scroll", workspace::wheel_units(turn), "units"});
    return "break";
  }
  if (counts(img2img_task, widget)) {
    if (tk.eval({"winfo", "class", widget}) == "Text") {
      // A text widget's yview gives the visible span as two fractions: "0.0 0.4" means the first
      // 40 percent shows. When the rule lets the text keep the wheel, "" leaves the turn to the
      // widget's own binding; otherwise the page scrolls.
      const auto view = widgets::split_words(tk.eval({widget, "yview"}));
      if (view.size() == 2 &&
          workspace::text_keeps_wheel(std::stod(view[0]), std::stod(view[1]), workspace::wheel_down(turn)))
        return "";
    }
    return scroll_task_canvas(turn);
  }
  if (counts(img2img_category, widget)) return playbook.scroll_playbook_canvas(turn);
  if (counts(all_works, widget)) {
    tk.eval({all_works_page.all_works_canvas, "yview", "scroll", workspace::wheel_units(turn), "units"});
    return "break";
  }
  return "";
}

// ---- clean-up ----
void VisualWorkspace::State::destroy(const std::string& widget) {
  // A binding on the main window also receives the <Destroy> events of its descendants, so closing
  // one child must not stop the timers.
  if (widget != ".") return;
  // Task launch and preview: the task page's pending render goes with the rest.
  sync_task_preview_job();
  for (ui::TimerId job : {jobs.refresh_job, jobs.render_job, jobs.task_preview_render_job,
                          jobs.all_works_render_job, jobs.task_params_layout_job})
    if (job) timers().cancel(job);
  // Galleries.
  if (output_index) output_index->cancel();
}

}  // namespace kestrune
