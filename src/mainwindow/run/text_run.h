#pragma once
// The main window's text-to-image run: the record that its start fixes, the
// plan of its output names, the worker that carries every prompt through a
// pool of task threads and gathers the outcomes in prompt order, the task of
// one prompt and the run's log writer. Nothing here touches a widget: the
// window is reached only through the run's host, whose changes are queued for
// the UI thread.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/run_host.h"
#include "core/file_names.h"
#include "core/json_text.h"
#include "generation/client/image_client_family.h"
#include "generation/recovery/run_record.h"
#include "platform/threads.h"

namespace kestrune {
class MultiProviderImageClient;
}  // namespace kestrune

namespace kestrune::start_flow {
struct RunState;
}  // namespace kestrune::start_flow

namespace kestrune::text_run {

namespace fs = std::filesystem;

// Output paths of the run's tasks: entry i - 1 belongs to task i.
struct NamePlan {
  std::vector<fs::path> output_paths;
  std::vector<fs::path> png_output_paths;
};

// "text2image_" + the task number (five digits at least) + the extension of
// `planning_format`, then the PNG twin of every name; each free on disk and
// among the live reservations of the process, and reserved in `lease`. Task
// i is numbered `numbers[i - 1]` when given, else i.
NamePlan plan_output_names(const fs::path& folder, std::size_t count, std::string_view planning_format,
                           OutputReservations::Lease& lease, const std::vector<std::size_t>& numbers = {});

// The format the main window's run plans its names in: "png" for a
// transparent background, else the chosen format.
std::string main_planning_format(std::string_view selected_format, std::string_view background_mode);

// Where one prompt's picture goes and how it is made.
struct PromptImageJob {
  // The record the prompt assembly reads; its "size" is the run's pixel size.
  const ojson* settings = nullptr;
  std::string prompt;
  fs::path output_path;
  fs::path png_output_path;
  std::string selected_format;
  std::string background_mode;
};

// What makes a prompt's request the same work as an earlier one: the output
// folder, the model, size, quality, format and background of `settings` and
// the prompt as typed. A digest; its recovery journal carries it.
std::string text_task_key(const ojson& settings, std::string_view prompt);

// The folder of the recovery folder that holds the records of text-to-image
// runs not ended yet (generation/recovery/run_record.h).
inline constexpr std::string_view TEXT_IMAGE_RUNS_FOLDER = "text_image_runs";

// What makes a run the same work as an earlier one: the task key of each of
// its prompts, in order. A digest.
std::string text_run_key(const ojson& settings, const std::vector<std::string>& prompts);

// The label of the prompt at `position` (from 1) of the prompt box, under
// which the run's record names its saved picture.
std::string text_task_label(std::size_t position);

// Before a start sends `prompts` (at `positions` of the prompt box) into
// `folder`: when an earlier run of the same work (`run_key`) ended short of
// its end with pictures still saved, asks (`ask`, whose default is "是")
// whether to make only what is missing, and writes the answer's line with
// `log`. "是" takes the saved prompts out of `prompts` and `positions` and
// returns their records, which the new run carries over; "否" makes them
// again under new names.
std::vector<SavedRunResult> carry_saved(const std::function<bool(std::string_view title, std::string_view text)>& ask,
                                        const std::function<void(std::string_view line)>& log,
                                        const std::string& run_key, const fs::path& folder, const ojson& settings,
                                        std::vector<std::string>& prompts, std::vector<std::size_t>& positions);

// Before a start sends `prompts`: asks (`ask`, whose default is "否") about
// those whose request went out before under the same task key and was never
// confirmed, and writes the answer's line with `log`. "否" takes them out of
// `prompts`; "是" sends them again, and the old journals stop holding them
// back. False when no prompt is left to send. `positions`, when given, loses
// the entries of the prompts taken out.
bool hold_unconfirmed(const std::function<bool(std::string_view title, std::string_view text)>& ask,
                      const std::function<void(std::string_view line)>& log, const ojson& settings,
                      std::vector<std::string>& prompts, std::vector<std::size_t>* positions = nullptr);

// The steps every text-to-image prompt shares once its gates are passed: the
// assembled prompt, the result destination (which opens the request's
// recovery journal), the one request and its settled failure, the format the
// bytes call for, the resize, the save, the Midjourney siblings, the history
// mark and the result ticket. Returns the saved file; throws on every failure.
fs::path generate_prompt_image(MultiProviderImageClient& client, const PromptImageJob& job);

// The first refusal of the run's output folder to take a picture (read-only,
// full), shared by the run's task threads: once it refused, a prompt not yet
// sent is not sent, since its paid picture could only be kept in its journal.
class OutputRefusal {
 public:
  void note(std::string reason);
  std::optional<std::string> reason() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
};

// What the start fixes before the worker starts; read-only afterwards.
struct TextRun {
  ojson settings = ojson::object();
  std::vector<std::string> prompts;
  std::string selected_format = "jpg";
  std::string background_mode = "正常";
  NamePlan names;
  long long run_id = 0;
  std::shared_ptr<platform::StopEvent> stop_event = std::make_shared<platform::StopEvent>();
  fs::path run_log_file;
  // The image key of the selected model, read on the UI thread.
  std::string api_key;
  // True when a prompt job of the settings is a table-runner design.
  bool runner_batch = false;
  // The run's output names stay reserved while the run lives.
  std::shared_ptr<OutputReservations::Lease> names_lease;
  // Where each prompt stands in the prompt box (from 1); empty: in order.
  std::vector<std::size_t> positions;
  // The record of the run while it has not ended, with the prompts of the
  // box (`record_tasks`) and the pictures an earlier run saved (`carried`);
  // none: no record is kept.
  std::shared_ptr<const RunRecorder> record;
  long long record_tasks = 0;
  std::vector<SavedRunResult> carried;
  std::shared_ptr<OutputRefusal> output_refusal = std::make_shared<OutputRefusal>();
};

// The number of task threads: the setting `concurrency` (20 when absent) kept
// within 1 and 20; throws when it is no whole number.
int run_concurrency(const ojson& settings);

// The line a table-runner batch writes for `text`; none when it writes none.
std::optional<std::string> runner_batch_line(std::string_view text);

// The run-log line of a prompt that failed with `failure`; `threshold` is the
// 1K route's failure limit.
std::string failure_line(std::size_t index, const std::exception_ptr& failure, long long threshold);

// The window-log line of a run that could not start or set up, for the
// window log's wording: "文生图任务未能开始：", the failure in public wording,
// then its code.
std::string start_failure_line(const std::exception_ptr& failure);

// What a test may put in place of the real thing.
struct WorkerSeams {
  // The run's one image client; its log lines go to `run_log`.
  std::function<std::shared_ptr<MultiProviderImageClient>(const TextRun&, std::function<void(const std::string&)>)>
      make_client;
  // The task of one prompt; returns the saved file.
  std::function<fs::path(const TextRun&, MultiProviderImageClient&, std::size_t index, const std::string& prompt)>
      task;
};

// The client a text-to-image run uses: the relay provider with the run's key,
// the built-in generation address and the route of the model family.
std::shared_ptr<MultiProviderImageClient> make_run_client(const TextRun& run,
                                                          std::function<void(const std::string&)> run_log);

// The whole body of the run's thread: set-up, the round on a pool of
// run_concurrency threads, the summary line and the end of the run. A failure
// of the set-up is written to the window log; the run controls are handed
// back whenever the run is still the window's active run.
void run_worker(std::shared_ptr<batch::RunHost> host, std::shared_ptr<const TextRun> run, WorkerSeams seams = {});

// One prompt to one saved file through the run's client: the pause and stop
// gate, the prompt, the one request, the save, the history and the preview
// cards. Throws on a stop ("任务已停止") and on every failure.
fs::path run_one(batch::RunHost& host, const TextRun& run, MultiProviderImageClient& client, std::size_t index,
                 const std::string& prompt);

// Writes `message` to the run's log file (rewritten or dropped in a
// table-runner batch).
void write_run_log(batch::RunHost& host, const TextRun& run, std::string_view message);


// What the start of a text-to-image run reads and changes of the window.
struct StartSteps {
  // The whole prompt box, and the text of the prompt count.
  std::function<std::string()> prompt_text;
  std::function<std::string()> prompt_count;
  std::function<void(std::string_view title, std::string_view text)> warn;
  // A question whose answer is "否" unless the user says "是". Unset: prompts
  // left unconfirmed last time are not looked for.
  std::function<bool(std::string_view title, std::string_view text)> ask_default_no;
  // A question whose answer is "是" unless the user says "否". Unset: no
  // record of the run is kept and none is looked for.
  std::function<bool(std::string_view title, std::string_view text)> ask;
  std::function<void(const ojson& settings)> save_settings;
  // The running run bar, the progress bar counting `prompts`.
  std::function<void(long long prompts)> show_running;
  // A new run log of the mode "文生图".
  std::function<fs::path()> new_run_log;
  std::function<std::string()> image_key;
  // Starts the run's thread; may throw.
  std::function<void(std::shared_ptr<const TextRun> run)> start_worker;
  std::function<void(std::string_view line)> log;
  // The idle run bar, when `run_id` is still the active run.
  std::function<void(long long run_id)> hand_back;
};

// Checks the prompt box, its count and the output folder, asks whether to make
// only what an earlier run of the same work left unsaved when it ended short
// of its end, asks about prompts whose request went out before and was never
// confirmed (held back unless the user sends them again), fixes the run record and its output names, sets the
// run state and starts the worker. A failing check warns and changes nothing;
// a failure while opening the run log or starting the thread is logged and
// hands the run bar back.
void start_text_run(start_flow::RunState& state, const StartSteps& steps, ojson settings);

}  // namespace kestrune::text_run
