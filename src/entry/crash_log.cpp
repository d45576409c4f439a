#include "entry/crash_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "core/local_time.h"
#include "core/text_lines.h"
#include "platform/platform_error.h"
#include "platform/stack.h"
#include "platform/threads.h"
#include "records/client_messages.h"

namespace kestrune::entry {

namespace fs = std::filesystem;

namespace {

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("崩溃日志写入失败：{}", platform::os_error_text(errno)));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

fs::path write_crash_log(const fs::path& runtime_dir, const std::string& title, const std::string& detail) {
  return write_crash_log_stamped(runtime_dir, title, detail, file_time_stamp(std::chrono::system_clock::now()));
}

fs::path write_crash_log_stamped(const fs::path& runtime_dir, const std::string& title, const std::string& detail,
                                 const std::string& stamp) {
  fs::path folder = runtime_dir / fs::u8path(LOG_FOLDER_NAME);
  fs::create_directories(folder);
  std::string crlf = text::crlf_line_ends(title + "\n\n" + public_message(detail, {}, true));
  std::string stem = "崩溃日志_" + stamp;
  for (int n = 1;; ++n) {
    fs::path path = folder / fs::u8path(n == 1 ? stem + ".txt" : fmt::format("{}_{}.txt", stem, n));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST && n < 1000) continue;
      throw Error(fmt::format("无法创建崩溃日志：{}", platform::os_error_text(errno)));
    }
    try {
      write_all(fd, crlf.data(), crlf.size());
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    return path;
  }
}

void install_thread_exception_hook(const fs::path& runtime_dir) {
  platform::set_thread_exception_hook([runtime_dir](const std::string& name, std::exception_ptr e) {
    try {
      write_crash_log(runtime_dir, "后台线程异常：" + name, format_exception_report(e));
    } catch (...) {
      // The hook never raises: a thread's failure must not take the process down.
    }
  });
}

// ---- native fault log ------------------------------------------------------

