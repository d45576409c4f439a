// The program as shipped, plus a driver that scripted whole-program runs use:
// it only exists in this test build, never in the shipped executable.
//
// KESTRUNE_DRIVE_DIR names a folder. Every 50 ms the Tk thread takes the file
// "command" from it (renamed away before it is read, so a command runs once)
// and writes its answer to "reply" (written beside and renamed into place):
//   press <widget name>   invokes the widget as a user's press does
//   progress              the run bar's progress as "<value>/<maximum>"
// Beside the driver, a 10 ms heartbeat timer records how late the Tk thread
// ran it: every lateness over 20 ms goes to "stalls.log" as it happens, with
// the time since start, and "heartbeat.log" gets the figures every second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "entry/launch.h"
#include "entry/ui_watchdog.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "platform/allocator.h"
#include "platform/keystore.h"
#include "platform/threads.h"

namespace kestrune::entry {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void write_atomically(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
}

std::string answer(ProductImageApp& app, const std::string& line) {
  std::istringstream words(line);
  std::string verb, name;
  words >> verb >> name;
  if (verb == "press") {
    std::optional<std::string> widget = app.widget(name);
    if (!widget) return "error no widget " + name;
    app.tk().eval({*widget, "invoke"});
    return "ok";
  }
  if (verb == "progress") {
    std::optional<std::string> widget = app.widget(window_names::PROGRESS);
    if (!widget) return "error no progress bar";
    return "ok " + app.tk().eval({*widget, "cget", "-value"}) + "/" + app.tk().eval({*widget, "cget", "-maximum"});
  }
  return "error unknown command " + verb;
}

void install_driver(ProductImageApp& app, const fs::path& dir) {
  app.tk().repeat(50ms, [&app, dir] {
    const fs::path command = dir / "command";
    const fs::path taken = dir / "command.taken";
    std::error_code ec;
    fs::rename(command, taken, ec);
    if (ec) return;
    std::ifstream in(taken);
    std::string line;
    std::getline(in, line);
    in.close();
    fs::remove(taken, ec);
    std::string reply;
    try {
      reply = answer(app, line);
    } catch (const std::exception& e) {
      reply = std::string("error ") + e.what();
    }
    write_atomically(dir / "reply", line + "\n" + reply + "\n");
  });
}

struct Heartbeat {
  Clock::time_point start = Clock::now();
  Clock::time_point due;
  Clock::time_point last_report;
  long long beats = 0;
  long long over_50ms = 0;
  Clock::duration longest{};
};

void install_heartbeat(ui::Tk& tk, const fs::path& dir) {
  auto beat = std::make_shared<Heartbeat>();
  beat->due = beat->start + 10ms;
  beat->last_report = beat->start;
  auto stalls = std::make_shared<std::ofstream>(dir / "stalls.log", std::ios::app);
  tk.repeat(10ms, [beat, stalls, dir] {
    const Clock::time_point now = Clock::now();
    const Clock::duration late = now > beat->due ? now - beat->due : Clock::duration{};
    beat->due = now + 10ms;
    ++beat->beats;
    beat->longest = std::max(beat->longest, late);
    const auto late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(late).count();
    if (late_ms > 50) ++beat->over_50ms;
    if (late_ms > 20) {
      *stalls << std::chrono::duration_cast<std::chrono::milliseconds>(now - beat->start).count() << " " << late_ms
              << "\n";
      stalls->flush();
    }
    if (now - beat->last_report >= 1s) {
      beat->last_report = now;
      write_atomically(dir / "heartbeat.log",
                       "beats " + std::to_string(beat->beats) + "\nover_50ms " + std::to_string(beat->over_50ms) +
                           "\nlongest_ms " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(beat->longest).count()) +
                           "\n");
    }
  });
}

int driven_entry(int argc, char** argv) {
  platform::ThreadRegistration main_thread("MainThread");
  platform::KeyStore::instance().load_from_environment();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* drive = std::getenv("KESTRUNE_DRIVE_DIR");
  const fs::path dir = drive ? fs::path(drive) : fs::path();
  try {
    StartupSteps steps = default_startup_steps(args);
    steps.make_main_window = [dir] {
      ProductImageApp::Hooks hooks;
      hooks.window_created = [dir](ui::Tk& tk) {
        start_ui_watchdog(tk);
        if (!dir.empty()) install_heartbeat(tk, dir);
      };
      auto app = std::make_shared<ProductImageApp>(hooks);
      if (!dir.empty()) install_driver(*app, dir);
      return std::function<void()>([app] { app->mainloop(); });
    };
    return run_main(steps);
  } catch (...) {
    return crash_path(std::current_exception(), default_crash_steps());
  }
}

}  // namespace
}  // namespace kestrune::entry

int main(int argc, char** argv) {
  kestrune::platform::configure_allocator();
  int status = kestrune::entry::driven_entry(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
