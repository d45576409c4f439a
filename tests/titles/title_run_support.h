#pragma once
// What the title run tests share: a page sink that records every report, a
// UI queue the test drains as its Tk thread, and the shipped templates.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "titles/engine/title_run.h"

namespace kestrune::titles::testing_support {

// The reports as the page saw them, in order: "status:…", "reset:N",
// "progress:N", "log:…", "button:1|0".
class RecordingSink : public TitleRunSink {
 public:
  void set_status(const std::string& text) override { add("status:" + text); }
  void reset_progress(std::size_t maximum) override { add("reset:" + std::to_string(maximum)); }
  void set_progress(std::size_t value) override { add("progress:" + std::to_string(value)); }
  void append_log(const std::string& line) override { add("log:" + line); }
  void set_start_enabled(bool enabled) override { add(enabled ? "button:1" : "button:0"); }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The log lines alone.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const std::string& e : events())
      if (e.rfind("log:", 0) == 0) out.push_back(e.substr(4));
    return out;
  }
  // Whether every report ran on `thread`.
  bool all_on(std::thread::id thread) const {
    std::lock_guard lock(mutex_);
    for (const auto& id : threads_)
      if (id != thread) return false;
    return true;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    threads_.push_back(std::this_thread::get_id());
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

// The main window's UI queue: posts from any thread, run by drain() on the
// test's own thread in posting order.
class UiQueue {
 public:
  UiPost poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(fn));
    };
  }
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (calls_.empty()) return;
        fn = std::move(calls_.front());
        calls_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;
};

// A workbook as openpyxl, the independent reader, sees it (read_workbook.py).
inline ojson read_back(const fs::path& file) {
  const auto result = testing::run_program(
      {"/usr/bin/python3", std::string(KESTRUNE_TEST_SOURCE_DIR) + "/titles/read_workbook.py", file.string()});
  EXPECT_EQ(result.status, 0) << result.output;
  return result.status == 0 ? ojson::parse(result.output) : ojson::object();
}

// Drains `queue` until the runner's run has ended and its posts have run.
inline void finish(TitleRunner& runner, UiQueue& queue) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (runner.running() && std::chrono::steady_clock::now() < give_up) {
    queue.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  queue.drain();
}

}  // namespace kestrune::titles::testing_support
