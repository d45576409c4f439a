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
#include <atomic>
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
#include "core/shared_snapshot.h"
#include "mainwindow/chrome/window_geometry.h"
#include "mainwindow/run/background_checks.h"
#include "mainwindow/layout/look.h"
#include "mainwindow/run/run_log.h"
#include "mainwindow/run/start_checks.h"
#include "ui/mailbox.h"
#include "mainwindow/window_queues.h"
#include "platform/threads.h"
#include "records/pending_recovery.h"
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

class SettingsModel;
class RunControl;
class WindowSettings;
class WindowPages;
class ResultsPreviews;
class WindowChrome;
struct MainRunLink;
struct RelayRead;
struct TextImageWindow;
class VideoGenerationWindow;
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
  // Work modes (work_modes.cpp).
  void draw_mode_switch() override;
  void set_header_home_active(bool active) override;
  void select_work_mode(int x);
  void apply_work_mode_ui();
  void update_text_prompt_summary();
  // Theme switch (theme_switch.cpp).
  void draw_theme_switch();
  void select_theme_mode(int x);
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
  // Results preview (results_preview.cpp).
  void update_main_preview_scroll();
  void resize_main_preview(int width);
  void scroll_main_preview(bool up);
  void add_main_preview(const std::filesystem::path& path);
  // Video run (main_video.cpp): one of the run's own status lines in the
  // video log pane, in public status wording with the time.
  void append_video_log(std::string_view own_line);
  // Web page image collector (layout/page_collector.cpp).
  void open_page_image_collector() override;
  // The stand-alone text-to-image window (text_image_window.cpp): a new one
  // each call, its state handed back. No control opens it.
  std::shared_ptr<TextImageWindow> open_text_to_image_window();
  // The stand-alone video window (video_window.cpp), a new one on every call;
  // no control opens it. The handle is for whoever drives it in-process.
  std::shared_ptr<VideoGenerationWindow> open_video_generation_window();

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

  // Look and chrome.
  void configure_professional_theme();
  // The palette of `mode`, of the current ui_theme when `mode` is empty.
  ColourPalette theme_palette(std::string_view mode = "") const;
  // The rounded button and field styles on the elements of ui_theme; the
  // first call of each draws the pictures of both looks.
  void install_rounded_button_styles();
  void install_rounded_field_styles();
  // Normalises the mode into ui_theme ("light" for any case of "light", else
  // "dark") and recolours everything in place: option database, styles,
  // panes, header, results canvas, workspace, open child windows, button
  // surfaces and title bar; with `save`, writes "ui_theme" into the settings
  // (a failed write stays silent). Tk thread only.
  void apply_color_theme(std::string_view mode, bool save = true);
  // The other mode than the current one, saved.
  void toggle_color_theme();
  // The plain widgets of every open child window (and of windows nested in
  // them) in `palette`, the current one when absent.
  void apply_theme_to_child_windows(const std::optional<ColourPalette>& palette = std::nullopt);
  // Rounded borders of the themed buttons matched to what they stand on: the
  // manager is made on the first call, and every call applies it to all
  // buttons again.
  void refresh_button_surfaces();

  // The own title bar and the borderless window (chrome/window_chrome.cpp).
  // The constructor's step: no frame from the window manager, and the
  // taskbar registration armed (60 ms, 500 ms and on every map).
  void install_window_chrome();
  // The bar's colours (background `title`, text `title_text`) after a colour
  // mode change; nothing before the bar exists.
  void update_custom_titlebar_colors();
  // The bar in row 0: icon (or "XW"), title and the three caption buttons,
  // with the drag, double-click and edge-resize bindings.
  void build_custom_titlebar();
  // Repaints one caption button ("min", "max" or "close") for its state.
  void paint_titlebar_button(std::string_view kind, bool hover = false);
  void paint_all_titlebar_buttons();
  void titlebar_drag_start(int x_root, int y_root);
  void titlebar_drag_move(int x_root, int y_root);
  // Maximised to the work area (the whole screen when there is none), or
  // back to the geometry read before.
  void toggle_window_maximize();
  void minimize_custom_window();
  void maximize_on_startup();
  // Makes the window a normal undecorated taskbar window once, withdrawing it
  // and showing it again 40 ms later so that every window manager reads it.
  void ensure_taskbar_window();
  void schedule_taskbar_registration();
  void show_after_taskbar_registration();
  // Edge resizing (chrome/window_resize.cpp).
  std::string resize_edge_at(int x_root, int y_root);
  void update_resize_cursor(int x_root, int y_root);
  void begin_window_resize(int x_root, int y_root);
  void perform_window_resize(int x_root, int y_root);
  void end_window_resize();
  void install_mousewheel_controls();

  // The drain tick's update offer and the background checks of the timers.
  void maybe_prompt_pending_update();
  void start_visible_update_check();
  void start_entry_catalog_check();
  void start_hourly_config_check();

  // ---- state, in the order the constructor makes it ----
  std::string title_openai_api_key;      // in memory only
  std::string title_volcengine_api_key;  // in memory only
  ojson settings = ojson::object();
  std::string ui_theme = "dark";
  // The pictures of the rounded button and field styles, kept while the
  // window lives.
  RoundedStyleImages rounded_style_images;
  // The window system beyond Tk (X11 on Tk's display); tests may put their
  // own here.
  std::unique_ptr<ui::NativeWindow> native_window;
  // The window draws its own title bar instead of the window manager's frame.
  bool custom_titlebar_enabled = true;
  bool window_maximized = false;
  std::optional<std::string> restore_geometry;
  std::optional<ui::Photo> titlebar_icon_photo;
  // Pointer minus window position at the last press on the bar.
  std::optional<std::pair<int, int>> title_drag_offset;
  std::string resize_edge;
  std::optional<chrome::ResizeStart> resize_start;
  // The window manager resizes with the clamped minimum as the size hint,
  // until the next pointer event with button 1 up.
  bool resize_minsize_raised = false;
  bool taskbar_style_applied = false;
  bool taskbar_style_busy = false;
  // The Tcl command an idle call of ensure_taskbar_window runs.
  std::string taskbar_idle_command;
  ojson api_keys_by_provider = ojson::object();  // in memory only, never in a Tcl variable
  ojson base_urls_by_provider = ojson::object();
  std::string current_api_key_provider;
  ojson custom_model_options = ojson::object();
  // Shared with the run threads: each read and written whole.
  std::atomic<bool> worker_alive{false};
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> pause_flag{false};
  // The current run's stop event; a run start puts a new one here and hands
  // it to the run and the image clients it builds.
  std::shared_ptr<platform::StopEvent> generation_stop_event;
  std::atomic<long long> active_generation_run_id{0};
  // The latest run whose thread's end the Tk thread has taken up (Tk thread).
  long long shown_run_thread_end = 0;
  // What the last run that ended left for the status line (empty while none
  // has, and from each start on), and the folder its unfinished photos went to.
  std::string run_end_status;
  std::optional<std::filesystem::path> run_unfinished_folder;
  // The task page that began the current or last run ("" for the window's
  // own), and the one whose start is under way (WorkspaceApp::RunView).
  std::string run_origin;
  std::string next_run_origin;
  // A run's end on the UI thread: its status and folder, unless a newer run
  // took the window meanwhile.
  void show_run_end(long long run_id, const RunOutcome& outcome);
  // A run starts: the end of the one before it goes from the status, and the
  // results pane empties for this run's cards.
  void show_new_run();
  // The Tk thread takes up the end of a run thread (after all it posted).
  void show_run_thread_end(long long run_id);
  // A start that began no run, or a run that ended before it sent anything,
  // for `reason`: the status says so, never that the run is over.
  void show_run_not_started(std::string reason);
  // The run shown as started still owes the status its end: set by
  // show_new_run, cleared by each of the ends above. A run thread that ends
  // while it is set left no end of its own (Tk thread).
  bool run_end_owed = false;
  // The text of the last message box the current run showed, which is why
  // it stopped when its thread ends with no end of its own (Tk thread).
  std::string run_last_message;
  // The start in progress was refused with a box, which set the status.
  bool start_refused = false;
  // A refusal of a start: its box, and its text for the status.
  void refuse_start(const start_checks::Refusal& refusal);
  std::atomic<bool> hourly_config_check_running{false};
  std::optional<ojson> pending_client_update;
  bool pending_update_prompted = false;
  std::optional<std::filesystem::path> current_batch_job_file;
  // The job file the batch-result query asks about: the job submitted since
  // the start, else the remembered one, else the newest of the output folder.
  std::optional<std::filesystem::path> latest_batch_job_file(const std::filesystem::path& output_dir) const;
  std::vector<std::string> prompt_values;
  ojson mode_prompt_buffers = ojson::object();  // work mode -> prompt box text

  // ---- made by the layout ----
  // Made by the first colour mode application; lives with the window.
  std::unique_ptr<widgets::ButtonSurfaceManager> button_surfaces;
  // The image key of the provider: in memory only, never in a Tcl variable.
  std::string api_key_var;
  // The template choice of the image-to-video mode, kept across mode changes.
  bool image_video_template_enabled = true;
  // The results pane's ring of at most main_preview_limit cards, oldest first.
  struct PreviewCard {
    std::vector<std::string> widgets;
    long long number = 0;
    std::filesystem::path path;
    bool is_video = false;
  };
  std::string main_preview_window;  // canvas item of the cards' frame
  std::vector<ui::Photo> main_preview_refs;
  std::vector<std::filesystem::path> main_preview_paths;
  std::vector<PreviewCard> main_preview_cards;
  long long main_preview_total = 0;
  long long main_preview_revision = 0;
  size_t main_preview_limit = 100;

  // Work modes and the theme switch.
  // The prompt box's text into the current work mode's buffer, and a mode's
  // buffer into the box (left editable).
  void save_current_mode_prompt();
  void load_mode_prompt(std::string_view mode);
  // Every input control below `parent`, at any depth, enabled or disabled by
  // its widget class; a control that refuses keeps its state.
  void set_tree_state(const std::string& parent, bool enabled);
  // The format and GIF locks of the image parameters again, after a mode
  // change enabled the whole panel.
  void reapply_image_output_locks();
  // A rounded rectangle as one smoothed polygon item on `canvas`, with the
  // item `options` (fill, outline, ...); the item's id. Smoothing is its own:
  // an option that sets it is refused (kestrune::Error) before anything is
  // drawn.
  static std::string canvas_round_rect(ui::Tk& tk, const std::string& canvas, double x1, double y1, double x2,
                                       double y2, double radius, const ui::Words& options = {});
  // Card pages: the workspace's rounded shapes are this window's own.
  std::string canvas_round_rect(const std::string& canvas, double x1, double y1, double x2, double y2, double radius,
                                const std::string& fill, const std::string& outline) override;

  // Run controls and background checks (run_controls.cpp, background_checks.cpp).
  // What the checks, the sync before a run and the update offer call.
  UpdateServices update_services = default_update_services();
  // The one-shot timers of the checks and of the update offer.
  WindowQueues::Schedule check_timer = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
    if (tk_->root_exists()) tk_->after(delay, std::move(fn));
  };
  // Starts the named daemon thread of a check or of the sync.
  std::function<void(std::string, std::function<void()>)> spawn_worker = platform::spawn_daemon;
  // The window's recovery of earlier results, made at its first use (a test
  // may put its own here first).
  std::unique_ptr<PendingRecovery> pending_recovery;
  PendingRecovery& window_pending_recovery();
  // Jobs besides the main run whose threads count as work in progress.
  ActiveJobs active_jobs;
  // Tk thread only.
  bool config_preflight_running = false;
  bool config_preflight_ready = false;
  bool runtime_apply_ok = false;
  bool runtime_apply_pending = false;
  bool visible_update_started = false;
  bool visible_update_completed = false;
  bool entry_catalog_check_running = false;
  // The "否" of the resume question: closes the latest batch of the record
  // folder (the input folder in the storage mode "无文件夹", else the output
  // folder).
  void close_latest_resume_task();
  // Brings configuration, keys and entrance bundles up to date on a worker,
  // then starts again with `resume`; a second call during a sync does nothing.
  void preflight_generation_config(bool resume);
  void finish_generation_config_sync(bool resume, const std::string& error);
  // Applies the effective runtime configuration to future requests, whole or
  // not at all; `runtime_apply_ok` tells which. A non-empty
  // `key_install_error` (the worker could not install the keys) fails it.
  void apply_runtime_configuration(const std::string& key_install_error = "");
  // The generation mode back to real time.
  void update_cost_note();
  void remember_client_update(const service::UpdateCheckResult& result);
  bool has_active_task_for_update();
  void finish_visible_update_check(const CheckOutcome& outcome);
  void finish_entry_catalog_check(const CheckOutcome& outcome);
  void finish_hourly_config_check(const CheckOutcome& outcome);
  // The batch whose progress text the running batch keeps current: absent
  // until the first run, "" after closing. Any thread.
  std::optional<std::string> active_resume_batch_id() const;
  void set_active_resume_batch_id(std::string batch_id);
  SharedSnapshot<std::string> active_resume_batch{nullptr};

  // Settings model.
  // The controls as one settings object (with the memory-only image key);
  // throws kestrune::Error when a whole-number control holds no whole number.
  ojson collect_settings();
  // Collects, writes settings.json and reports "已保存" or "保存失败"; never
  // throws.
  void save_current_settings();
  // The folders to remember put into `s` (remembered_folders.cpp): the main
  // window's own photo and output folders whatever page shows, the task
  // pages' other folders, the title writer's two.
  void remember_folders(ojson& s);
  // A run's start: its settings written with the folders to remember (the
  // window's copy takes those folders); returns what was written. Failures
  // throw kestrune::Error.
  ojson save_settings_remembering(const ojson& run_settings);
  // A close or a title run: only the folder keys of settings.json brought up
  // to date. Never throws.
  void save_remembered_folders() noexcept;
  // The title writer's folders from the settings, when it is built.
  void restore_title_folders(titles::TitleWriterPage& page);
  // The image key of the chosen family and level, from the key store.
  std::string selected_image_credential();
  std::vector<std::string> get_provider_model_options(std::string_view provider);
  void refresh_model_options(std::string_view provider, bool keep_current);
  void update_provider_locked_options();

  // ---- provider switch and model manager (provider_models.cpp) ----
  // No control reaches these; they are driven in-process. Tk thread only.
  // The switch to the provider that provider_var names: the previous one's
  // key and base address filed, the new one's loaded, model, address and size
  // adjusted, the model choices and the relay's locks refreshed.
  void on_provider_change();
  void load_api_key_for_provider(const std::string& provider);
  void save_current_api_key_to_provider_map();
  // Shows or masks the key entry by show_key_var; nothing without one.
  void toggle_key();
  // Collects the settings and writes settings.json; a failing write throws.
  void save_models_only();
  // Reads the relay's model list into the relay's own names. The requests run
  // on a worker; the merge, the save and the message follow on the Tk thread,
  // then `on_done` runs, whatever the outcome (also when a check refused).
  void fetch_relay_models(const std::string& provider, std::function<void()> on_done = {});
  // The Tk-thread half of a relay read: the merge, the locks, the save and
  // the message.
  void settle_relay_read(const RelayRead& read);
  // Opens a model manager dialog for the current provider; returns its path.
  std::string manage_models_dialog();
  // The key entry a window that shows the key registers; none does.
  std::optional<std::string> api_entry;
  // The time-outs of each model-list request; tests shorten them.
  double relay_list_connect_timeout = 30;
  double relay_list_read_timeout = 30;

  // Dependent controls, folder choosers, group previews and the prompt editor.
  // The GIF gate over a format variable and a background variable (empty
  // names: format_var and image_background_var).
  void configure_gif_output(std::string_view format_variable, std::string_view background_variable);
  // Sets a new child window of the main window up in the current look: title,
  // size, minimum size, owner (unless not `transient`: a window of its own on
  // the taskbar), background and icon. Returns the palette for the widgets
  // the caller puts in it.
  ColourPalette prepare_child_window(const std::string& window, std::string_view title, std::string_view geometry,
                                     int min_width, int min_height, bool transient = true);
  // A child window showing `content` in one text box (its child "text"),
  // read-only unless asked otherwise; returns the window.
  std::string show_text_window(std::string_view title, std::string_view content, bool readonly = true);
  // The photos of the group the group browser showed last.
  std::vector<ui::Photo> preview_photo_refs;
  // Worker threads of the window reach the UI queue through this while the
  // window lives.
  ui::Mailbox worker_mailbox{[this](std::function<void()> fn) { queues_.queue_ui(std::move(fn)); }};

  // Results preview and media viewer (results_preview.cpp, media_viewer.cpp).
  // The column count of the last reflow that found cards; unset before it.
  std::optional<int> main_preview_columns;
  // Empties the ring; the next file is numbered 1.
  void clear_main_previews();
  // Grids every card by its index in as many columns as `width` (the
  // canvas's own width when unset) takes.
  void reflow_main_previews(std::optional<int> width = std::nullopt);
  // A new viewer window on `path`, stepping through the cards of its kind.
  void open_media_preview(const std::filesystem::path& path);
  void open_large_preview(const std::filesystem::path& path) { open_media_preview(path); }
  // Hands a video result to the desktop's default player; a failure shows
  // "播放失败" over `parent` (the main window when empty).
  void play_preview_video(const std::filesystem::path& path, const std::string& parent = "");
  struct PreviewRuntimeEnd {
    void operator()(struct ProductImageAppPreviewRuntime* runtime) const;
  };
  std::unique_ptr<ProductImageAppPreviewRuntime, PreviewRuntimeEnd> preview_runtime = make_preview_runtime();
  // Queues add_main_preview(path) from any thread; once the window is gone
  // a call does nothing. The recovery and the run hosts hand saved files here.
  std::function<void(const std::filesystem::path&)> preview_hook();
  std::unique_ptr<ProductImageAppPreviewRuntime, PreviewRuntimeEnd> make_preview_runtime();

  // Workspace shell.
  ui::Timers& timers() override;
  void queue_ui_call(std::function<void()> fn) override;
  std::string current_ui_theme() override { return ui_theme; }
  std::shared_ptr<catalog::EntryCatalog> entrance_catalog() override;
  const WorkspaceNeighbours& workspace_neighbours() override;
  TitleApiKeys title_api_keys() override { return {title_openai_api_key, title_volcengine_api_key}; }
  workspace::HeaderFlags header_flags() override;
  void set_header_other_active(bool active) override;
  bool generation_worker_alive() override { return worker_alive.load(); }
  // Workspace theme.
  std::optional<std::string> theme_palette_colour(std::string_view key) override { return theme_palette().get(key); }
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
  std::vector<std::string> gallery_preview_paths() override {
    std::vector<std::string> paths;
    paths.reserve(main_preview_paths.size());
    for (const auto& path : main_preview_paths) paths.push_back(path.string());
    return paths;
  }
  long long gallery_preview_revision() override { return main_preview_revision; }
  void open_gallery_viewer(const std::string& path) override { open_media_preview(path); }
  RunView workspace_run_view() override;

  // Task launch and preview: a task page launch writes the entrance state
  // into the pages' task page attributes (the style reference among them),
  // the prompt list into prompt_values and the
  // prompt text into the current work mode's buffer; it reaches the built-in
  // prompts and Start through these. update_text_prompt_summary() above is
  // the workspace's seam of that name.
  void apply_task_launch_state(const workspace::LaunchWrites& writes) override;
  std::string builtin_entry_prompt(const std::string& prompt, const std::string& framework) override {
    return prepare_builtin_entry_prompt(prompt, framework);
  }
  std::string builtin_single_prompt(std::string_view framework) override { return get_builtin_single_prompt(framework); }
  void start_task_generation() override { start_generation(false); }
  void set_next_run_origin(const std::string& origin) override { next_run_origin = origin; }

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
  std::shared_ptr<MainRunLink> main_run_link() const { return run_link_owner_.link; }

 private:
  struct RunLinkOwner {
    std::shared_ptr<MainRunLink> link;
    explicit RunLinkOwner(ProductImageApp* app);
    ~RunLinkOwner();
  };
  RunLinkOwner run_link_owner_{this};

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
  // Settings model: the rules over this window's variables and widgets.
  SettingsModel settings_model();

  // Workspace shell: the window's cancellable timers, made on first use.
  std::unique_ptr<ui::TclTimers> timers_;
  // Closing: set once the user agreed to close during a run.
  bool close_waiting = false;
  // Set while a question about closing is open: its nested event loop must
  // neither ask again nor destroy the window under it.
  bool close_asking = false;
  void install_close_request();
  // A stop signal (logout, kill, Ctrl+C): the same close, asking nothing.
  void close_on_signal();
  void show_close_wait();
  void poll_close_wait();
  void leave_during_close_wait();
};

}  // namespace kestrune
