#pragma once
// The main window as the workspace sees it. The workspace lives inside the
// main window and reaches back into it (its Tk layer, its variables, its
// header's mode switch and flags, its timers and UI queue, a few of its
// widgets and operations) only through this interface, which the main window
// implements.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/shell/shell_rules.h"

namespace kestrune {

namespace ui {
class Tk;
class VariableStore;
class Timers;
class Dialogs;
}  // namespace ui

namespace catalog {
class EntryCatalog;
}

// Task launch and preview.
namespace workspace {
struct LaunchWrites;
}

struct WorkspaceNeighbours;

// The names under which the main window keeps what the workspace touches.
namespace workspace_names {
inline constexpr std::string_view TEXT_PROMPT_TEXT = "text_prompt_text";
inline constexpr std::string_view LOG_TEXT = "log_text";
inline constexpr std::string_view VIDEO_LOG_TEXT = "video_log_text";
inline constexpr std::string_view UPDATE_STATUS_FRAME = "update_status_frame";
inline constexpr std::string_view WORK_MODE_VAR = "work_mode_var";
inline constexpr std::string_view PROMPT_SOURCE_MODE_VAR = "prompt_source_mode_var";
inline constexpr std::string_view BUILTIN_GENERATION_MODE_VAR = "builtin_generation_mode_var";
// Task page.
inline constexpr std::string_view INPUT_DIR_VAR = "input_dir_var";
inline constexpr std::string_view OUTPUT_DIR_VAR = "output_dir_var";
}  // namespace workspace_names

// The title writer's provider keys, handed to its page when it is built and
// kept nowhere else.
struct TitleApiKeys {
  std::string openai;
  std::string volcengine;
};

class WorkspaceApp {
 public:
  virtual ~WorkspaceApp() = default;
  // The main window's interpreter; its root "." is the main window.
  virtual ui::Tk& tk() = 0;
  virtual ui::VariableStore& variables() = 0;
  virtual ui::Dialogs& dialogs() = 0;
  // The main window's timers (cancellable); every workspace timer uses them.
  virtual ui::Timers& timers() = 0;
  // Runs `fn` on the Tk thread, in the order of queuing (any thread).
  virtual void queue_ui_call(std::function<void()> fn) = 0;
  // A widget of the main window by its name, while it exists.
  virtual std::optional<std::string> widget(std::string_view name) = 0;
  // "light" or "dark".
  virtual std::string current_ui_theme() = 0;
  // The entrance catalogue: its tables and its confined picture lookup.
  virtual std::shared_ptr<catalog::EntryCatalog> entrance_catalog() = 0;
  // The pages and functions of the libraries the workspace does not link.
  virtual const WorkspaceNeighbours& workspace_neighbours() = 0;
  virtual TitleApiKeys title_api_keys() = 0;

  // The header's mode switch marks "其他" while the other flag is set, else
  // "首页" while the home flag is, else the work mode; page switches keep the
  // flags in step with the page shown.
  virtual workspace::HeaderFlags header_flags() = 0;
  virtual void set_header_home_active(bool active) = 0;
  virtual void set_header_other_active(bool active) = 0;
  // Redraws the header's mode switch from its flags and the work mode.
  virtual void draw_mode_switch() = 0;
  // A click on the mode switch at `x` (segments of 92 px).
  virtual void select_work_mode(int x) = 0;
  // A rounded rectangle as one smoothed polygon item on `canvas` with the
  // given fill and outline ("" for none); the item's id. The main window
  // draws it as its own rounded shapes; by default through the shared
  // rounded outline of the widgets.
  virtual std::string canvas_round_rect(const std::string& canvas, double x1, double y1, double x2, double y2,
                                        double radius, const std::string& fill, const std::string& outline);
  // Whether a generation run's worker is alive.
  virtual bool generation_worker_alive() = 0;

