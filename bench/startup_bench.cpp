// Start-up time: from process start to the first mapped main window, beside a
// bare `wish` window of the same size started the same way (and, when named,
// another build of the program), runs taken in turn so that all meet the same
// machine load. Needs a display (run under xvfb-run).
//   startup_bench [runs] [other build's program]
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mainwindow/window_state.h"
#include "support/x11_windows.h"

namespace kestrune::bench::startup_bench {

namespace fs = std::filesystem;

namespace {

struct Figures {
  std::vector<double> wall;
  std::vector<double> cpu;  // the child's CPU time until it was killed at the mapped window
  double median(std::vector<double> v) const {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

double cpu_ms(const rusage& r) {
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(r.ru_utime) + ms(r.ru_stime);
}

// Starts `argv`, waits for its window titled `title`, kills it. False when no
// window came.
bool one_run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& title,
             Figures& out) {
  std::vector<std::string> env_copy = env;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    for (auto& kv : env_copy) ::putenv(kv.data());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  auto window = kestrune::testing::wait_for_mapped_window(title, 20000);
  auto t1 = std::chrono::steady_clock::now();
  ::kill(pid, SIGKILL);
  rusage usage{};
  ::wait4(pid, nullptr, 0, &usage);
  if (!window) return false;
  out.wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  out.cpu.push_back(cpu_ms(usage));
  return true;
}

}  // namespace

int startup_bench_main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  if (!kestrune::testing::display_available()) {
    std::fprintf(stderr, "startup_bench: no display (run it under xvfb-run)\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  const std::string geometry = kestrune::initial_window_geometry(DisplayWidth(display, DefaultScreen(display)),
                                                                 DisplayHeight(display, DefaultScreen(display)));
  XCloseDisplay(display);

  std::string tmpl = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  fs::path dir = tmpl;
  fs::path exe = dir / "tolvendrix";
  fs::copy_file(KESTRUNE_APP_BINARY, exe);
  // The other build runs from a folder of its own, under the same name.
  const bool other = argc > 2;
  fs::path other_exe = dir / "other" / "tolvendrix";
  if (other) {
    fs::create_directories(other_exe.parent_path());
    fs::copy_file(argv[2], other_exe);
  }
  fs::create_directories(dir / "run");
  std::vector<std::string> env = {"APPDATA=" + (dir / "roaming").string(), "LOCALAPPDATA=" + (dir / "local").string(),
                                  "XDG_RUNTIME_DIR=" + (dir / "run").string()};
  const std::string wish_title = "startup-bench-wish";
  const fs::path script = dir / "bare.tcl";
  std::ofstream(script) << "wm title . {" << wish_title << "}\nwm geometry . " << geometry << "\n";

  Figures app, wish, earlier;
  for (int i = 0; i < runs; ++i) {
    if (!one_run({exe.string(), "--updated"}, env, "KestruneAI 2026v05.07", app))
      std::fprintf(stderr, "run %d: no program window\n", i);
    if (other && !one_run({other_exe.string(), "--updated"}, env, "KestruneAI 2026v05.07", earlier))
      std::fprintf(stderr, "run %d: no window of the other build\n", i);
    if (!one_run({"/usr/bin/wish", script.string()}, env, wish_title, wish))
      std::fprintf(stderr, "run %d: no wish window\n", i);
  }
  // Apart from the runs above, whose CPU time stops at the first map: the
  // borderless window carries its frameless hints from the start and the
  // taskbar registration marks it a normal window (then withdraws it and shows
  // it again 40 ms later). From the first map to that mark.
  std::vector<double> chrome;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> env_copy = env;
    pid_t pid = ::fork();
    if (pid == 0) {
      for (auto& kv : env_copy) ::putenv(kv.data());
      ::execl(exe.c_str(), exe.c_str(), "--updated", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto window = kestrune::testing::wait_for_mapped_window("KestruneAI 2026v05.07", 20000);
    const auto mapped = std::chrono::steady_clock::now();
    if (window && kestrune::testing::wait_for_property(*window, "_NET_WM_WINDOW_TYPE", 20000))
      chrome.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - mapped).count());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  fs::remove_all(dir);
  if (app.wall.empty() || wish.wall.empty()) return 1;
  auto line = [](const char* what, const Figures& f) {
    std::vector<double> v = f.wall;
    std::sort(v.begin(), v.end());
    std::printf("%-8s median %7.1f ms (min %7.1f, max %7.1f), CPU median %6.1f ms over %zu runs\n", what,
                f.median(f.wall), v.front(), v.back(), f.median(f.cpu), v.size());
  };
  std::printf("start-up to the first mapped window (%s):\n", geometry.c_str());
  line("program", app);
  if (!earlier.wall.empty()) line("other", earlier);
  line("wish", wish);
  std::printf("program / wish: wall %.2f, CPU %.2f\n", app.median(app.wall) / wish.median(wish.wall),
              app.median(app.cpu) / wish.median(wish.cpu));
  if (!earlier.wall.empty())
    std::printf("other / wish:   wall %.2f, CPU %.2f\n", earlier.median(earlier.wall) / wish.median(wish.wall),
                earlier.median(earlier.cpu) / wish.median(wish.cpu));
  if (!chrome.empty()) {
    std::sort(chrome.begin(), chrome.end());
    std::printf("first map to the registered undecorated window: median %.1f ms, max %.1f ms over %zu runs\n",
                chrome[chrome.size() / 2], chrome.back(), chrome.size());
  }
  return 0;
}

}  // namespace kestrune::bench::startup_bench
