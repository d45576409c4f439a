#pragma once
// The rounds of one stand-alone text-to-image run: every prompt submitted
// once to a pool of exactly `concurrency` threads, never more in flight, each
// outcome taken as it lands, Stop honoured between submissions. A failed
// prompt is never put back. Nothing here touches a widget: what the window
// shows is reported through the callbacks, on the calling thread.
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/threads.h"

namespace kestrune::text_image {

// The work of one numbered prompt (from 1); returns the saved file, throws
// on every failure. Runs on a pool thread.
using PromptTask = std::function<std::filesystem::path(std::size_t index, const std::string& prompt)>;

// Called on the rounds' own thread, in the order things happen.
struct RoundReports {
  std::function<void(int round, std::size_t pending)> round_started;
  // `done` counts the saved prompts so far, this one included.
  std::function<void(std::size_t index, const std::filesystem::path& path, long long done)> saved;
  std::function<void(int round, std::size_t index, const std::exception_ptr& failure)> failed;
};

struct RoundsOutcome {
  long long done = 0;
  long long failed = 0;
  // Prompts never submitted because Stop came before their round.
  long long remaining = 0;
  bool stopped = false;
};

struct RoundsOptions {
  int concurrency = 1;
  // The longest single wait for an outcome before looking again.
  std::chrono::milliseconds slice{200};
};

// Runs the prompts. Returns once nothing is in flight; a report callback
// that throws ends the rounds with that failure, after the tasks not yet
// begun are cancelled (tasks already running finish on their own, holding
// what they need).
RoundsOutcome run_rounds(const std::vector<std::string>& prompts, std::shared_ptr<platform::StopEvent> stop,
                         PromptTask task, const RoundReports& reports, const RoundsOptions& options);

}  // namespace kestrune::text_image