  // Operations of the main window the sidebar and the home cards reach.
  virtual void open_page_image_collector() = 0;
  virtual void open_run_log_file() = 0;
  virtual void confirm_resume_generation() = 0;
  virtual void update_prompt_source_ui() = 0;
  // The main window's own content of the editor page, made before the page
  // first shows when the window makes it late.
  virtual void ensure_editor_content() {}

  // Theme: a colour of the main window's palette for its current look by
  // key ("root", "panel", ...); none when the host keeps no palette.
  virtual std::optional<std::string> theme_palette_colour(std::string_view key) {
    (void)key;
    return std::nullopt;
  }
  // Task page: the run controls its pause and stop buttons reach; a host
  // without runs ignores them.
  virtual void toggle_pause_generation() {}
  virtual void stop_generation() {}
  // Task parameter panel: the main window's operations its controls run. A
  // host without them makes no GIF pairs and ignores the calls. The GIF
  // pairs (caption label, spin box) are made in `parent` over the main
  // window's format variable and follow the format box `format_box`.
  struct GifParameterPair {
    std::string label;
    std::string spin;
  };
  virtual std::vector<GifParameterPair> build_gif_parameter_controls(const std::string& parent,
                                                                    const std::string& format_box) {
    (void)parent;
    (void)format_box;
    return {};
  }
  virtual void configure_gif_output() {}
  virtual void update_linked_image_size() {}
  virtual void update_image_background_controls() {}
  virtual void save_current_settings() {}

  // Galleries: the live result preview's files (oldest first) and its
  // revision, and the media viewer a thumbnail's click opens; a host without
  // a preview shows none and opens nothing.
  virtual std::vector<std::string> gallery_preview_paths() { return {}; }
  virtual long long gallery_preview_revision() { return 0; }
  virtual void open_gallery_viewer(const std::string& path) { (void)path; }
  // Refresh: the run as the main window holds it now (any thread's values
  // read as they stand); its progress bar is the widget "progress".
  struct RunView {
    bool worker_alive = false;
    bool stop_requested = false;
    bool paused = false;
    long long background_waiting = 0;
    // Once a run ended: the status its end left ("" for the plain one) and
    // the folder of its unfinished photos ("" when none went anywhere).
    std::string end_status;
    std::string unfinished_folder;
    // The task page whose start began the current or last run (its task key,
    // "" for a run the main window began itself): only that page mirrors it.
    std::string origin;
    // While a close waits for the run's requests already sent: how many
    // are still on their way.
    std::optional<std::size_t> closing_on_wire = std::nullopt;
    // The same while a stop waits for them.
    std::optional<std::size_t> stopping_on_wire = std::nullopt;
  };
  virtual RunView workspace_run_view() { return {generation_worker_alive(), false, false, 0, {}, {}, {}}; }
  // The task key of the page whose start follows; the run that start begins
  // takes it as its origin. Any start that begins no run forgets it.
  virtual void set_next_run_origin(const std::string& origin) { (void)origin; }

  // Task launch and preview.
  // What a task page launch leaves on the main window besides its control
  // variables and prompt box: the entrance state (prompt jobs, flags and
  // texts) that collecting the settings turns into settings keys, the prompt
  // list, and the prompt text filed under the current work mode. Unset
  // members stay as they are; a host without runs keeps nothing.
  virtual void apply_task_launch_state(const workspace::LaunchWrites& writes) { (void)writes; }
  // The built-in entrance prompt of one job (the built-in controls' tokens
  // filled, then the named layout framework), and the first built-in prompt
  // for a framework; a host without built-in controls leaves the prompt.
  virtual std::string builtin_entry_prompt(const std::string& prompt, const std::string& framework) {
    (void)framework;
    return prompt;
  }
  virtual std::string builtin_single_prompt(std::string_view framework) {
    (void)framework;
    return {};
  }
  // The prompt summary of the main window's prompt box, recounted.
  virtual void update_text_prompt_summary() {}
  // Starts a new run from the values now on the window (its Start button).
  virtual void start_task_generation() {}
};

}  // namespace kestrune
