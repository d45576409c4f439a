#pragma once
// The main window's image-to-video and text-to-video run: the checks of its
// start, the values the start fixes once for the whole run, and the worker
// that makes the run's videos one after another. Nothing here touches a
// widget: the worker reaches the window only through the run's host, whose
// changes are queued for the UI thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "batch/run_host.h"
#include "core/file_names.h"
#include "core/json_text.h"
#include "generation/video/video_run_record.h"
#include "mainwindow/run/start_checks.h"
#include "platform/threads.h"

namespace kestrune::start_flow {
struct RunState;
}  // namespace kestrune::start_flow

namespace kestrune::video_run {

namespace fs = std::filesystem;

inline constexpr std::string_view IMAGE_TO_VIDEO = "图生视频";
inline constexpr std::string_view TEXT_TO_VIDEO = "文生视频";

// What the start fixes before the worker starts; read-only afterwards.
struct VideoRun {
  std::string mode;
  ojson video = ojson::object();  // the "video_generation" block as stored
  bool use_template = false;      // the worker writes each prompt from the video template
  std::string extra_text;         // the whole prompt box, trimmed
  std::vector<std::string> prompts;
  std::string model;
  long long prompt_limit = 5000;  // code points per prompt
  int duration = 8;               // seconds
  std::string resolution;
  std::string aspect_ratio;
  std::string api_resolution;     // "2K" is sent as "2k"
  std::optional<fs::path> input_dir;  // image to video only
  fs::path output_dir;
  long long run_id = 0;
  std::shared_ptr<platform::StopEvent> stop_event = std::make_shared<platform::StopEvent>();
  fs::path run_log_file;
  // The run's output names, shared with every live run of the process.
  std::shared_ptr<OutputReservations::Lease> names_lease;
  // The videos an earlier run of the same input saved before it was cut
  // short, which this run does not make again: the seller chose so at the
  // start (video_run_record.h).
  std::vector<SavedVideo> already_saved;
  // The task keys whose video an earlier run sent without hearing the reply
  // (pending_video.h), which the seller chose at the start not to send
  // again: the relay may have made and charged them.
  std::vector<std::string> unconfirmed;
};

// The start's question when an earlier run of the same input and output
// folder was cut short after saving some of its videos; "yes", the default,
// makes only the videos not saved yet.
inline constexpr std::string_view RESUME_VIDEOS_TITLE = "继续未完成的视频任务？";
std::string resume_videos_question(std::size_t saved, long long tasks);

// The start's question when videos of this input were sent by an earlier
// run that ended before their reply; "no", the default, sends them not again.
inline constexpr std::string_view UNCONFIRMED_VIDEOS_TITLE = "视频任务可能已提交";
std::string unconfirmed_videos_question(std::size_t count);

// The key of the run's record: its settings, the whole prompt box and its
// folders.
std::string video_run_key_of(const VideoRun& run);

// The checks of a video start, in their order, over the collected settings and
// the prompt box's text: the first refusal, or the run's values (without the
// run id, stop event and run log, which the start sets). Reads the disk only
// to find the input folder and its first image; changes nothing.
std::variant<start_checks::Refusal, VideoRun> check_video_start(const ojson& settings, std::string_view prompt_box);

// What the start of a video run reads and changes of the window.
struct StartSteps {
  std::function<std::string()> prompt_text;  // the whole prompt box
  std::function<void(std::string_view title, std::string_view text)> warn;
  // A yes-or-no question; true for "yes".
  std::function<bool(std::string_view title, std::string_view text)> ask;
  // The same with "no" as the default button.
  std::function<bool(std::string_view title, std::string_view text)> ask_default_no;
  std::function<void(const ojson& settings)> save_settings;
  // The running run bar (pause disabled, progress 0 of 4) and an empty video
  // log pane.
  std::function<void()> show_running;
  // A new run log of `mode`.
  std::function<fs::path(std::string_view mode)> new_run_log;
  // Starts the run's thread "MainVideoGenerationWorker"; may throw.
  std::function<void(std::shared_ptr<const VideoRun> run)> start_worker;
  std::function<void(std::string_view line)> log;
  // The idle run bar, when `run_id` is still the active run.
  std::function<void(long long run_id)> hand_back;
};

// Checks the input, asks about the saved videos of an earlier run of the same
// input that was cut short and about its videos sent without a reply, fixes the run's values, creates the output
// folder, saves the settings, sets the run state and starts the worker. A
// refused check warns and changes nothing; a failure after the checks
// (record, folder, settings, run log, thread) is logged in public wording and
// hands the run bar back.
void start_video_run(start_flow::RunState& state, const StartSteps& steps, const ojson& settings);

// The whole body of the run's thread: the task list, each task once (but for
// the videos already saved), the summary and the hand-back of the run bar
// when the run is still the active one. The run's record is written with the
// task list and as each video is saved, and removed when the run went through
// its list without being stopped. `video_log` queues one of the run's own status lines for the video
// log pane (a failure's detail goes only to the run log). An error outside
// the tasks still hands the bar back, then leaves the thread.
void run_worker(std::shared_ptr<batch::RunHost> host, std::function<void(const std::string&)> video_log,
                std::shared_ptr<const VideoRun> run);

}  // namespace kestrune::video_run
