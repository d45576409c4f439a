#pragma once
// Start and Stop of the main window as one flow over the window's run state
// and the steps it calls, so that the guards, the one-shot pre-flight
// permission, the checks, the dispatch and the hand-over of a new run are
// testable without a display. Tk thread only.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "mainwindow/run/start_checks.h"
#include "platform/threads.h"

namespace kestrune::start_flow {

// Why Start does nothing while earlier results are being fetched.
inline constexpr std::string_view RETRIEVING_RESULTS_TEXT = "正在取回旧结果，请等待完成后再开始或继续生成任务。";

// The question before a start sends again work that went out last time and
// was never confirmed: `count` items, `fetchable` of them with a result on
// record. "否", the default, holds them back.
inline constexpr std::string_view RESEND_TITLE = "可能重复扣费";
std::string resend_question(std::size_t count, std::size_t fetchable);
// The window-log line after either answer.
std::string resend_line(std::size_t count, bool resend);

// The question before a new batch over the input and output folder of a
// batch that was cut short after saving `saved` of this start's results;
// "是", the default, makes only those not saved yet.
inline constexpr std::string_view RESUME_IMAGES_TITLE = "继续未完成的图片任务？";
std::string resume_images_question(std::size_t saved);
// The window-log line after either answer.
std::string resume_images_line(std::size_t saved, bool only_missing);

// The window's run state that Start and Stop write.
struct RunState {
  std::atomic<bool>& stop_flag;
  std::atomic<bool>& pause_flag;
  std::atomic<long long>& active_generation_run_id;
  std::shared_ptr<platform::StopEvent>& generation_stop_event;
  bool& config_preflight_ready;
};

// What a new run gets: its number and its own stop event.
struct NewRun {
  long long run_id = 0;
  std::shared_ptr<platform::StopEvent> stop_event;
};

// Clears the stop and pause flags, counts the run and gives it a new stop
// event, which becomes the window's.
NewRun begin_run(RunState& state);

struct StartSteps {
  std::function<bool()> retrieving_results;
  std::function<bool()> server_enabled;
  // Whether the thread of the latest run still runs.
  std::function<bool()> worker_alive;
  std::function<void(bool resume)> preflight;
  std::function<void(std::string_view line)> log;
  std::function<void(std::string_view text)> set_pause_text;
  std::function<ojson()> collect_settings;
  std::function<std::string()> work_mode_variable;
  start_checks::StartProbe probe;
  std::function<void(const start_checks::Refusal&)> show;
  std::function<void(ojson settings)> start_video;
  std::function<void(ojson settings)> start_text;
  std::function<void()> start_batch_job;
  // A new image-to-image batch, before anything is written: asks about the
  // results a cut-short last batch of the folder saved and about its tasks
  // that went out unconfirmed. Unset: no question.
  std::function<void(const ojson& settings)> confirm_resend;
  // Creates the output folder and saves the settings; may throw.
  std::function<void(const ojson& settings)> prepare_batch;
  // The run bar of a running image-to-image batch.
  std::function<void()> show_running;
  // Starts the batch's thread; may throw.
  std::function<void(ojson settings, NewRun run, bool resume)> start_batch;
};

void start_generation(RunState& state, const StartSteps& steps, bool resume);

struct StopSteps {
  // The idle run bar.
  std::function<void()> show_idle;
  // A line for the current run log, when there is one.
  std::function<void(std::string_view line)> write_current_run_log;
};

void stop_generation(RunState& state, const StopSteps& steps);

}  // namespace kestrune::start_flow
