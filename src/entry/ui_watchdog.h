#pragma once
// Records what every thread was doing when the UI thread stops answering. A
// heartbeat on the UI thread stamps the time once a second; a diagnostics
// thread looks every 5 s and, when the stamp is 20 s old, appends one report
// with the stacks of all registered threads. It only records.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/threads.h"

namespace kestrune::ui {
class Tk;
}

namespace kestrune::entry {

inline constexpr const char* STALL_LOG_NAME = "界面卡顿诊断.log";
inline constexpr const char* STALL_PREVIOUS_LOG_NAME = "界面卡顿诊断_上次.log";

// <roaming per-user folder>/KestruneAI/日志
std::filesystem::path ui_stall_log_dir();

class StallMonitor {
 public:
  static constexpr double kStallSeconds = 20.0;
  static constexpr double kCheckSeconds = 5.0;
  static constexpr double kBeatSeconds = 1.0;
  static constexpr std::uintmax_t kRotateAboveBytes = 2000000;

  struct Hooks {
    std::function<double()> monotonic_seconds;
    std::function<std::string()> local_time_text;  // "%Y-%m-%d %H:%M:%S"
    std::function<std::vector<platform::ThreadStack>()> thread_stacks;
  };
  // Hooks left empty use the real clocks and the registered threads.
  StallMonitor(std::filesystem::path log_dir, Hooks hooks = {});

  // The heartbeat (UI thread).
  void beat();
  // One look of the diagnostics thread. Returns true when a report was due
  // (whether or not it could be written).
  bool check();

 private:
  void write_report();

  std::filesystem::path log_dir_;
  Hooks hooks_;
  std::atomic<double> beat_;
  std::atomic<bool> reported_{false};
};

// Starts the watchdog on the main window: binds its destroy event, arms the
// heartbeat and starts the "ui-stall-diagnostics" thread. Once per process.
void start_ui_watchdog(ui::Tk& tk);

}  // namespace kestrune::entry
