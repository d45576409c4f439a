#pragma once
// The main window: the application's Tk root window with its settings, the
// provider tables, the queues by which every thread reaches it, the run logs,
// the run state, the prompt buffers of the work modes and its timers. There is
// one per process; start-up builds it and runs its main loop.
//
// The window builds its own layout and loads the settings into it; a test may
// hand in either step (Hooks), and everything that asks the user
// (Options::dialogs), so that the window's own rules run the same under a
// test.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/run_host.h"
#include "catalog/entry_catalog.h"
#include "core/json_text.h"
#include "mainwindow/chrome/window_geometry.h"
#include "mainwindow/layout/look.h"
#include "mainwindow/run/run_log.h"
#include "ui/mailbox.h"
#include "mainwindow/window_queues.h"
#include "ui/dialogs.h"
#include "ui/native_window.h"
#include "ui/photo.h"
#include "ui/timers.h"
#include "ui/tk.h"
#include "ui/variables.h"
#include "widgets/button_surfaces.h"
#include "widgets/rounded_button.h"
#include "widgets/rounded_panel.h"
#include "widgets/support_hover.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/workspace_app.h"
#include "workspace/workspace_neighbours.h"

namespace kestrune {

class RunControl;
class WindowSettings;
class WindowPages;
class ResultsPreviews;
class WindowChrome;
class ChildWindows;
class WorkModes;
struct MainRunLink;
namespace titles {
class TitleWriterPage;
}

class ProductImageApp : public WorkspaceApp {
  // First, so that it ends last: everything below may still talk to Tk.
  class Pane;
  void set_update_progress(long long percent, std::string_view message);
  std::unique_ptr<ui::Tk> tk_;
  std::filesystem::path runtime_dir_;
  std::unique_ptr<ui::TkVariableStore> variables_;
  std::shared_ptr<ui::Dialogs> dialogs_;
  std::function<void(const std::filesystem::path&)> open_file_;
  bool desktop_opener_;  // open_file_ is the desktop's own opener
  std::map<std::string, std::string, std::less<>> widgets_;
  std::unique_ptr<Pane> pane_;
  RunLog run_log_;
  WindowQueues queues_;
  // The window's parts, each owning its state: made before the constructor's
  // body runs, so every callback finds them, and gone only after the window's
  // own members below.
  std::unique_ptr<WindowChrome> chrome_;
  std::unique_ptr<WindowSettings> settings_;
  std::unique_ptr<RunControl> run_control_;
  std::unique_ptr<WindowPages> pages_;
  std::unique_ptr<ResultsPreviews> results_previews_;
  std::unique_ptr<ChildWindows> child_windows_;
  std::unique_ptr<WorkModes> work_modes_;

 public:
  struct Hooks {
    // Runs right after the window object exists, before the settings load
    // (the UI-stall watchdog starts here).
    std::function<void(ui::Tk&)> window_created;
    // Replaces the window's own layout (build_ui): builds the content once
    // the state, queues and prompt buffers exist: widgets (set_widget), Tk
    // variables (variables()), the workspace.
    std::function<void(ProductImageApp&)> build_ui;
    // Replaces the window's own load_settings_to_ui, which copies the
    // settings into the controls after the colour mode is painted.
    std::function<void(ProductImageApp&)> load_settings_to_ui;
  };

  struct Options {
    // Where settings.json, app_icon.ico and the "日志" folder are; empty means
    // the folder of the running executable.
    std::filesystem::path runtime_dir;
    // Everything the window asks or tells the user; Tk's dialogs when unset.
    std::shared_ptr<ui::Dialogs> dialogs;
    // Opens a file with its default application; the desktop's when unset.
    std::function<void(const std::filesystem::path&)> open_file;
  };

  explicit ProductImageApp(Hooks hooks = {}, Options options = {});
  ~ProductImageApp();
  ProductImageApp(const ProductImageApp&) = delete;
  ProductImageApp& operator=(const ProductImageApp&) = delete;

  ui::Tk& tk() override { return *tk_; }
  ui::TkVariableStore& variables() override { return *variables_; }
  ui::Dialogs& dialogs() { return *dialogs_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }

