#include "platform/threads.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform_error.h"
#include "platform/stack.h"
#include "platform/thread_start.h"

namespace kestrune::platform {

namespace {

// Registered threads by OS id. A thread may register more than once (nested
// registrations); the innermost name is the one shown.
struct ThreadRegistry {
  std::mutex mutex;
  std::map<long, std::vector<std::string>> threads;
  std::shared_ptr<const ThreadExceptionHook> hook;
};

// Never destroyed: daemon threads keep running while the process ends.
ThreadRegistry& thread_registry() {
  static auto* r = new ThreadRegistry;
  return *r;
}

void report_failure(const std::string& name, std::exception_ptr failure) {
  std::shared_ptr<const ThreadExceptionHook> hook;
  {
    ThreadRegistry& r = thread_registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    hook = r.hook;
  }
  try {
    if (hook && *hook) {
      (*hook)(name, failure);
      return;
    }
    std::string what = "未知错误";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "线程“%s”异常结束：%s\n", name.c_str(), what.c_str());
  } catch (...) {
    // A failing hook must not take the process down with it.
  }
}

void run_daemon(const std::string& name, const std::function<void()>& body) {
  ::pthread_setname_np(::pthread_self(), os_thread_name(name).c_str());
  ThreadRegistration registration(name);
  ScopedSignalStack signal_stack;
  try {
    body();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    report_failure(name, std::current_exception());
  }
}

// --- Stack capture of other threads ----------------------------------------
//
// The caller arms one slot per thread and sends that thread a signal; the
// handler, running on the target thread, records its return addresses into
// the slot whose tid is its own. Only atomics pass between the two, so the
// handler stays async-signal-safe apart from ::backtrace itself, which is
// warmed up before the handler is installed (its first call loads libgcc).

constexpr int kMaxFrames = 64;
constexpr int kSlotCount = 256;

enum SlotState : int { kFree = 0, kArmed = 1, kWriting = 2, kDone = 3 };

struct Slot {
  std::atomic<long> tid{0};
  std::atomic<int> state{kFree};
  std::atomic<int> count{0};
  std::atomic<uintptr_t> pc{0};  // where the thread was interrupted
  void* frames[kMaxFrames];
};

Slot g_slots[kSlotCount];
int g_capture_signal = 0;

uintptr_t interrupted_pc(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void on_capture_signal(int, siginfo_t*, void* context) {
  int saved_errno = errno;
  long self = ::syscall(SYS_gettid);
  for (Slot& slot : g_slots) {
    if (slot.tid.load(std::memory_order_acquire) != self) continue;
    int expected = kArmed;
    if (!slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) continue;
    int n = ::backtrace(slot.frames, kMaxFrames);
    slot.count.store(n, std::memory_order_relaxed);
    slot.pc.store(interrupted_pc(context), std::memory_order_relaxed);
    slot.state.store(kDone, std::memory_order_release);
  }
  errno = saved_errno;
}

void install_capture_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[4];
    ::backtrace(warm, 4);
    g_capture_signal = SIGRTMIN + 3;
    struct sigaction sa {};
    sa.sa_sigaction = on_capture_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(g_capture_signal, &sa, nullptr);
  });
}

std::mutex& capture_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

Slot* arm_slot(long tid) {
  for (Slot& slot : g_slots) {
    // A slot whose handler never finished keeps its tid and is not reused.
    if (slot.state.load(std::memory_order_acquire) != kFree || slot.tid.load() != 0) continue;
    slot.count.store(0, std::memory_order_relaxed);
    slot.pc.store(0, std::memory_order_relaxed);
    slot.tid.store(tid, std::memory_order_release);
    slot.state.store(kArmed, std::memory_order_release);
    return &slot;
  }
  return nullptr;
}

void release_slot(Slot& slot) {
  slot.tid.store(0, std::memory_order_release);
  slot.state.store(kFree, std::memory_order_release);
}

std::vector<std::string> outermost_first(std::vector<void*> frames) {
  std::reverse(frames.begin(), frames.end());
  return symbolize(frames);
}

}  // namespace

