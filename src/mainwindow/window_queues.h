#pragma once
// The one road from any thread to the window: a log queue of pane lines and
// counter updates, the UI queue of deferred calls, and the drain tick on the
// Tk thread that empties both within one deadline.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ui/tk.h"
#include "ui/variables.h"

namespace kestrune {

// A counter update on the log queue. Only "bgdelta" (add `amount` to the
// background-waiting count) is acted on; other kinds are taken and dropped.
struct CounterUpdate {
  std::string kind;
  long long amount = 0;
};
inline constexpr std::string_view BACKGROUND_DELTA = "bgdelta";

// A finished pane line, or a counter update.
using LogItem = std::variant<std::string, CounterUpdate>;

// Unbounded; any thread puts, the drain takes.
class LogQueue {
 public:
  void put(LogItem item);
  std::optional<LogItem> try_take();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<LogItem> items_;
};

// The window's log pane as the drain sees it.
class LogPane {
 public:
  virtual ~LogPane() = default;
  virtual void append(const std::string& line) = 0;
  virtual void scroll_to_end() = 0;
};

inline constexpr std::chrono::milliseconds DRAIN_PERIOD{150};
inline constexpr std::chrono::milliseconds DRAIN_BUDGET{25};
inline constexpr size_t DRAIN_MAX_UI_CALLS = 100;
inline constexpr size_t DRAIN_MAX_LOG_ITEMS = 200;
inline constexpr std::string_view UI_CALL_FAILED_PREFIX = "界面更新失败，已忽略：";

class WindowQueues {
 public:
  using Schedule = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  struct Seams {
    LogPane* pane = nullptr;
    ui::VariableStore* variables = nullptr;  // holds background_waiting_var
    std::function<void()> maybe_prompt_pending_update;
    Schedule schedule;  // one-shot timer on the Tk thread
    ui::Clock clock = ui::steady_now;
  };
  explicit WindowQueues(Seams seams);
  WindowQueues(const WindowQueues&) = delete;
  WindowQueues& operator=(const WindowQueues&) = delete;

  // ---- any thread; never blocks on the UI thread ----
  // Puts "[%H:%M:%S] " + the public wording of `msg` + "\n" on the log queue;
  // nothing when the wording is empty. Not written to any run log.
  void log(std::string_view msg);
  // The same for one of the program's own status or summary lines, whose
  // counts ("错误 0") must not make it read as a failure.
  void log_status(std::string_view own_line);
  // The same for a line the program made about the seller's own files from
  // what it wrote itself (its folders and file names, its own reasons): shown
  // as it is, since public wording would cut a folder such as "my.shop" out
  // as a host name.
  void log_as_is(std::string_view own_line);
  // One deferred call of `fn` with `args`, copied now, run on the Tk thread in
  // the order of queuing.
  template <class Fn, class... Args>
  void queue_ui(Fn fn, Args... args) {
    ui_queue_.post_call(std::move(fn), std::move(args)...);
  }
  void post_counter(std::string kind, long long amount);

  // ---- Tk thread ----
  // Arms the first tick DRAIN_PERIOD from now.
  void start();
  // One drain tick. The next tick is armed first, so nothing that fails in
  // this one can stop the drain. Then: UI calls (at most DRAIN_MAX_UI_CALLS, a
  // failing one logged and skipped), log items (at most DRAIN_MAX_LOG_ITEMS),
  // both phases under one deadline DRAIN_BUDGET from the start that is checked
  // before every item; the pane scrolled to its end; the pending update
  // offered. A failure outside a UI call leaves the tick.
  void tick();
  // Adds `delta` to the background-waiting count (never below 0) and shows it
  // in background_waiting_var as "后台等待：<n>".
  void change_background_waiting(long long delta = 0);
  long long background_waiting_count() const { return background_waiting_; }

  struct TickStats {
    size_t ticks = 0;  // completed ticks
    std::chrono::nanoseconds longest{0};
    std::chrono::nanoseconds last{0};
    size_t last_ui_calls = 0;
    size_t last_log_items = 0;
  };
  const TickStats& stats() const { return stats_; }

  ui::UiQueue& ui_queue() { return ui_queue_; }
  LogQueue& log_queue() { return log_queue_; }

 private:
  Seams seams_;
  ui::UiQueue ui_queue_;
  LogQueue log_queue_;
  long long background_waiting_ = 0;
  TickStats stats_;
};

}  // namespace kestrune
