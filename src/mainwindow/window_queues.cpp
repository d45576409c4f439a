/*
 * Carries text and counter changes from any thread to the window through a locked queue, which a
 * repeating tick on the Tk thread empties. Each tick runs the deferred UI calls first and gives
 * the log items what is left of the same deadline. The statistics and the waiting count have no
 * lock, so they belong to the Tk thread.
 */
#include "mainwindow/window_queues.h"

#include "core/error.h"
#include "core/local_time.h"
#include "mainwindow/window_names.h"
#include "records/client_messages.h"

namespace kestrune {

void LogQueue::put(LogItem item) {
  std::lock_guard<std::mutex> lock(mu_);
  items_.push_back(std::move(item));
}

// The empty check and the removal share one lock, so another taker cannot empty the queue between
// them.
std::optional<LogItem> LogQueue::try_take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return std::nullopt;
  LogItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

size_t LogQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

WindowQueues::WindowQueues(Seams seams) : seams_(std::move(seams)) {}

void WindowQueues::log(std::string_view msg) {
  std::string wording = public_display_text(msg);
  if (wording.empty()) return;
  log_queue_.put("[" + format_local_now("%H:%M:%S") + "] " + wording + "\n");
}

void WindowQueues::log_status(std::string_view own_line) { log_as_is(public_status_text(own_line)); }

void WindowQueues::log_as_is(std::string_view own_line) {
  if (own_line.empty()) return;
  log_queue_.put("[" + format_local_now("%H:%M:%S") + "] " + std::string(own_line) + "\n");
}

void WindowQueues::post_counter(std::string kind, long long amount) {
  log_queue_.put(CounterUpdate{std::move(kind), amount});
}

void WindowQueues::start() {
  seams_.schedule(DRAIN_PERIOD, [this] { tick(); });
}

void WindowQueues::tick() {
  seams_.schedule(DRAIN_PERIOD, [this] { tick(); });
  const auto started = seams_.clock();
  const auto deadline = started + DRAIN_BUDGET;

  size_t ui_calls = ui_queue_.drain(
      DRAIN_MAX_UI_CALLS, deadline,
      [this](std::exception_ptr e) { log(std::string(UI_CALL_FAILED_PREFIX) + failure_text(e)); }, seams_.clock);

  size_t log_items = 0;
  // If the UI calls used up the 25 ms, no log item is taken and the lines wait for the next tick.
  while (log_items < DRAIN_MAX_LOG_ITEMS && !(seams_.clock() > deadline)) {
    auto item = log_queue_.try_take();
    if (!item) break;
    ++log_items;
    if (auto* line = std::get_if<std::string>(&*item)) {
      seams_.pane->append(*line);
    } else {
      const auto& counter = std::get<CounterUpdate>(*item);
      if (counter.kind == BACKGROUND_DELTA) change_background_waiting(counter.amount);
    }
  }

  seams_.pane->scroll_to_end();
  if (seams_.maybe_prompt_pending_update) seams_.maybe_prompt_pending_update();

  // Reached only when nothing above threw, so an aborted tick leaves the statistics as they were.
  stats_.ticks += 1;
  stats_.last = std::chrono::nanoseconds(seams_.clock() - started);
  stats_.longest = std::max(stats_.longest, stats_.last);
  stats_.last_ui_calls = ui_calls;
  stats_.last_log_items = log_items;
}

void WindowQueues::change_background_waiting(long long delta) {
  // The shortfall is forgotten: a count of 2 with delta -5 gives 0, and a later +1 gives 1.
  background_waiting_ = std::max(0LL, background_waiting_ + delta);
  seams_.variables->set(window_names::BACKGROUND_WAITING_VAR, "后台等待：" + std::to_string(background_waiting_));
}

}  // namespace kestrune
