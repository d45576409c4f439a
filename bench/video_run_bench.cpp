// The main window's text-to-video run against the loopback video relay, which
// answers at once: a run of many prompts with small videos, then a run of one
// large video. Start is pressed as a user presses it; the run's worker posts
// its video log lines, progress and preview cards to the Tk thread, whose
// every turn is timed. The relay runs in a process of its own, so the
// process's CPU time and memory are the program's alone.
// Needs a display (run it under xvfb-run).
//   video_run_bench [prompts] [MiB per video] [MiB of the large video]
// (defaults 50, 1 and 1024).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "core/builtin_service.h"
#include "fakes/video_relay_fake.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/work_modes.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/window_names.h"
#include "relay_process.h"
#include "temp_main_window.h"
#include "tk_turns.h"

namespace kestrune::bench::video_run_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;
using kestrune::testing::VideoRelayFake;
using namespace kestrune::bench;
namespace names = kestrune::window_names;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The relay: task "s<n>" for each small video, then "big"; each is done at
// its first poll and its content is generated as it is sent.
RelayProcess start_relay(int prompts, std::size_t small, std::size_t big) {
  auto started = start_relay_process([&](VideoRelayFake& relay) {
    std::vector<kestrune::testing::ProviderReply> posts;
    auto task = [&](const std::string& id, std::size_t bytes) {
      posts.push_back(kestrune::testing::ProviderReply::json({{"id", id}, {"object", "video"}, {"status", "queued"}}));
      relay.script_task(id, {VideoRelayFake::done(id)});
      relay.script_content(id, {VideoRelayFake::streamed_video(bytes)});
    };
    for (int i = 1; i <= prompts; ++i) task("s" + std::to_string(i), small);
    task("big", big);
    relay.script_post(std::move(posts));
    return relay.video_url();
  });
  if (!started) {
    std::fprintf(stderr, "the video relay fake did not start\n");
    std::exit(2);
  }
  return *started;
}

std::string state(ProductImageApp& app, std::string_view button) {
  return app.tk().eval({*app.widget(button), "cget", "-state"});
}

struct RunFigures {
  double wall_s = 0, cpu_s = 0;
  double rss_before_mib = 0, peak_mib = 0;
  std::size_t saved = 0;
  Turns turns;
};

// One text-to-video run of `prompts` paragraphs into `out`, started by Start.
RunFigures run_videos(ProductImageApp& app, TkTurns& loop, int prompts, const fs::path& out) {
  fs::create_directories(out);
  std::string text;
  for (int i = 1; i <= prompts; ++i) text += "第" + std::to_string(i) + "条：旋转展示茶杯，柔和光线\n\n";
  auto& vars = app.variables();
  vars.set(names::OUTPUT_DIR_VAR, out.string());
  vars.set(names::WORK_MODE_VAR, "文生视频");
  app.work_modes().apply();
  vars.set(names::VIDEO_MODEL_VAR, "seedance-2.0");
  vars.set(names::VIDEO_GPT_ENABLED_VAR, "0");
  app.tk().eval({*app.widget(names::TEXT_PROMPT_TEXT), "delete", "1.0", "end"});
  app.tk().eval({*app.widget(names::TEXT_PROMPT_TEXT), "insert", "1.0", text});
  Turns settle;
  loop.run_until([] { return true; }, settle);

  RunFigures f;
  reset_peak();
  f.rss_before_mib = status_mib("VmRSS");
  const double cpu = process_cpu_s();
  const auto start = Clock::now();
  app.tk().after(std::chrono::milliseconds(0),
                 [&app] { app.tk().eval({*app.widget(names::START_BTN), "invoke"}); });
  const bool ended = loop.run_until(
      [&] {
        return !app.run_control().worker_alive() && state(app, names::START_BTN) == "normal" &&
               state(app, names::STOP_BTN) == "disabled";
      },
      f.turns, std::chrono::minutes(30));
  f.wall_s = ms(start, Clock::now()) / 1000.0;
  f.cpu_s = process_cpu_s() - cpu;
  f.peak_mib = status_mib("VmHWM");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(out, ec))
    if (e.path().extension() == ".mp4") ++f.saved;
  if (!ended || f.saved != static_cast<std::size_t>(prompts)) {
    std::fprintf(stderr, "the run did not end with %d videos (%zu saved)\n", prompts, f.saved);
    std::exit(1);
  }
  fs::remove_all(out, ec);
  return f;
}

void print_run(const char* what, int videos, const RunFigures& f) {
  std::printf("%s: %d video(s) in %.2f s, process CPU %.1f ms per video (%.2f s in all), "
              "resident memory %.0f MiB before, peak %.0f MiB\n",
              what, videos, f.wall_s, f.cpu_s * 1000.0 / videos, f.cpu_s, f.rss_before_mib,
              f.peak_mib);
  print_turns("Tk thread", f.turns);
}

}  // namespace

int video_run_bench_main(int argc, char** argv) {
  const int prompts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::size_t small_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1;
  const std::size_t big_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1024;

  // The relay's process is made before any thread of this one.
  RelayProcess relay = start_relay(prompts, small_mib * kMiB, big_mib * kMiB);
  {
    TempMainWindow window("kestrune-video-run", [](const fs::path&) {});
    ProductImageApp& app = window.app();
    kestrune::BuiltinServiceValues service = *kestrune::builtin_service();
    service.video_url = relay.url;
    service.video_api_key = "sk-video-bench-0001";
    kestrune::replace_builtin_service(std::move(service));
    TkTurns loop(app.tk());
    // The window's start-up (maximising, the first checks) settles first.
    Turns startup;
    loop.run_until([start = Clock::now()] { return ms(start, Clock::now()) > 2000; }, startup);

    const RunFigures many = run_videos(app, loop, prompts, app.runtime_dir() / "out-many");
    std::printf("text-to-video run, relay answering at once\n");
    print_run(("  " + std::to_string(prompts) + " prompts of " + std::to_string(small_mib) + " MiB").c_str(),
              prompts, many);
    const RunFigures one = run_videos(app, loop, 1, app.runtime_dir() / "out-big");
    print_run(("  one video of " + std::to_string(big_mib) + " MiB").c_str(), 1, one);
  }
  relay.stop();
  return 0;
}

}  // namespace kestrune::bench::video_run_bench