std::string os_thread_name(std::string_view name) {
  constexpr size_t kLimit = 15;
  if (name.size() <= kLimit) return std::string(name);
  size_t cut = kLimit;
  // Back up to the start of the sequence the cut falls into.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_thread_exception_hook(ThreadExceptionHook hook) {
  auto shared = std::make_shared<const ThreadExceptionHook>(std::move(hook));
  ThreadRegistry& r = thread_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.hook = std::move(shared);
}

void spawn_daemon(std::string name, std::function<void()> body) {
  try {
    std::thread t([name, body = std::move(body)] { run_daemon(name, body); });
    t.detach();
  } catch (const std::system_error& e) {
    throw thread_start_failure(name, e);
  }
}

PlatformError thread_start_failure(const std::string& name, const std::system_error& failure) {
  return PlatformError("无法启动线程“" + name + "”：" + os_error_text(failure.code().value()), failure.code().value());
}

ThreadRegistration::ThreadRegistration(std::string name) {
  ThreadRegistry& r = thread_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.threads[current_thread_id()].push_back(std::move(name));
}

ThreadRegistration::~ThreadRegistration() {
  ThreadRegistry& r = thread_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto it = r.threads.find(current_thread_id());
  if (it == r.threads.end()) return;
  it->second.pop_back();
  if (it->second.empty()) r.threads.erase(it);
}

std::string current_thread_name() {
  ThreadRegistry& r = thread_registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  auto it = r.threads.find(current_thread_id());
  return it == r.threads.end() ? std::string() : it->second.back();
}

long current_thread_id() { return static_cast<long>(::gettid()); }

std::vector<ThreadStack> capture_registered_stacks(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> one_at_a_time(capture_mutex());
  install_capture_handler();

  std::vector<ThreadStack> result;
  const long self = current_thread_id();
  result.push_back(ThreadStack{self, current_thread_name(), outermost_first(capture_stack(0, kMaxFrames))});

  std::vector<std::pair<long, std::string>> others;
  {
    ThreadRegistry& r = thread_registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (const auto& [tid, names] : r.threads)
      if (tid != self) others.emplace_back(tid, names.back());
  }

  const pid_t pid = ::getpid();
  std::vector<std::pair<size_t, Slot*>> pending;  // index in result, slot
  for (auto& [tid, name] : others) {
    Slot* slot = arm_slot(tid);
    if (slot && ::syscall(SYS_tgkill, pid, tid, g_capture_signal) != 0) {
      int err = errno;
      int expected = kArmed;
      if (slot->state.compare_exchange_strong(expected, kFree)) slot->tid.store(0);
      if (err == ESRCH) continue;  // ended since it was listed
      slot = nullptr;
    }
    result.push_back(ThreadStack{tid, std::move(name), {}});
    if (slot) pending.emplace_back(result.size() - 1, slot);
  }

  auto all_answered = [&] {
    return std::all_of(pending.begin(), pending.end(), [](const auto& p) {
      return p.second->state.load(std::memory_order_acquire) == kDone;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!all_answered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  for (auto& [index, slot] : pending) {
    int expected = kArmed;
    if (slot->state.compare_exchange_strong(expected, kFree, std::memory_order_acq_rel)) {
      slot->tid.store(0, std::memory_order_release);  // no answer: listed without frames
      continue;
    }
    // The handler has started; it only has to finish copying addresses.
    for (int i = 0; i < 1000 && slot->state.load(std::memory_order_acquire) == kWriting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (slot->state.load(std::memory_order_acquire) != kDone) continue;  // slot stays retired
    std::vector<void*> frames(slot->frames, slot->frames + slot->count.load(std::memory_order_relaxed));
    // Drop the handler and the signal trampoline: the thread's own stack
    // starts at the instruction it was interrupted at.
    auto pc = reinterpret_cast<void*>(slot->pc.load(std::memory_order_relaxed));
    auto start = std::find(frames.begin(), frames.end(), pc);
    if (start != frames.end()) frames.erase(frames.begin(), start);
    release_slot(*slot);
    result[index].frames = outermost_first(std::move(frames));
  }
  return result;
}

void StopEvent::set() {
  {
    std::lock_guard lock(mutex_);
    set_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

bool StopEvent::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return set_.load(std::memory_order_acquire); });
}

}  // namespace kestrune::platform
