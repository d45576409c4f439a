/*
 * Collects return addresses, turns them into text, and separately provides a spare stack for
 * signal handlers. capture_stack yields raw addresses only; symbolize looks up their names later
 * and passes each through demangle.
 */
#include "platform/stack.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace kestrune::platform {

std::vector<void*> capture_stack(int skip, int max_frames) {
  // Leaves room for the dropped frames: skip 2 with max_frames 64 asks for 67 and drops the first
  // 3.
  std::vector<void*> frames(static_cast<size_t>(max_frames + skip + 1));
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  // Clamped to n, so a stack shorter than the skip gives an empty result.
  int first = std::min(n, skip + 1);  // drop this function too
  return std::vector<void*>(frames.begin() + first, frames.begin() + n);
}

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

std::vector<std::string> symbolize(const std::vector<void*>& frames) {
  std::vector<std::string> lines;
  if (frames.empty()) return lines;
  std::unique_ptr<char*, void (*)(void*)> syms(
      ::backtrace_symbols(const_cast<void* const*>(frames.data()), static_cast<int>(frames.size())),
      std::free);
  lines.reserve(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string line = syms ? syms.get()[i] : "?";
    // "module(mangled+0x1f) [0x...]": demangle the part between '(' and '+'.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // "app(_Z3foov+0x1f)" becomes "app(foo()+0x1f)", while "app(+0x1f)" has no name and stays as
    // it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string name = line.substr(open + 1, plus - open - 1);
      line = line.substr(0, open + 1) + demangle(name.c_str()) + line.substr(plus);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

ScopedSignalStack::ScopedSignalStack() {
  stack_t current{};
  // A stack that is already installed is left alone; memory_ stays null and the destructor then
  // does nothing.
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  constexpr size_t kSize = 64 * 1024;
  memory_ = new char[kSize];
  stack_t ss{};
  ss.ss_sp = memory_;
  ss.ss_size = kSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    delete[] memory_;
    memory_ = nullptr;
  }
}

ScopedSignalStack::~ScopedSignalStack() {
  if (!memory_) return;
  stack_t off{};
  // Switched off before the memory is freed. sigaltstack acts on the calling thread, so the object
  // must be destroyed on the thread that made it.
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  delete[] memory_;
}

}  // namespace kestrune::platform
