#pragma once
// The failure the platform layer raises. The platform library sits below core
// and cannot use kestrune::Error; core turns this into its own failure type
// where a kind or code matters.
#include <stdexcept>
#include <string>

namespace kestrune::platform {

class PlatformError : public std::runtime_error {
 public:
  // `message` is a Chinese sentence for the user; `os_error` the errno behind
  // it, 0 when there is none.
  explicit PlatformError(const std::string& message, int os_error = 0)
      : std::runtime_error(message), os_error_(os_error) {}

  int os_error() const { return os_error_; }

 private:
  int os_error_;
};

// The operating system's text for an errno value (thread-safe).
std::string os_error_text(int err);

}  // namespace kestrune::platform