  // The parts (see each one's header).
  WindowChrome& chrome() { return *chrome_; }
  WindowSettings& window_settings() { return *settings_; }
  RunControl& run_control() { return *run_control_; }
  WindowPages& pages() { return *pages_; }
  ResultsPreviews& results_previews() { return *results_previews_; }
  ChildWindows& child_windows() { return *child_windows_; }
  WorkModes& work_modes() { return *work_modes_; }

  // Runs the event loop until the window is closed.
  void mainloop();

  // ---- widgets the layout hands over, by attribute name ----
  void set_widget(std::string_view name, std::string path);
  // A Tcl command that runs `fn` with the words it is called with; a failure
  // goes to report_callback_exception.
  std::string handler(std::string_view stem, std::function<void(const std::vector<std::string>&)> fn);
  // The widget's path while it is registered and exists. Once the window is
  // made, asking for a widget it does not have builds the editor page first
  // when that page is not built yet.
  std::optional<std::string> widget(std::string_view name) override;
  // The same, but never builds the editor page: for passes that only restyle
  // what exists, which the page's own build repeats.
  std::optional<std::string> built_widget(std::string_view name);
  // The editor page (the settings column, results pane and run bar) is built
  // when it is first shown or one of its widgets is asked for; the window's
  // own layout starts without it.
  bool editor_page_built() const;
  void ensure_editor_page();
  void ensure_editor_content() override { ensure_editor_page(); }

  // ---- layout (Tk thread, once, from the constructor) ----
  // Every control of the window in one fixed sequence: the root grid, the
  // model family variable, the workspace, the header, the materials panel,
  // the image parameters with the run variables, the prompt tools and run
  // log, the video page, the results pane, the run bar and the (unplaced)
  // update bar; then the mode switch is drawn, the work mode applied and the
  // workspace finished.
  void build_ui();

  // ---- handlers the layout binds, each in the file of its subsystem ----
  // Work modes (the work modes part's seams).
  void draw_mode_switch() override;
  void set_header_home_active(bool active) override;
  void select_work_mode(int x) override;
  void update_text_prompt_summary() override;
  // Settings model (settings_model.cpp).
  void load_settings_to_ui();
  void on_image_model_family_change();
  // Dependent controls (dependent_controls.cpp).
  void set_widget_state(const std::optional<std::string>& widget, std::string_view state);
  void update_linked_image_size();
  void configure_gif_output();
  void update_image_background_controls();
  void update_prompt_source_ui();
  void update_prompt_summary();
  void update_video_controls();
  // A (caption label, spin box) pair of the GIF output options.
  struct GifControl {
    std::string label;
    std::string spin;
  };
  // The frame count and frame duration controls in `parent`, unplaced, on
  // `format_var` and the format box (which may be empty); they follow the
  // format and the model family until `parent` is destroyed.
  std::vector<GifControl> build_gif_parameter_controls(const std::string& parent, std::string_view format_var,
                                                      const std::optional<std::string>& format_box);
  // Folder choosers (folder_choosers.cpp).
  void choose_input_dir();
  void choose_output_dir();
  void open_output_dir();
  void choose_reference_dir();
  // Run controls (run_controls.cpp).
  void preview_groups();
  void open_group_preview();
  void edit_prompt_dialog();
  void confirm_resume_generation();
  void toggle_pause_generation();
  void continue_pending_results();
  // Start and stop (generation_start.cpp).
  void start_generation(bool resume = false);
  // Start's own flow, without the task page's note of a start that began no run.
  void start_generation_flow(bool resume);
  void stop_generation();
  // Closing (window_close.cpp): the window manager's close request. Idle, the
  // window closes at once; during a run only when the user agrees, once the
  // run has saved or recorded every request it already sent (a small window
  // says so and offers "立即退出", which asks twice, naming the results it
  // would lose, while any paid reply is still on its way).
  void request_close();
  // Destroys the window now, whatever still runs.
  void close_now();
  // Video run (main_video.cpp): one of the run's own status lines in the
  // video log pane, in public status wording with the time.
  void append_video_log(std::string_view own_line);
  // Web page image collector (layout/page_collector.cpp).
  void open_page_image_collector() override;

  // ---- any thread ----
  // One deferred call of `fn` with `args` (copied now) on the Tk thread, in the
  // order of queuing. Never waits, never touches a widget.
  template <class Fn, class... Args>
  void queue_ui(Fn fn, Args... args) {
    queues_.queue_ui(std::move(fn), std::move(args)...);
  }
  // A line for the log pane, in public wording with the time; never blocks.
  void log(std::string_view msg) { queues_.log(msg); }
  void log_status(std::string_view own_line) { queues_.log_status(own_line); }
  WindowQueues& queues() { return queues_; }

