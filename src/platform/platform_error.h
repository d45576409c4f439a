#pragma once
// The failure the platform layer raises. The platform library sits below core
// and cannot use kestrune::Error; core turns this into its own failure type
// where a kind or code matters.
#include <stdexcept>
#include <string>
#include <system_error>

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

// The reason an errno value stands for, as a seller reads it inside a
// Chinese sentence: the common ones (permission, no space, read-only, not
// found, busy, ...) in Chinese, any other as "系统错误：" and the system's
// text. Thread-safe. Every sentence that names the system's reason for a
// failure takes it from here.
std::string os_error_text(int err);
// The same for an error code of the system's or the generic category; any
// other category's own message.
std::string os_error_text(const std::error_code& ec);

}  // namespace kestrune::platform
