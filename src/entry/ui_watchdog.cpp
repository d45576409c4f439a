/*
 * Detects a stalled UI thread by comparing clock readings across two threads: the heartbeat stores
 * a time and the daemon loop measures its age. Both share one State, whose mutex guards the stop
 * flag, while the time stamp and the reported flag are atomics. Destroying the root window sets
 * the stop flag and wakes the daemon, which then returns.
 */
#include "entry/ui_watchdog.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/app_identity.h"
#include "core/local_time.h"
#include "platform/paths.h"
#include "ui/tk.h"

namespace kestrune::entry {

namespace fs = std::filesystem;

fs::path ui_stall_log_dir() { return platform::roaming_dir() / "KestruneAI" / fs::u8path(LOG_FOLDER_NAME); }

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string local_now_text() { return format_local_now("%Y-%m-%d %H:%M:%S"); }

}  // namespace

StallMonitor::StallMonitor(fs::path log_dir, Hooks hooks) : log_dir_(std::move(log_dir)), hooks_(std::move(hooks)) {
  if (!hooks_.monotonic_seconds) hooks_.monotonic_seconds = steady_seconds;
  if (!hooks_.local_time_text) hooks_.local_time_text = local_now_text;
  if (!hooks_.thread_stacks) hooks_.thread_stacks = [] { return platform::capture_registered_stacks(); };
  // Needs the clock hook filled in above; a stall before the first heartbeat is measured from
  // here.
  beat_.store(hooks_.monotonic_seconds());
}

void StallMonitor::beat() {
  beat_.store(hooks_.monotonic_seconds());
  reported_.store(false);
}

bool StallMonitor::check() {
  double age = hooks_.monotonic_seconds() - beat_.load();
  // With a beat at 100 s, a look at 119 s stays silent, one at 124 s reports, and later looks stay
  // silent until a beat clears the flag.
  if (age < kStallSeconds || reported_.load()) return false;
  // Marked before writing: a report that fails is not tried again for this stall.
  reported_.store(true);
  try {
    write_report();
  } catch (...) {
    // Diagnostics never disturb the program.
  }
  return true;
}

void StallMonitor::write_report() {
  std::string report = "\r\n" + hooks_.local_time_text() + " 界面20秒未响应\r\n";
  for (const auto& t : hooks_.thread_stacks()) {
    report += "Thread " + std::to_string(t.tid) + "\r\n";
    for (const auto& frame : t.frames) report += "  " + frame + "\r\n";
  }
  fs::create_directories(log_dir_);
  fs::path log = log_dir_ / fs::u8path(STALL_LOG_NAME);
  std::error_code ec;
  // A failed file_size returns the largest value, which passes the comparison, so ec is tested
  // after it.
  if (fs::is_regular_file(log, ec) && fs::file_size(log, ec) > kRotateAboveBytes && !ec) {
    fs::rename(log, log_dir_ / fs::u8path(STALL_PREVIOUS_LOG_NAME));
  }
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out.write(report.data(), static_cast<std::streamsize>(report.size()));
}

void start_ui_watchdog(ui::Tk& tk) {
  struct State {
    StallMonitor monitor{ui_stall_log_dir()};
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    void stop() {
      {
        std::lock_guard<std::mutex> lock(mu);
        stopped = true;
      }
      cv.notify_all();
    }
    bool is_stopped() {
      std::lock_guard<std::mutex> lock(mu);
      return stopped;
    }
  };
  // Shared with a daemon thread that may outlive the window.
  auto state = std::make_shared<State>();

  std::string destroyed = tk.unique_name("watchdog_destroyed");
  tk.create_command(destroyed, [state](const std::vector<std::string>& args) {
    // The destroy event arrives for every widget inside the root; only the root
    // itself ends the watchdog.
    if (!args.empty() && args[0] == ".") state->stop();
    return std::string();
  });
  // The leading "+" keeps bindings already on the root; %W becomes the destroyed widget's path,
  // read as args[0].
  tk.eval({"bind", ".", "<Destroy>", "+" + destroyed + " %W"});

  // The heartbeat ends with the root window, when the watchdog stops too.
  tk.repeat(std::chrono::milliseconds(1000), [state] {
    if (!state->is_stopped()) state->monitor.beat();
  });

  platform::spawn_daemon("ui-stall-diagnostics", [state] {
    for (;;) {
      std::unique_lock<std::mutex> lock(state->mu);
      if (state->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state->stopped; })) return;
      // The heartbeat takes this mutex too, so holding it while a report is written would block
      // the UI thread.
      lock.unlock();
      state->monitor.check();
    }
  });
}

}  // namespace kestrune::entry