  // Run logs (any thread): a new one of `mode`, one more line, the current one.
  std::filesystem::path new_run_log_file(std::string_view mode) { return run_log_.new_file(mode); }
  void write_run_log(const std::filesystem::path& path, std::string_view msg) { run_log_.write(path, msg); }
  void write_run_log_own(const std::filesystem::path& path, std::string_view line) { run_log_.write_own(path, line); }
  void write_run_log_as_is(const std::filesystem::path& path, std::string_view line) { run_log_.write_as_is(path, line); }
  std::optional<std::filesystem::path> current_run_log_file() const { return run_log_.current(); }

  // ---- Tk thread ----
  // The run-log button: the current or newest run log (a new one when there
  // is none) with its default application; "打开失败" when that fails.
  void open_run_log_file();
  // Opens `target` (a file or folder of the program) with its default
  // application; "打开失败" naming `what` when no program takes it.
  void open_reporting(const std::filesystem::path& target, std::string_view what);

  // Every failure of a callback Tk runs ends here: a run log of mode
  // "界面异常" with the failure's report, and a pane line. A failure while one
  // is being reported is dropped. Never throws.
  void report_callback_exception(std::exception_ptr failure);
  // Whether such a report is under way; a test holds one open to see what
  // fails meanwhile dropped.
  bool callback_report_active() const { return callback_exception_active; }
  void set_callback_report_active(bool active) { callback_exception_active = active; }

  // The workspace's prompt text of a style (`value`) filled from the built-in
  // prompt controls, and the first built-in prompt of those controls.
  std::string prepare_builtin_entry_prompt(std::string_view value, std::string_view framework);
  std::string get_builtin_single_prompt(std::string_view framework);

  // The update bar (its widgets come with the layout; without them these do
  // nothing).
  void show_global_update_bar();
  void hide_global_update_bar();
  // Shows the bar with `value` cut to a whole number in 0..100 and `message`.
  void show_update_progress(double value, std::string_view message);
  // The same for a value given as text; throws kestrune::Error when it is no
  // whole number.
  void show_update_progress(std::string_view value, std::string_view message);

  // Look and chrome (the chrome holds the mode; this recolours every part).
  // Normalises the mode into the chrome's ("light" for any case of "light",
  // else "dark") and recolours everything in place: option database, styles,
  // panes, header, results canvas, workspace, open child windows, button
  // surfaces and title bar; with `save`, writes "ui_theme" into the settings
  // (a failed write stays silent). Tk thread only.
  void apply_color_theme(std::string_view mode, bool save = true);
  void install_mousewheel_controls();

  // ---- state, in the order the constructor makes it ----

  // A rounded rectangle as one smoothed polygon item on `canvas`, with the
  // item `options` (fill, outline, ...); the item's id. Smoothing is its own:
  // an option that sets it is refused (kestrune::Error) before anything is
  // drawn.
  static std::string canvas_round_rect(ui::Tk& tk, const std::string& canvas, double x1, double y1, double x2,
                                       double y2, double radius, const ui::Words& options = {});
  // Card pages: the workspace's rounded shapes are this window's own.
  std::string canvas_round_rect(const std::string& canvas, double x1, double y1, double x2, double y2, double radius,
                                const std::string& fill, const std::string& outline) override;

  // Settings model: collects, writes settings.json and reports "已保存" or
  // "保存失败" (the settings part's); never throws.
  void save_current_settings() override;

  // Dependent controls, folder choosers, group previews and the prompt editor.
  // The GIF gate over a format variable and a background variable (empty
  // names: format_var and image_background_var).
  void configure_gif_output(std::string_view format_variable, std::string_view background_variable);
  // Worker threads of the window reach the UI queue through this while the
  // window lives.
  ui::Mailbox::Sender worker_sender() const { return worker_mailbox_.sender(); }

 private:
  // Its place keeps the order of ending: it closes after the preview
  // runtime below has gone.
  ui::Mailbox worker_mailbox_{[this](std::function<void()> fn) { queues_.queue_ui(std::move(fn)); }};

 public:

