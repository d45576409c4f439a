#pragma once
// The free mockup page alone in a bare Tk window for the template benchmarks:
// its host is the tests' fake host in a program folder, its UI queue one the
// benchmark drains, its dialogs a recorder. The catalogue and the download
// are the benchmark's to set.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mockups/mockup_browser.h"
#include "ui/dialogs.h"
#include "ui/timers.h"
#include "ui/tk.h"

namespace kestrune::bench {

// A bare Tk of 1200 x 800 pixels with the frame ".page" filling it.
inline std::unique_ptr<ui::Tk> template_page_window() {
  ui::Tk::Options o;
  o.bare = true;
  auto tk = ui::Tk::create(o);
  tk->eval({"wm", "geometry", ".", "1200x800+0+0"});
  tk->eval({"frame", ".page"});
  tk->eval({"pack", ".page", "-fill", "both", "-expand", 1});
  return tk;
}

// The page's services with the dark look and no computer identifier.
inline mockups::MockupBrowser::Services template_page_services(ui::Timers& timers, ui::UiQueue& queue,
                                                               ui::Dialogs& dialogs,
                                                               const std::filesystem::path& program) {
  mockups::MockupBrowser::Services s;
  s.theme = [] { return std::string("dark"); };
  s.timers = &timers;
  s.dialogs = &dialogs;
  s.post = [&queue](std::function<void()> fn) { queue.post(std::move(fn)); };
  s.machine_id = [] { return std::optional<std::string>(); };
  s.program_dir = [program] { return program; };
  return s;
}

// The page for a host's start alone: Tcl timers drive the host's start and
// its supervision, the catalogue is empty and the service address is one
// nobody answers (the hosts of the benchmarks ask it nothing).
struct HostPage {
  explicit HostPage(const std::filesystem::path& program)
      : browser(*tk, ".page", services(program)) {
    tk->eval({"pack", browser.path(), "-fill", "both", "-expand", 1});
  }
  mockups::MockupBrowser::Services services(const std::filesystem::path& program) {
    auto s = template_page_services(page_timers, queue, dialogs, program);
    s.host_timers = &host_timers;
    s.fetch_catalog = [] { return std::vector<ojson>{}; };
    s.base_url = [] { return std::string("http://127.0.0.1:9"); };
    return s;
  }

  std::unique_ptr<ui::Tk> tk = template_page_window();
  ui::ManualTimers page_timers;
  ui::TclTimers host_timers{*tk};
  ui::UiQueue queue;
  ui::RecordingDialogs dialogs;
  mockups::MockupBrowser browser;
};

}  // namespace kestrune::bench
