// The template page's host under the keeper, with the tests' fake host in a
// temporary program folder: the time from `launch` to the tick that takes the
// host's ready report, and the longest Tk-thread turn while the supervision
// tick runs against a host that keeps printing events and rewriting its
// status file. Needs a display (run it under xvfb-run).
//   template_host_bench [launches] [ticks]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench_clock.h"
#include "template_page.h"
#include "fakes/template_host/fake_host_program.h"
#include "mockups/mockup_browser.h"
#include "support/test_support.h"
#include "ui/dialogs.h"
#include "ui/timers.h"

namespace kestrune::bench::template_host_bench {

namespace fs = std::filesystem;
using kestrune::ojson;
using kestrune::bench::Clock;
using kestrune::bench::ms;

int template_host_bench_main(int argc, char** argv) {
  const int launches = argc > 1 ? std::atoi(argv[1]) : 10;
  const int ticks = argc > 2 ? std::atoi(argv[2]) : 200;
  kestrune::testing::TempDir tmp;
  const fs::path program = tmp / "program", root = tmp / "templates";
  fs::create_directories(root);
  kestrune::testing::install_fake_template_host(program, KESTRUNE_FAKE_TEMPLATE_HOST, KESTRUNE_KEEPER);

  kestrune::bench::HostPage page(program);
  auto& tk = page.tk;
  auto& queue = page.queue;
  auto& dialogs = page.dialogs;
  auto& b = page.browser;

  double longest = 0;
  auto until = [&](auto done) {
    const auto deadline = Clock::now() + std::chrono::seconds(240);
    while (!done() && Clock::now() < deadline) {
      const auto a = Clock::now();
      tk->update();
      longest = std::max(longest, ms(a, Clock::now()));
      queue.drain(100, Clock::time_point::max(), [](std::exception_ptr) {});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  until([&] { return tk->eval({"winfo", "ismapped", b.path()}) == "1"; });

  const ojson ready = {{"stage", "ready"}, {"visible", true}, {"ui_ready", true}, {"width", 800}, {"height", 600}};
  std::vector<double> to_ready;
  for (int i = 0; i < launches; ++i) {
    ojson item = {{"id", "t"}, {"title", "模板"}, {"fake_host", ojson::array({{{"print", ready}}, {{"hang", true}}})}};
    const size_t asked = dialogs.calls.size();
    const auto a = Clock::now();
    b.launch(item, root, root / "t.zip");
    // A flag left from the start before counts only once this start runs.
    auto ready_now = [&] { return b.host_process() && b.host_ready(); };
    if (!until([&] { return ready_now() || dialogs.calls.size() > asked; }) || !ready_now()) {
      std::fprintf(stderr, "no ready report: %s\n", dialogs.calls.empty() ? "" : dialogs.calls.back().message.c_str());
      return 1;
    }
    to_ready.push_back(ms(a, Clock::now()));
    dialogs.yes_no_answers.push_back(true);
    b.back();
  }

  // A busy host: an event line and a new status file every few milliseconds.
  ojson script = ojson::array({{{"print", ready}}});
  for (int i = 0; i < ticks * 10; ++i) {
    script.push_back({{"print", {{"stage", "progress"}, {"message", "第 " + std::to_string(i) + " 步"}}}});
    script.push_back({{"status", {{"stage", "progress"}, {"message", "文件 " + std::to_string(i)}}}});
    script.push_back({{"sleep_ms", 2}});
  }
  script.push_back({{"hang", true}});
  b.launch({{"id", "t"}, {"title", "模板"}, {"fake_host", script}}, root, root / "t.zip");
  if (!until([&] { return b.host_process() && b.host_ready(); })) return 1;
  longest = 0;
  const auto busy = Clock::now();
  until([&] { return ms(busy, Clock::now()) > ticks * 250.0; });
  const double stall = longest;
  b.stop_host();

  std::printf("launch to ready (fake host, 250 ms ticks): median %.1f ms, max %.1f ms over %d launches\n",
              kestrune::bench::median(to_ready), *std::max_element(to_ready.begin(), to_ready.end()), launches);
  std::printf("longest Tk-thread turn during %d supervision ticks of a busy host: %.2f ms\n", ticks, stall);
  return 0;
}

}  // namespace kestrune::bench::template_host_bench
