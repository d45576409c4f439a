#pragma once
// The state behind VisualWorkspace: what its pages share (the host, the
// shell, the page stack, the sidebar, the navigation state, the timers, the
// task page and the output folder's index) and one part per page. Private to
// the workspace library.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "widgets/rounded_button.h"
#include "workspace/entrances/entrance_page.h"
#include "workspace/entrances/free_mockup_holder.h"
#include "workspace/entrances/playbook_page.h"
#include "workspace/galleries/all_works_page.h"
#include "workspace/galleries/gallery_grid.h"
#include "workspace/galleries/output_index_cache.h"
#include "workspace/shell/home_page.h"
#include "workspace/shell/other_pages.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/task_page/task_folder_roles.h"
#include "workspace/task_page/task_page.h"
#include "workspace/workspace_pictures.h"

namespace kestrune {

struct VisualWorkspace::State {
  explicit State(WorkspaceApp& app);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  WorkspaceApp& host;
  ui::Tk& tk;
  // The shell, the sidebar, the body and the pages stacked in it.
  std::string shell, nav, body, home, editor, collector, all_works, img2img_home, img2img_category, img2img_task,
      free_mockup_home, title_writer, batch_image_tool;
  std::vector<std::string> pages;  // stacked in this order, the last one on top
  // The title writer, the batch image tool, the editor and the collector.
  workspace::OtherPages others;
  std::optional<widgets::RoundedButton> new_task_button;
  std::vector<widgets::RoundedButton> nav_buttons;
  std::string sidebar_slogan;
  workspace::SharedPhoto sidebar_slogan_photo;
  std::unique_ptr<workspace::PictureCache> pictures;

  // The card pages, each ended before the picture cache that fed it.
  workspace::HomePage home_page;
  workspace::EntrancePage entrance;
  workspace::PlaybookPage playbook;

  // Navigation state.
  size_t current_img2img_category = 0;
  size_t current_playbook_index = 0;
  std::string editor_return_target = "home";
  std::string last_task_view = "editor";
  std::string current_playbook_name;
  Jobs jobs;
  workspace::FreeMockupHolder free_mockup;
  // Task page: built once when first needed, ended before the rest of the
  // state.
  std::unique_ptr<workspace::TaskPage> task_page;
  // Folders kept per purpose while the fields serve another.
  workspace::FolderCarry folder_carry;

  std::weak_ptr<State> self;
  // Theme: slogan requests so far; a late picture of an older look is dropped.
  unsigned theme_slogan_serial = 0;
  // Galleries: the output folder's index, which the home strip and the
  // all-works page both show.
  std::unique_ptr<workspace::OutputIndexCache> output_index;
  workspace::AllWorksPage all_works_page;

  // ---- helpers ----
  ui::Timers& timers() { return host.timers(); }
  bool light() { return host.current_ui_theme() == "light"; }

  // A Tcl command whose handler runs while the workspace exists and does
  // nothing once it is gone; the same for a handler with no result.
  std::string workspace_command_of(const std::string& stem,
                                   std::function<std::string(State&, const std::vector<std::string>&)> fn,
                                   const std::weak_ptr<State>& self);
  std::string command(const std::string& stem, std::function<void(State&, const std::vector<std::string>&)> fn);

  // ---- navigation ----
  // The sidebar: "新建任务", then the entries in display order.
  void build_sidebar(const std::weak_ptr<State>& weak);
  void header(workspace::HeaderStep step);
  // Whether a page of the stack has been built: some are built only when
  // first needed.
  bool built(const std::string& page);
  void hide_pages_except(const std::string& page);
  void show_page(const std::string& page);
  // A page of the later page builders: shown, the header leaves 首页.
  void show_other_page(const std::string& page);
  void show_img2img_page(const std::string& page);
  void select_nav(size_t index);
  void cancel(ui::TimerId& job);
  // The task page, built and given the current look the first time it is
  // needed.
  workspace::TaskPage& task();
  void build_img2img_task();
  void theme_task_page();
  // The entrance page and the playbook page, each built the first time it is
  // needed: neither shows at start-up. A page built then gets the look the
  // theme pass gave the rest of the workspace.
  void ensure_img2img_home();
  void ensure_img2img_category();
  // "我的作品" likewise.
  void ensure_all_works();
  // The workspace's whole theme pass in the look given, and that pass in the
  // current look for a page built late.
  void apply_look(bool light_look);
  void apply_look_to_late_page();
  void populate_img2img_task();
  // The folder fields pass to the roles given (the editor: the main
  // window's own photo and output roles).
  void enter_folder_roles(const workspace::FolderRoles& roles);
  void enter_main_folder_roles();
  workspace::FolderTexts folder_texts();
  void sync_task_preview_job();
  void select_img2img(size_t index);
  void open_img2img_playbook(size_t category_index, size_t playbook_index, const std::string& name);
  void show_img2img_task();
  void show_current_task();
  void return_from_editor();
  void nav_action(size_t index);
  void select(size_t index, const std::string& return_target);
  void destroy(const std::string& widget);

  // ---- wheel ----
  bool inside(const std::string& widget, const std::string& ancestor);
  bool counts(const std::string& page, const std::string& widget);
  std::string scroll_task_canvas(const workspace::WheelTurn& turn);
  std::string route_wheel(const std::string& widget, const workspace::WheelTurn& turn);

  // ---- refresh and galleries ----
  workspace::OutputIndexCache& output_index_cache();
  workspace::OutputPaths all_output_paths();
  void output_index_taken_in();
  workspace::GalleryGridHooks gallery_hooks();
  void arm_refresh(std::chrono::milliseconds delay, const std::weak_ptr<State>& self);
  bool mapped(const std::string& widget);
  void refresh();
};

}  // namespace kestrune
