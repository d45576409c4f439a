// The program as shipped, plus a driver that scripted whole-program runs use:
// it only exists in this test build, never in the shipped executable.
//
// KESTRUNE_DRIVE_DIR names a folder. Every 50 ms the Tk thread takes the file
// "command" from it (renamed away before it is read, so a command runs once)
// and writes its answer to "reply" (written beside and renamed into place):
//   press <widget name>   invokes the widget as a user's press does
//   invoke <Tk path>      invokes a button that has no name of its own (the
//                         buttons of a window opened on the way, such as
//                         closing's "立即退出")
//   progress              the run bar's progress as "<value>/<maximum>"
//   status                what runs: "worker=<0|1> recovery=<0|1>
//                         preflight=<0|1> start=<state of start_btn>
//                         progress=<value>/<maximum>"
//   log                   the log pane's text (several lines)
//   mark <name>           starts the heartbeat's next section
// KESTRUNE_KILL_AT names a kill point (core/kill_points.h): the program ends
// itself with SIGKILL the first time it passes there, as a kill at that
// moment would end it.
// Beside the driver, a 10 ms heartbeat timer records how late the Tk thread
// ran it: every lateness over 20 ms goes to "stalls.log" as it happens, with
// the time since start, the section, the Tk thread's CPU time since the beat
// before and the drain tick's last figures, and "heartbeat.log" gets the
// figures every second, whole and per section. The thread's CPU time stands
// beside each wall time: a late beat whose gap holds little CPU time was a
// loaded machine, not work on the thread.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/kill_points.h"
#include "entry/launch.h"
#include "entry/ui_watchdog.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/window_names.h"
#include "platform/allocator.h"
#include "platform/keystore.h"
#include "platform/threads.h"
#include "workspace/shell/visual_workspace.h"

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

void mark_section(const std::string& name, const fs::path& dir);

std::string answer(ProductImageApp& app, const std::string& line, const fs::path& dir) {
  std::istringstream words(line);
  std::string verb, name;
  words >> verb >> name;
  if (verb == "press") {
    std::optional<std::string> widget = app.widget(name);
    if (!widget) return "error no widget " + name;
    app.tk().eval({*widget, "invoke"});
    return "ok";
  }
  if (verb == "invoke") {
    if (app.tk().eval({"winfo", "exists", name}) != "1") return "error no window " + name;
    app.tk().eval({name, "invoke"});
    return "ok";
  }
  if (verb == "progress") {
    std::optional<std::string> widget = app.widget(window_names::PROGRESS);
    if (!widget) return "error no progress bar";
    return "ok " + app.tk().eval({*widget, "cget", "-value"}) + "/" + app.tk().eval({*widget, "cget", "-maximum"});
  }
  if (verb == "mark") {
    mark_section(name, dir);
    return "ok";
  }
  if (verb == "status") {
    std::optional<std::string> progress = app.widget(window_names::PROGRESS);
    std::optional<std::string> start = app.widget(window_names::START_BTN);
    if (!progress || !start) return "error no run bar";
    const RunControl& run = app.run_control();
    const bool recovering = run.retrieving_results();
    return std::string("ok worker=") + (run.worker_alive() ? "1" : "0") + " recovery=" + (recovering ? "1" : "0") +
           " preflight=" + (run.config_sync_running() ? "1" : "0") + " start=" +
           app.tk().eval({*start, "cget", "-state"}) + " progress=" + app.tk().eval({*progress, "cget", "-value"}) +
           "/" + app.tk().eval({*progress, "cget", "-maximum"});
  }
  if (verb == "log") {
    std::optional<std::string> text = app.widget(window_names::LOG_TEXT);
    if (!text) return "error no log pane";
    return "ok\n" + app.tk().eval({*text, "get", "1.0", "end"});
  }
  if (verb == "home_notice") {
    if (!app.pages().workspace()) return "error no workspace";
    const std::string notice = app.pages().workspace()->home() + ".notice";
    if (app.tk().eval({"winfo", "exists", notice}) != "1") return "ok\n";
    return "ok\n" + app.tk().eval({notice, "cget", "-text"});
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
      reply = answer(app, line, dir);
    } catch (const std::exception& e) {
      reply = std::string("error ") + e.what();
    }
    write_atomically(dir / "reply", line + "\n" + reply + "\n");
  });
}

