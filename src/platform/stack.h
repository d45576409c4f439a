#pragma once
// Call stacks of the current thread, for crash reports and stall diagnostics.
#include <string>
#include <vector>

namespace kestrune::platform {

// Raw return addresses of the calling thread, innermost first.
std::vector<void*> capture_stack(int skip = 0, int max_frames = 64);

// One readable line per frame ("module(function+0x1f) [0x...]", demangled where
// possible), innermost first. Not async-signal-safe.
std::vector<std::string> symbolize(const std::vector<void*>& frames);

// Demangles an Itanium ABI name; returns the input when it is not one.
std::string demangle(const char* mangled);

// Gives the calling thread an alternate signal stack for its lifetime (when it
// has none yet), so that a fatal-signal handler can run even after a stack
// overflow.
class ScopedSignalStack {
 public:
  ScopedSignalStack();
  ~ScopedSignalStack();
  ScopedSignalStack(const ScopedSignalStack&) = delete;
  ScopedSignalStack& operator=(const ScopedSignalStack&) = delete;

 private:
  char* memory_ = nullptr;
};

}  // namespace kestrune::platform
