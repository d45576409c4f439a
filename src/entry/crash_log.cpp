#include "entry/crash_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "core/error.h"
#include "core/local_time.h"
#include "core/text_lines.h"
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
      throw Error(fmt::format("崩溃日志写入失败：{}", std::strerror(errno)));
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
      throw Error(fmt::format("无法创建崩溃日志：{}", std::strerror(errno)));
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

void fault_handler(int sig, siginfo_t*, void*) {
  static std::atomic<bool> busy{false};
  if (!busy.exchange(true)) {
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

}  // namespace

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
    struct sigaction sa {};
    sa.sa_sigaction = fault_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrune::entry