// The lateness of the heartbeat, kept per section of a run (the driver's
// "mark <name>" starts the next one), with the window's drain tick beside it.
struct Section {
  std::string name;
  long long beats = 0;
  long long over_50ms = 0;
  Clock::duration longest{};
  std::vector<long long> by_ms = std::vector<long long>(1001, 0);  // the last bucket: a second or more
  // The Tk thread's CPU time: in the gap before the latest beat of all, the
  // longest of any gap, the gaps that held more than 50 ms of it, and the
  // section's whole CPU and wall time.
  double longest_cpu_ms = 0;
  double most_cpu_ms = 0;
  long long over_50ms_cpu = 0;
  double cpu_ms = 0;
  double wall_ms = 0;

  long long percentile_ms(double share) const {
    if (beats == 0) return 0;
    const long long wanted = static_cast<long long>(share * static_cast<double>(beats));
    long long seen = 0;
    for (std::size_t ms = 0; ms < by_ms.size(); ++ms) {
      seen += by_ms[ms];
      if (seen > wanted) return static_cast<long long>(ms);
    }
    return static_cast<long long>(by_ms.size() - 1);
  }
  std::string line() const {
    auto whole = [](double v) { return std::to_string(static_cast<long long>(v + 0.5)); };
    return "section " + name + " beats " + std::to_string(beats) + " longest_ms " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()) + " p99_ms " +
           std::to_string(percentile_ms(0.99)) + " over_50ms " + std::to_string(over_50ms) + " longest_cpu_ms " +
           whole(longest_cpu_ms) + " most_cpu_ms " + whole(most_cpu_ms) + " over_50ms_cpu " +
           std::to_string(over_50ms_cpu) + " cpu_ms " + whole(cpu_ms) + " wall_ms " + whole(wall_ms) + "\n";
  }
};

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Heartbeat {
  Clock::time_point start = Clock::now();
  Clock::time_point due;
  Clock::time_point last_beat = start;
  double last_cpu_ms = thread_cpu_ms();
  Clock::time_point last_report;
  std::vector<Section> done;
  Section current{"start-up"};
  long long beats = 0;
  long long over_50ms = 0;
  Clock::duration longest{};
  // Set once the window exists: its drain tick's figures.
  ProductImageApp* app = nullptr;
};

std::shared_ptr<Heartbeat>& heartbeat() {
  static std::shared_ptr<Heartbeat> beat;
  return beat;
}

long long ms_of(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string drain_text(const Heartbeat& beat) {
  if (!beat.app) return "drain - ";
  const WindowQueues::TickStats& stats = beat.app->queues().stats();
  return "drain last_ms " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stats.last).count()) +
         " ui_calls " + std::to_string(stats.last_ui_calls) + " log_items " + std::to_string(stats.last_log_items);
}

void write_heartbeat(const Heartbeat& beat, const fs::path& dir) {
  std::string text = "beats " + std::to_string(beat.beats) + "\nover_50ms " + std::to_string(beat.over_50ms) +
                     "\nlongest_ms " + std::to_string(ms_of(beat.longest)) + "\n";
  if (beat.app) {
    const WindowQueues::TickStats& stats = beat.app->queues().stats();
    text += "drain_ticks " + std::to_string(stats.ticks) + "\ndrain_longest_ms " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stats.longest).count()) + "\n";
  }
  for (const Section& s : beat.done) text += s.line();
  text += beat.current.line();
  write_atomically(dir / "heartbeat.log", text);
}

