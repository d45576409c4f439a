// A stand-in for the template host program. It reads the one launch line,
// records it, and then plays the script found in the item of that line under
// the key "fake_host": a list of steps, each an object with one of
//   {"print": value}       one line on standard output: a string as it is
//                          (broken JSON, an empty line), anything else as JSON
//   {"print_hex": "ff0a"}  raw bytes and a "\n" (lines that are not UTF-8)
//   {"status": value}      the status file, written whole through a rename
//   {"status_raw": "text"} the status file written in place (a torn write)
//   {"status_unrenamed": value}  only the temporary of a status file, as a
//                          host ended before its rename leaves it
//   {"fork": "child"}      a grandchild that sleeps until killed
//   {"fork": "setsid"}     the same in a session of its own
//   {"watch_parent": true} end when the launch line's parent_pid ends
//   {"wait_file": "name"}  wait until the file exists in the root folder
//   {"touch": "name"}      create that empty file in the root folder
//   {"sleep_ms": n}
//   {"hang": true}         sleep until killed
//   {"exit": code}         end with that status
// and ends with status 0 after the last step.
//
// When the launch line names a `parent_hwnd` and a display is there, a plain
// X11 window is reparented into that window first and kept until the end.
//
// Records, in the launch line's root folder: "fake_host_launches.bin" gets
// every byte read from standard input up to its end (so a launch line is
// recorded only once standard input is closed), and "fake_host_pids.txt"
// gets one line "<role> <pid>" for the host and each grandchild, and
// "fake_host_window.txt" the embedded window's id.
#include <fcntl.h>
#include <signal.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/process_tree.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

void append(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, bytes.data(), bytes.size());
  (void)ignored;
  ::close(fd);
}

void print_line(const std::string& bytes) {
  const std::string line = bytes + "\n";
  ssize_t ignored = ::write(1, line.data(), line.size());
  (void)ignored;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The host's view: a plain window living inside the page's frame.
class EmbeddedWindow {
 public:
  EmbeddedWindow(unsigned long parent, const fs::path& record) {
    if (parent == 0 || !std::getenv("DISPLAY")) return;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 150, 0, 0, 0x2060a0);
    XReparentWindow(display_, window, parent, 0, 0);
    XMapWindow(display_, window);
    XSync(display_, False);
    append(record, std::to_string(window) + "\n");
  }
  ~EmbeddedWindow() {
    if (display_) XCloseDisplay(display_);
  }
  EmbeddedWindow(const EmbeddedWindow&) = delete;
  EmbeddedWindow& operator=(const EmbeddedWindow&) = delete;

 private:
  Display* display_ = nullptr;
};

[[noreturn]] void sleep_forever() {
  for (;;) ::pause();
}

void fork_grandchild(const fs::path& pids, bool own_session) {
  const pid_t pid = ::fork();
  if (pid != 0) return;
  if (own_session) ::setsid();
  append(pids, std::string(own_session ? "setsid " : "child ") + std::to_string(::getpid()) + "\n");
  sleep_forever();
}

}  // namespace

int main() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json request = json::parse(input.substr(0, input.find('\n')), nullptr, false);
  if (!request.is_object() || !request.contains("root") || !request["root"].is_string()) {
    std::cerr << "fake template host: no launch line\n";
    return 3;
  }
  const fs::path root = fs::u8path(request["root"].get<std::string>());
  const fs::path status = fs::u8path(request.value("status_file", std::string()));
  const fs::path status_temporary = status.string() + ".tmp";
  const fs::path pids = root / "fake_host_pids.txt";
  append(root / "fake_host_launches.bin", input);
  append(pids, "host " + std::to_string(::getpid()) + "\n");

  const json& hwnd = request["parent_hwnd"];
  const EmbeddedWindow view(hwnd.is_number_unsigned() ? hwnd.get<unsigned long>() : 0, root / "fake_host_window.txt");

  const json& item = request["item"];
  const json script = item.is_object() && item.contains("fake_host") ? item["fake_host"] : json::array();
  for (const json& step : script) {
    if (step.contains("print")) {
      print_line(step["print"].is_string() ? step["print"].get<std::string>() : step["print"].dump());
    } else if (step.contains("print_hex")) {
      print_line(from_hex(step["print_hex"].get<std::string>()));
    } else if (step.contains("status")) {
      std::ofstream(status_temporary, std::ios::binary | std::ios::trunc) << step["status"].dump();
      fs::rename(status_temporary, status);
    } else if (step.contains("status_unrenamed")) {
      std::ofstream(status_temporary, std::ios::binary | std::ios::trunc) << step["status_unrenamed"].dump();
    } else if (step.contains("status_raw")) {
      std::ofstream(status, std::ios::binary | std::ios::trunc) << step["status_raw"].get<std::string>();
    } else if (step.contains("fork")) {
      fork_grandchild(pids, step["fork"] == "setsid");
    } else if (step.contains("watch_parent")) {
      kestrune::platform::watch_parent(request.value("parent_pid", 0L));
    } else if (step.contains("wait_file")) {
      const fs::path gate = root / fs::u8path(step["wait_file"].get<std::string>());
      while (!fs::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (step.contains("touch")) {
      append(root / fs::u8path(step["touch"].get<std::string>()), "");
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("hang")) {
      sleep_forever();
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    }
  }
  return 0;
}
