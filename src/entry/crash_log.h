#pragma once
// Crash logs, the thread-exception hook, and the native fault log, all in the
// "日志" folder beside the executable.
#include <exception>
#include <filesystem>
#include <string>

#include "core/app_identity.h"

namespace kestrune::entry {

inline constexpr const char* FAULT_LOG_NAME = "运行异常诊断.log";

// Writes one crash log: title, an empty line, then the public wording of
// `detail`. Returns its path. The name carries the local time to the
// microsecond; a name already taken gets "_2", "_3", ... so no log is ever
// replaced. Throws when the folder or the file cannot be written.
std::filesystem::path write_crash_log(const std::filesystem::path& runtime_dir, const std::string& title,
                                      const std::string& detail);

// The same with the time stamp given ("%Y-%m-%d_%H-%M-%S_%f").
std::filesystem::path write_crash_log_stamped(const std::filesystem::path& runtime_dir, const std::string& title,
                                              const std::string& detail, const std::string& stamp);

// Installs the hook that writes "后台线程异常：<name>" crash logs for failures
// escaping daemon threads. Never raises, never shows anything.
void install_thread_exception_hook(const std::filesystem::path& runtime_dir);

// Opens the native fault log for appending and installs handlers that write the
// faulting thread's stack into it on a fatal signal, then let the fault take
// its course. Returns false (and changes nothing) when the log cannot be opened.
bool open_native_fault_log(const std::filesystem::path& runtime_dir);

// Gives the calling thread an alternate signal stack, so that even a stack
// overflow can be reported. Cheap when the thread already has one.
void ensure_fault_signal_stack();

}  // namespace kestrune::entry
