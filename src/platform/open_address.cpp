#include <cerrno>
#include <string>
#include <string_view>

#include "platform/platform_error.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace kestrune::platform {

namespace {

bool starts_with_scheme(std::string_view text, std::string_view scheme) {
  if (text.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

// An absolute http or https address with a host and no blank or control
// character anywhere.
bool is_web_address(std::string_view text) {
  std::string_view rest;
  if (starts_with_scheme(text, "https://")) {
    rest = text.substr(8);
  } else if (starts_with_scheme(text, "http://")) {
    rest = text.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

void open_web_address(const std::string& address) {
  if (!is_web_address(address)) throw PlatformError("无法打开网址：地址无效。", EINVAL);
  SpawnOptions options;
  // Its own group: the browser it starts is not this program's to end.
  options.new_process_group = true;
  const ChildProcess child = spawn_process({"xdg-open", address}, options);
  // xdg-open returns once the browser has the address; nothing waits for it
  // but this reaper, so it leaves no zombie behind.
  spawn_daemon("xdg-open-reaper", [pid = child.pid] { wait_process(pid); });
}

}  // namespace kestrune::platform
