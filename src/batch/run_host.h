#pragma once
// The batch run's only way to the main window. The run lives on its own thread
// and never touches a widget: every method here may be called from any thread,
// and a method that changes the window queues that change for the UI thread and
// returns at once. The main window implements it; tests use a recording one.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "records/run_outcome.h"

namespace kestrune::batch {

enum class MessageKind { info, warning, error };

// The entrance state that the workspace's generation launch writes on the main
// window. Until the first launch writes them every member holds its value
// below; the run receives them only as plain values.
struct WorkspaceAttributes {
  ojson tertiary_prompt_jobs = ojson::array();
  bool multi_style_selection_active = false;
  bool optional_reference_enabled = false;
  bool transfer_pipeline_active = false;
  bool custom_name_batch_active = false;
  bool custom_extract_name_active = false;
  bool custom_img2img_entry_active = false;
  bool root_images_only = false;
  std::string tertiary_style_reference_path;
  std::string active_entry_category_key;
  std::string custom_name_document;
  std::string active_prompt_rule_entry;
  std::string custom_prompt_common_rule;
  // Text variables of the task form, read with these values while absent.
  std::string runner_text_mode = "自动生成";
  std::string runner_text_layout = "自动多样";
};

class RunHost {
 public:
  virtual ~RunHost() = default;

  // One line for the window log (the host applies the public wording and the
  // time stamp).
  virtual void log(std::string_view text) = 0;
  // One of the run's own status or summary lines for the window log: its
  // counts and words are never read as an error's (addresses and keys are
  // still masked).
  virtual void log_status(std::string_view own_line) { log(own_line); }
  // A new run log file for `mode`, whose first line names the mode; it becomes
  // the window's current run log. Throws when the file cannot be made.
  virtual std::filesystem::path new_run_log(std::string_view mode) = 0;
  // Appends one line to a run log file; a failed write is swallowed.
  virtual void write_run_log(const std::filesystem::path& path, std::string_view text) = 0;
  // The same for one of the run's own lines, whose reason and the files it
  // names are the program's own and stay as written (addresses and keys are
  // still masked) instead of being cut to an error code.
  virtual void write_run_log_own(const std::filesystem::path& path, std::string_view own_line) {
    write_run_log(path, own_line);
  }
  // Moves the window's background-waiting counter by `delta` (the "bgdelta"
  // item of the log queue).
  virtual void background_delta(int delta) = 0;
  // Sets the progress bar; an absent value is left as it is.
  virtual void progress(std::optional<long long> maximum, std::optional<long long> value) = 0;
  // A preview card for a saved file.
  virtual void add_preview(const std::filesystem::path& path) = 0;
  // A message box, shown on the UI thread through the message-box filter.
  virtual void message_box(MessageKind kind, std::string_view title, std::string_view text) = 0;
  // Shows `folder` in the window's output-folder field.
  virtual void show_output_dir(const std::string& folder) = 0;
  // Gives the run controls back (start and resume enabled, pause disabled
  // with the text "暂停", stop disabled). The run calls it only while `run_id`
  // is absent or still the active run id; the queued change checks again.
  virtual void reset_run_controls(std::optional<long long> run_id) = 0;
  // The run ended before submitting anything, for `reason`: the window's
  // status line shows it in place of a plain "ended".
  virtual void ended_early(std::string_view /*reason*/) {}
  // The run sent its tasks and is over: what became of them, for the
  // window's status line. The window takes it only while `run_id` is absent
  // or still the active run id.
  virtual void run_ended(std::optional<long long> /*run_id*/, const RunOutcome& /*outcome*/) {}

  // Window-wide run state, shared with the UI thread.
  virtual std::atomic<bool>& stop_flag() = 0;
  virtual std::atomic<bool>& pause_flag() = 0;
  virtual std::atomic<long long>& active_generation_run_id() = 0;

  // The batch id of the batch most recently started or resumed in this
  // process; absent until the first run, "" after closing.
  virtual std::optional<std::string> active_resume_batch_id() const = 0;
  virtual void set_active_resume_batch_id(std::string batch_id) = 0;

  virtual WorkspaceAttributes workspace_attributes() const = 0;
  // Folders of style assets that a task's references may come from (the
  // entrance pages add them).
  virtual std::vector<std::filesystem::path> style_asset_folders() const { return {}; }
};

}  // namespace kestrune::batch
