// Start-up time: from process start to the first mapped main window, median
// of several runs. Needs a display (run under xvfb-run).
//   startup_bench [runs]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/x11_windows.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  if (!kestrune::testing::display_available()) {
    std::fprintf(stderr, "startup_bench: no display (run it under xvfb-run)\n");
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  fs::path dir = tmpl;
  fs::path exe = dir / "tolvendrix";
  fs::copy_file(KESTRUNE_APP_BINARY, exe);
  fs::create_directories(dir / "run");
  std::vector<std::string> env = {"APPDATA=" + (dir / "roaming").string(), "LOCALAPPDATA=" + (dir / "local").string(),
                                  "XDG_RUNTIME_DIR=" + (dir / "run").string()};

  std::vector<double> times;
  std::vector<double> chrome_times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      for (auto& kv : env) ::putenv(kv.data());
      ::execl(exe.c_str(), exe.c_str(), "--updated", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto window = kestrune::testing::wait_for_mapped_window("KestruneAI 2026v05.07", 20000);
    auto t1 = std::chrono::steady_clock::now();
    // The borderless window carries its frameless hints from the start; the
    // taskbar registration marks it a normal window (then withdraws it and
    // shows it again 40 ms later): from the first map to that mark.
    if (window && kestrune::testing::wait_for_property(*window, "_NET_WM_WINDOW_TYPE", 20000))
      chrome_times.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!window) {
      std::fprintf(stderr, "run %d: no window\n", i);
      continue;
    }
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  fs::remove_all(dir);
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  std::printf("start-up to first mapped window: median %.1f ms, min %.1f ms, max %.1f ms over %zu runs\n",
              times[times.size() / 2], times.front(), times.back(), times.size());
  if (!chrome_times.empty()) {
    std::sort(chrome_times.begin(), chrome_times.end());
    std::printf("first map to the registered undecorated window: median %.1f ms, max %.1f ms over %zu runs\n",
                chrome_times[chrome_times.size() / 2], chrome_times.back(), chrome_times.size());
  }
  return 0;
}