namespace {

std::atomic<int> g_fault_fd{-1};

// The fault log's folder and file, for a handler that meets a fault before
// the log was opened; a handler may not allocate, so both are kept as bytes.
char g_fault_folder[PATH_MAX];
char g_fault_file[PATH_MAX];
std::atomic<bool> g_fault_names{false};

fs::path fault_log_folder(const fs::path& runtime_dir) { return runtime_dir / fs::u8path(LOG_FOLDER_NAME); }

// Writes all of `text` to `fd`, giving up on an error. A reader that went away
// (standard error a closed pipe) must not end the process with SIGPIPE, so the
// signal is held back on this thread for the write and any one raised by it
// taken again.
void write_quietly(int fd, std::string_view text) noexcept {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before) == 0;
  bool broken = false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (!masked) return;
  if (broken && !sigismember(&before, SIGPIPE)) {
    const timespec none{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void fault_write(const char* s) {
  int fd = g_fault_fd.load();
  if (fd < 0) return;
  size_t len = std::strlen(s);
  while (len > 0) {
    ssize_t n = ::write(fd, s, len);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    s += n;
    len -= static_cast<size_t>(n);
  }
}

// Decimal text of a number without touching the heap (signal context).
void fault_write_number(long v) {
  char buf[32];
  int i = 30;
  buf[31] = '\0';
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[i--] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 0);
  if (neg) buf[i--] = '-';
  fault_write(buf + i + 1);
}

// The Chinese name of a fatal signal, for the line a person reads.
const char* signal_words(int sig) {
  switch (sig) {
    case SIGSEGV: return "内存访问错误 SIGSEGV";
    case SIGBUS: return "总线错误 SIGBUS";
    case SIGILL: return "非法指令 SIGILL";
    case SIGFPE: return "算术错误 SIGFPE";
    case SIGABRT: return "程序中止 SIGABRT";
    default: return "致命信号";
  }
}

void ending_write(int fd, const char* s) {
  ssize_t ignored = ::write(fd, s, std::strlen(s));
  (void)ignored;
}

const char* signal_label(int sig) {
  switch (sig) {
    case SIGSEGV: return "Segmentation fault (SIGSEGV)";
    case SIGBUS: return "Bus error (SIGBUS)";
    case SIGILL: return "Illegal instruction (SIGILL)";
    case SIGFPE: return "Floating-point exception (SIGFPE)";
    case SIGABRT: return "Aborted (SIGABRT)";
    default: return "Fatal signal";
  }
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// The fault log's descriptor; a fault before the log was opened opens it
// here, with calls that are safe in a handler.
int fault_log_for_handler() {
  int fd = g_fault_fd.load();
  if (fd >= 0 || !g_fault_names.load()) return fd;
  ::mkdir(g_fault_folder, 0755);
  fd = ::open(g_fault_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) g_fault_fd.store(fd);
  return fd;
}

// "KestruneAI：程序因致命错误意外结束（…）。" and where the report went, on
// standard error and in the fault log.
void fault_ending_line(int sig, int log_fd) {
  for (int fd : {STDERR_FILENO, log_fd}) {
    if (fd < 0) continue;
    ending_write(fd, "KestruneAI：程序因致命错误意外结束（");
    ending_write(fd, signal_words(sig));
    ending_write(fd, "）。");
    if (log_fd >= 0 && g_fault_names.load()) {
      ending_write(fd, "诊断信息见：");
      ending_write(fd, g_fault_file);
    }
    ending_write(fd, "\n");
  }
}

void fault_handler(int sig, siginfo_t*, void*) {
  static std::atomic<bool> busy{false};
  if (!busy.exchange(true)) {
    fault_ending_line(sig, fault_log_for_handler());
    fault_write("Fatal fault: ");
    fault_write(signal_label(sig));
    fault_write("\nCurrent thread ");
    fault_write_number(static_cast<long>(::syscall(SYS_gettid)));
    fault_write(" (most recent call first):\n");
    void* frames[64];
    int n = ::backtrace(frames, 64);
    int fd = g_fault_fd.load();
    if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
    fault_write("\n");
  }
  // Let the fault take its course with the default action.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void install_fault_handlers() {
  struct sigaction sa {};
  sa.sa_sigaction = fault_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void report_ending(const fs::path& runtime_dir, std::string_view line) noexcept {
  try {
    std::string flat;
    for (char c : line) {
      if (c == '\r' || c == '\n') {
        if (!flat.empty() && flat.back() != ' ') flat += ' ';
      } else {
        flat += c;
      }
    }
    while (!flat.empty() && flat.back() == ' ') flat.pop_back();
    const std::string said = "KestruneAI：" + flat + "\n";
    write_quietly(STDERR_FILENO, said);
    const fs::path folder = fault_log_folder(runtime_dir);
    std::error_code ec;
    fs::create_directories(folder, ec);
    const int fd = ::open((folder / fs::u8path(FAULT_LOG_NAME)).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_quietly(fd, format_local_now("%Y-%m-%d %H:%M:%S ") + said);
    ::close(fd);
  } catch (...) {
    // Nothing is left to say it with.
  }
}

void install_early_fault_report(const fs::path& runtime_dir) noexcept {
  try {
    const std::string folder = fault_log_folder(runtime_dir).string();
    const std::string file = (fault_log_folder(runtime_dir) / fs::u8path(FAULT_LOG_NAME)).string();
    if (file.size() < sizeof g_fault_file) {
      std::memcpy(g_fault_folder, folder.c_str(), folder.size() + 1);
      std::memcpy(g_fault_file, file.c_str(), file.size() + 1);
      g_fault_names.store(true);
    }
  } catch (...) {
    // Without the names a fault still says its line on standard error.
  }
  void* warm[2];
  ::backtrace(warm, 2);
  install_fault_handlers();
}

void ensure_fault_signal_stack() {
  // Kept for the life of the process; threads started by spawn_daemon get
  // their own.
  thread_local platform::ScopedSignalStack stack;
}

bool open_native_fault_log(const fs::path& runtime_dir) {
  try {
    fs::path folder = runtime_dir / fs::u8path(LOG_FOLDER_NAME);
    fs::create_directories(folder);
    int fd = ::open((folder / fs::u8path(FAULT_LOG_NAME)).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    g_fault_fd.store(fd);
    // backtrace() loads libgcc on first use, which is not safe inside a handler.
    void* warm[2];
    ::backtrace(warm, 2);
    ensure_fault_signal_stack();
    install_fault_handlers();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrune::entry