void install_heartbeat(ui::Tk& tk, const fs::path& dir) {
  auto beat = std::make_shared<Heartbeat>();
  heartbeat() = beat;
  beat->due = beat->start + 10ms;
  beat->last_report = beat->start;
  auto stalls = std::make_shared<std::ofstream>(dir / "stalls.log", std::ios::app);
  tk.repeat(10ms, [beat, stalls, dir] {
    const Clock::time_point now = Clock::now();
    const Clock::duration late = now > beat->due ? now - beat->due : Clock::duration{};
    beat->due = now + 10ms;
    const long long late_ms = ms_of(late);
    const double cpu = thread_cpu_ms();
    const double gap_cpu = cpu - beat->last_cpu_ms;
    const double gap_wall = std::chrono::duration<double, std::milli>(now - beat->last_beat).count();
    beat->last_cpu_ms = cpu;
    beat->last_beat = now;
    Section& section = beat->current;
    ++section.beats;
    if (late >= section.longest) section.longest_cpu_ms = gap_cpu;
    section.longest = std::max(section.longest, late);
    section.most_cpu_ms = std::max(section.most_cpu_ms, gap_cpu);
    if (gap_cpu > 50) ++section.over_50ms_cpu;
    section.cpu_ms += gap_cpu;
    section.wall_ms += gap_wall;
    ++section.by_ms[static_cast<std::size_t>(std::min<long long>(late_ms, 1000))];
    if (late_ms > 50) ++section.over_50ms;
    ++beat->beats;
    beat->longest = std::max(beat->longest, late);
    if (late_ms > 50) ++beat->over_50ms;
    if (late_ms > 20) {
      // The drain tick's last figures say whether it was the one that ran long.
      *stalls << ms_of(now - beat->start) << " " << late_ms << " " << beat->current.name << " cpu_ms "
              << static_cast<long long>(gap_cpu + 0.5) << " " << drain_text(*beat) << "\n";
      stalls->flush();
    }
    if (now - beat->last_report >= 1s) {
      beat->last_report = now;
      write_heartbeat(*beat, dir);
    }
  });
}

// Ends the heartbeat's current section and starts `name`.
void mark_section(const std::string& name, const fs::path& dir) {
  std::shared_ptr<Heartbeat> beat = heartbeat();
  if (!beat) return;
  beat->done.push_back(std::move(beat->current));
  beat->current = Section{name};
  write_heartbeat(*beat, dir);
}

void install_kill_point() {
  static const char* const named = std::getenv("KESTRUNE_KILL_AT");
  if (!named || !*named) return;
  kill_points::install([](std::string_view point) {
    if (point == named) ::raise(SIGKILL);
  });
}

int driven_entry(int argc, char** argv) {
  install_kill_point();
  platform::ThreadRegistration main_thread("MainThread");
  platform::KeyStore::instance().load_from_environment();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* drive = std::getenv("KESTRUNE_DRIVE_DIR");
  const fs::path dir = drive ? fs::path(drive) : fs::path();
  return run_to_end([&args, dir] {
    StartupSteps steps = default_startup_steps(args);
    steps.make_main_window = [dir, notices = steps.notices] {
      ProductImageApp::Hooks hooks;
      hooks.window_created = [dir](ui::Tk& tk) {
        start_ui_watchdog(tk);
        if (!dir.empty()) install_heartbeat(tk, dir);
      };
      auto app = std::make_shared<ProductImageApp>(hooks);
      notices->show_in(*app);
      if (!dir.empty()) {
        if (heartbeat()) heartbeat()->app = app.get();
        install_driver(*app, dir);
      }
      return std::function<void()>([app] {
        app->mainloop();
        if (heartbeat()) heartbeat()->app = nullptr;
      });
    };
    return steps;
  });
}

}  // namespace
}  // namespace kestrune::entry

int main(int argc, char** argv) {
  kestrune::platform::configure_allocator();
  int status = kestrune::entry::driven_entry(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
