#pragma once
// What a batch run's round shares between the run's thread and its task
// threads: the clock and waits, the in-flight entries and the one queue on
// which every task thread reports exactly one result.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "generation/client/image_client_timing.h"

namespace kestrune::batch {

// The clock of the round (the 180 s move to background waiting, the 30 s
// capacity line) and the waits of the run's thread and its task threads (the
// 0.2 s pause gates and idle passes, the delay after a submission, the
// closing wait for the task threads). Fixed before the first task thread
// starts.
struct RunTiming {
  // Unset: the steady clock.
  std::function<ClientClock::time_point()> now;
  // In place of every wait: called with the length the caller would wait at
  // most, after which the caller looks again at what it waits for. Unset: real
  // waits that end early on the run's stop event (pause gates, the delay) or
  // on a result (idle passes, the closing wait).
  std::function<void(ClientClock::duration)> pause;

  ClientClock::time_point clock() const { return now ? now() : ClientClock::now(); }
};

// A submitted task whose result has not been taken. The task's identity is its
// position in BatchRun::all_tasks.
struct InFlightTask {
  std::size_t task = 0;
  ClientClock::time_point started{};
  // False until the task's thread has been started; a task whose thread never
  // started reports nothing and is not waited for.
  bool thread_started = false;
};

// The one report of a task thread: the saved file's name on success, the
// failure that ended the task otherwise.
struct ResultItem {
  std::size_t task = 0;
  bool ok = false;
  std::string name;
  std::exception_ptr failure;
};

// First in, first out, for many task threads and one taker. The room for
// every item is made when the round begins (each task of the round reports
// once at most), so a task thread's report never needs memory and cannot
// fail.
class ResultQueue {
 public:
  explicit ResultQueue(std::size_t capacity) : slots_(capacity) {}
  ResultQueue(const ResultQueue&) = delete;
  ResultQueue& operator=(const ResultQueue&) = delete;

  // Never blocks for long, never throws. An item beyond the capacity would be
  // a second report of one task and is dropped.
  void push(ResultItem item) noexcept;
  // The oldest waiting item, without waiting.
  std::optional<ResultItem> try_pop();
  // Waits until an item is waiting or `length` has passed.
  void wait(ClientClock::duration length);
  // Waits until `count` items have been put in all or `length` has passed;
  // true when they have.
  bool wait_put(std::size_t count, ClientClock::duration length);
  // Items put so far.
  std::size_t put_count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ResultItem> slots_;
  std::size_t head_ = 0;  // next to take
  std::size_t tail_ = 0;  // next free slot: the number put so far
};

}  // namespace kestrune::batch