  // Workspace shell.
  ui::Timers& timers() override;
  void queue_ui_call(std::function<void()> fn) override;
  std::string current_ui_theme() override;
  std::shared_ptr<catalog::EntryCatalog> entrance_catalog() override;
  const WorkspaceNeighbours& workspace_neighbours() override;
  TitleApiKeys title_api_keys() override;
  workspace::HeaderFlags header_flags() override;
  void set_header_other_active(bool active) override;
  bool generation_worker_alive() override;
  // Workspace theme.
  std::optional<std::string> theme_palette_colour(std::string_view key) override;
  // Task parameter panel: the GIF pairs over the window's own format
  // variable. configure_gif_output(), update_linked_image_size(),
  // update_image_background_controls() and save_current_settings() above
  // already override the workspace's seams of the same names.
  std::vector<GifParameterPair> build_gif_parameter_controls(const std::string& parent,
                                                            const std::string& format_box) override {
    std::vector<GifParameterPair> out;
    for (auto& c : build_gif_parameter_controls(parent, "format_var", std::optional<std::string>(format_box)))
      out.push_back({std::move(c.label), std::move(c.spin)});
    return out;
  }

  // Galleries.
  std::vector<std::string> gallery_preview_paths() override;
  long long gallery_preview_revision() override;
  void open_gallery_viewer(const std::string& path) override;
  RunView workspace_run_view() override;

  // Task launch and preview: a task page launch writes the entrance state
  // into the pages' task page attributes (the style reference among them),
  // the prompt list and the prompt text of the current work mode into the
  // settings part; it reaches the built-in
  // prompts and Start through these. update_text_prompt_summary() above is
  // the workspace's seam of that name.
  void apply_task_launch_state(const workspace::LaunchWrites& writes) override;
  std::string builtin_entry_prompt(const std::string& prompt, const std::string& framework) override {
    return prepare_builtin_entry_prompt(prompt, framework);
  }
  std::string builtin_single_prompt(std::string_view framework) override { return get_builtin_single_prompt(framework); }
  void start_task_generation() override { start_generation(false); }
  void set_next_run_origin(const std::string& origin) override;

  // Start and stop.
  // The run starts that Start dispatches to (generation_start.cpp). The
  // half-price batch job (batch_jobs.cpp) is reached only when
  // `generation_mode_var` reads "半价省钱模式", which no control sets: tests set
  // it in-process.
  void start_main_text_generation(ojson settings);
  void start_main_video_generation(const ojson& settings);
  void start_batch_job();
  // "查询结果" enabled in the half-price mode only; never throws.
  void refresh_batch_query_button_state();
  // The "查询结果" command: checks the settings, finds the job to query and
  // hands it to a worker, which counts as one of the window's jobs without
  // taking the run's place. Returns at once.
  void query_batch_result_now();
  // Calls query_batch_result_now; nothing calls it.
  void query_batch_result_dialog();
  // The cost preset that `cost_mode_var` names, applied to the size,
  // quality, reference, retry and delay controls; no control calls it.
  void apply_cost_mode();
  // How many images the current settings would make, in a box; the folder
  // scan and the prompts run on a worker. No control calls it.
  void estimate_tasks_dialog();
  // The run bar at rest (start and resume enabled, pause disabled with the
  // text "暂停", stop disabled), and while an image-to-image batch runs.
  void show_run_bar_idle();
  void show_run_bar_running();
  // The link through which the threads of the window's runs reach it; cut
  // first when the window goes.
  std::shared_ptr<MainRunLink> main_run_link() const;

 private:
  // The editor page's variables with their first values and the traces that
  // keep other variables in line, made with the window (build_ui); its
  // widgets come later (build_editor_page) on these variables as they are
  // then, followed by every state and colour the settings, the work mode and
  // the look give them.
  void init_editor_variables();
  // The editor page's colours of the look: its text panes, rounded panels and
  // results canvas, those that exist.
  void apply_editor_colours(const ColourPalette& p);
  void build_editor_page();
  bool window_made_ = false;  // the constructor is done; lookups may build the page
  bool callback_exception_active = false;

  // Workspace shell: the window's cancellable timers, made on first use.
  std::unique_ptr<ui::TclTimers> timers_;
  void install_close_request();
  // The close wait binds its own Tcl commands (handler).
  friend class RunControl;
};

}  // namespace kestrune
