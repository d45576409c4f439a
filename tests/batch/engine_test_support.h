#pragma once
// Whole batch runs for the engine tests: the run's settings for its one image
// client on the loopback provider, a run driven on the test's thread through
// every phase, a clock that the waits move (each wait sleeps only a moment),
// and readings of the run log in the order the run wrote it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "batch/run_engine.h"
#include "task_test_support.h"

namespace kestrune::batch::testing {

// A clock that moves by the length of every wait; a wait sleeps only a moment
// of real time, so minutes of the round pass in a second.
class FastClock {
 public:
  ClientClock::time_point now() const { return base_ + std::chrono::nanoseconds(offset_.load()); }
  // Called after every wait, on the waiting thread.
  std::function<void()> on_pause;

  RunTiming timing() {
    RunTiming t;
    t.now = [this] { return now(); };
    t.pause = [this](ClientClock::duration length) {
      offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(length).count();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (on_pause) on_pause();
    };
    return t;
  }

 private:
  const ClientClock::time_point base_ = ClientClock::now();
  std::atomic<long long> offset_{0};
};

class EngineFixture : public TaskFixture {
 public:
  EngineFixture() {
    settings["provider"] = "中转站";
    settings["base_url"] = fake.edit_url();
    settings["quality"] = "high";
    settings["timeout"] = 5;
    settings["delay"] = 0;
  }

  // Photos "p1.png" ... "p<count>.png" that decode; one task each.
  void photos(int count) {
    for (int i = 1; i <= count; ++i) picture("p" + std::to_string(i) + ".png");
  }

  // The whole run on this thread, every phase the product's own but what
  // `engine` replaces; returns the run state once its closing steps are done.
  std::shared_ptr<BatchRun> run_batch(RunEngine engine = {}, bool resume = false, int second = 9) {
    std::shared_ptr<BatchRun> out;
    RunPhases phases = batch_run_phases(std::move(engine));
    phases.closing = [&out, closing = phases.closing](BatchRun& r) {
      out = r.shared_from_this();
      closing(r);
    };
    RunRequest request;
    request.settings = settings;
    stop = std::make_shared<platform::StopEvent>();
    request.stop_event = stop;
    request.run_id = ++run_id;
    host->active_generation_run_id() = run_id;
    request.resume_existing = resume;
    request.clock = [second] { return fixed_time(second); };
    run_generation(host, request, test_hooks(seams), phases);
    return out;
  }

  // Run log lines that begin with `prefix`, in order.
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& line : task_host->run_log())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  std::size_t count_starting(std::string_view prefix) const { return lines_starting(prefix).size(); }
  bool run_log_holds(std::string_view needle) const {
    for (const auto& line : task_host->run_log())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }

  // The task's base name ("p3" for the third photo).
  static std::string base_of(const BatchRun& r, std::size_t task) {
    return r.all_tasks.at(task)["base_name"].get<std::string>();
  }

  std::string progress_text() const { return read_file(progress_file()); }

  std::shared_ptr<platform::StopEvent> stop;
};

}  // namespace kestrune::batch::testing
