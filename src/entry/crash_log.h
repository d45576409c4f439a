#pragma once
// Crash logs, the thread-exception hook, and the native fault log, all in the
// "日志" folder beside the executable.
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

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

// Says why the program ends before its window is up: `line` (Chinese, line
// breaks made spaces) goes to standard error as "KestruneAI：<line>" and,
// after the local time, is appended to the fault log. A box may show the same
// text, but a box can fail to appear, and a start that ends must still say why
// to whoever started it and to whoever reads the log later. Never throws; what
// cannot be written is skipped.
void report_ending(const std::filesystem::path& runtime_dir, std::string_view line) noexcept;

// Installs the fault log's fatal-signal handlers at the very start, before the
// fault log is opened: a fault before then still puts its Chinese line on
// standard error and into the fault log (opened by the handler itself). Every
// fatal fault, before and after, says "KestruneAI：程序因致命错误意外结束（…）"
// on standard error and in the fault log before the stack report.
void install_early_fault_report(const std::filesystem::path& runtime_dir) noexcept;

// Gives the calling thread an alternate signal stack, so that even a stack
// overflow can be reported. Cheap when the thread already has one.
void ensure_fault_signal_stack();

}  // namespace kestrune::entry
