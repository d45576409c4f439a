#pragma once
// The process entry: start-up in its fixed order, the main loop, the crash path.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "entry/single_instance.h"
#include "entry/startup_notices.h"
#include "service/updater.h"

namespace kestrune::entry {

// What the start-up sequence calls, in the order it calls them. The defaults
// are the real operations; tests replace single steps.
struct StartupSteps {
  std::filesystem::path runtime_dir;
  // The running executable, which the desktop launcher starts.
  std::filesystem::path executable;
  std::vector<std::string> args;  // command-line arguments after the program name
  std::function<void(const std::filesystem::path&)> configure_runtime_paths;
  // Before any thread: where Xlib keeps what it reads at every display opening.
  std::function<void()> prepare_display;
  std::function<void()> install_message_box_filter;
  std::function<bool()> acquire_single_instance;
  // Adds the keys the environment lacks from the desktop's secret store; run
  // on a daemon thread.
  std::function<void()> load_secret_store_keys;
  std::function<void()> enforce_minimum_client_version;
  std::function<bool()> server_enabled;
  std::function<bool(bool force_refresh)> install_runtime_credentials;
  // Whether a window can be shown at all, asked once the refusals that need
  // none have passed: a start without a display ends there with
  // NO_DISPLAY_MESSAGE on standard error, before any thread or crash log.
  std::function<bool()> display_reachable;
  std::function<void()> install_thread_exception_hook;
  std::function<void()> open_native_fault_log;
  // Lets logout, kill and Ctrl+C close the window as its close button does.
  std::function<void()> install_stop_signals;
  // Builds the main window and returns its main loop.
  std::function<std::function<void()>()> make_main_window;
  std::function<void(std::string name, std::function<void()> body)> spawn_daemon;
  std::function<void(const std::filesystem::path& main_executable)> sync_desktop_shortcuts;
  // Settles what killed processes left behind; run on a daemon thread.
  std::function<void()> remove_leftovers;
  // What remove_leftovers has to tell the seller, shown in the main window's
  // log once make_main_window has built it.
  std::shared_ptr<StartupNotices> notices;
  MessageBoxFn show_message;
};

// What a start without a reachable display says before it ends with status 1.
inline constexpr std::string_view NO_DISPLAY_MESSAGE =
    "无法启动：没有可用的图形显示（DISPLAY 未设置或无法连接）。请在桌面环境中打开本软件。";

StartupSteps default_startup_steps(const std::vector<std::string>& args);

// Runs the start-up steps and the main loop; returns the exit status. Failures
// outside the refusals escape to the caller (the crash path).
int run_main(const StartupSteps& steps);

struct CrashSteps {
  std::filesystem::path runtime_dir;
  std::function<service::StartupUpdateResult(bool include_entry)> check_startup_updates;
  MessageBoxFn show_message;
};

CrashSteps default_crash_steps();

// After a failure escaped run_main: writes the crash log "主程序异常", asks for a
// repair update and tells the user. Returns the exit status.
int crash_path(std::exception_ptr failure, const CrashSteps& steps);

// How long the end of the process waits for state writes still in progress
// before it abandons them and removes their temporaries.
inline constexpr std::chrono::milliseconds STATE_WRITE_GRACE{5000};

// Runs the start-up steps `make_steps` gives and the main loop, and the crash
// path when a failure escapes them; then ends the state writes still in
// progress (finished within STATE_WRITE_GRACE or abandoned), so that no
// temporary outlives the process. Returns the exit status.
int run_to_end(const std::function<StartupSteps()>& make_steps);

// The whole process; returns its exit status. No temporary of a state write
// outlives it.
int process_entry(int argc, char** argv);

}  // namespace kestrune::entry
