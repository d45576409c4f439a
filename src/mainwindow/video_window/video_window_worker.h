#pragma once
// The stand-alone video window's run engine, without a display: the worker
// hands the run's tasks in order to a pool of at most `concurrency` threads,
// each task is submitted once through the video task client (or fetched by
// GET when an earlier run already paid for it), and the outcomes move the
// progress and make the summary. Nothing here touches a widget: the window's
// side of a run is a RunSink, whose calls queue their changes for the Tk
// thread and return at once.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/file_names.h"
#include "mainwindow/video_window/video_window_rules.h"
#include "platform/threads.h"

namespace kestrune::video_window {

// What a run reaches of its window; any thread, never blocking.
struct RunSink {
  // A line of the run's own (counts, names): shown and written as it is,
  // with addresses and keys masked.
  std::function<void(const std::string& line)> emit_own;
  // A line from outside (the video task client's progress): in public
  // wording.
  std::function<void(const std::string& line)> emit;
  // After each finished task: the progress bar's value and the status text.
  std::function<void(long long done, const std::string& status)> progress;
  // Once, at the end: the status text, and the buttons back to idle.
  std::function<void(const std::string& status)> finished;
};

// One run, fixed by the start and read-only afterwards.
struct Run {
  RunValues values;
  std::vector<VideoTask> tasks;  // outputs assigned
  std::shared_ptr<platform::StopEvent> stop_event = std::make_shared<platform::StopEvent>();
  // The run's output names, held until the run ends.
  std::shared_ptr<OutputReservations::Lease> names;
};

// One task on a pool thread: a job an earlier run paid for and never saved
// is fetched (after the line PENDING_LINE); an unconfirmed one fails unsent
// (after UNCONFIRMED_LINE); otherwise the request body is
// built (a refused image ends the task here, before its line) and, after
// submit_line, submitted once. Returns the saved file; every failure is
// raised.
std::filesystem::path run_task(const RunValues& run, const VideoTask& task, const RunSink& sink,
                               const std::shared_ptr<platform::StopEvent>& stop_event);

// The positions of the tasks whose video an earlier run sent without hearing
// the reply (pending_video.h) and never named: the relay may have made and
// charged them.
std::vector<std::size_t> sent_without_reply(const RunValues& run, const std::vector<VideoTask>& tasks);
// The positions of the tasks whose unanswered video the seller chose at an
// earlier start not to send again: held back without asking.
std::vector<std::size_t> held_by_earlier_answer(const RunValues& run, const std::vector<VideoTask>& tasks);

// How the run ended.
struct RunEnd {
  std::string final_word;  // ALL_DONE or STOPPED_NEW
  long long success = 0;
  long long failed = 0;
  long long unsent = 0;  // never handed over
};

// The whole body of the thread "VideoGenerationWorker": hands over no task
// once the stop event is set, waits for the tasks in flight (waking at least
// every 0.5 s), then the summary line and sink.finished. A failure of the
// worker itself still ends with the summary and the buttons back.
RunEnd run_worker(const Run& run, const RunSink& sink);

}  // namespace kestrune::video_window
