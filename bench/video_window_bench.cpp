// The stand-alone video window against the loopback video relay, which
// answers at once: a text-to-video run of many paragraphs at concurrency 20,
// then an image-to-video run whose references are as large as allowed, so
// that each request body carries about 35 MB of base64. Start is pressed as a
// user presses it; the Tk thread's every turn is timed, and the resident
// memory's peak is taken over each run. The relay runs in a process of its
// own, so the process's CPU time and memory are the program's alone.
// Needs a display (run it under xvfb-run).
//   video_window_bench [text tasks] [image tasks] [MiB per reference]
// (defaults 50, 20 and 25; a reference is cut to the 26214400-byte limit).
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
#include "generation/video/video_image_data_uri.h"
#include "mainwindow/child_windows/child_windows.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/video_window/video_window.h"
#include "relay_process.h"
#include "temp_main_window.h"
#include "tk_turns.h"

namespace kestrune::bench::video_window_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;
using kestrune::VideoGenerationWindow;
using kestrune::testing::VideoRelayFake;
using namespace kestrune::bench;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kVideoBytes = 256 * 1024;

// Task "v<n>" for every POST, done at its first poll, its content generated as
// it is sent.
RelayProcess start_relay(int tasks) {
  auto started = start_relay_process([&](VideoRelayFake& relay) {
    std::vector<kestrune::testing::ProviderReply> posts;
    for (int i = 1; i <= tasks; ++i) {
      const std::string id = "v" + std::to_string(i);
      posts.push_back(kestrune::testing::ProviderReply::json({{"id", id}, {"object", "video"}, {"status", "queued"}}));
      relay.script_task(id, {VideoRelayFake::done(id)});
      relay.script_content(id, {VideoRelayFake::streamed_video(kVideoBytes)});
    }
    relay.script_post(std::move(posts));
    return relay.video_url();
  });
  if (!started) {
    std::fprintf(stderr, "the video relay fake did not start\n");
    std::exit(2);
  }
  return *started;
}

struct RunFigures {
  double wall_s = 0, cpu_s = 0;
  double rss_before_mib = 0, peak_mib = 0;
  std::size_t saved = 0;
  Turns turns;
};

// One run of the window into `out`, started by its Start button.
RunFigures run_window(ProductImageApp& app, TkTurns& loop, VideoGenerationWindow& w, std::size_t expected,
                      const fs::path& out) {
  Turns settle;
  loop.run_until([] { return true; }, settle);
  RunFigures f;
  reset_peak();
  f.rss_before_mib = status_mib("VmRSS");
  const double cpu = process_cpu_s();
  const auto start = Clock::now();
  const std::string start_btn = w.widgets().start_btn;
  const std::string stop_btn = w.widgets().stop_btn;
  app.tk().after(std::chrono::milliseconds(0), [&app, start_btn] { app.tk().eval({start_btn, "invoke"}); });
  const bool ended = loop.run_until(
      [&] {
        return !w.busy() && app.tk().eval({start_btn, "cget", "-state"}) == "normal" &&
               app.tk().eval({stop_btn, "cget", "-state"}) == "disabled";
      },
      f.turns, std::chrono::minutes(30));
  f.wall_s = ms(start, Clock::now()) / 1000.0;
  f.cpu_s = process_cpu_s() - cpu;
  f.peak_mib = status_mib("VmHWM");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(out, ec))
    if (e.path().extension() == ".mp4") ++f.saved;
  if (!ended || f.saved != expected) {
    std::fprintf(stderr, "the run did not end with %zu videos (%zu saved)\n", expected, f.saved);
    std::exit(1);
  }
  return f;
}

void print_run(const char* what, std::size_t videos, const RunFigures& f) {
  std::printf("%s: %zu video(s) in %.2f s, process CPU %.1f ms per video, resident memory %.0f MiB before, "
              "peak %.0f MiB (%+.0f MiB)\n",
              what, videos, f.wall_s, f.cpu_s * 1000.0 / static_cast<double>(videos), f.rss_before_mib,
              f.peak_mib, f.peak_mib - f.rss_before_mib);
  print_turns("Tk thread", f.turns);
}

}  // namespace

int video_window_bench_main(int argc, char** argv) {
  const int text_tasks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int image_tasks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const std::size_t reference_bytes =
      std::min<std::size_t>((argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 25) * kMiB,
                            kestrune::VIDEO_REFERENCE_LIMIT);

  // The relay's process is made before any thread of this one.
  RelayProcess relay = start_relay(text_tasks + image_tasks);
  {
    TempMainWindow window("kestrune-video-window", [](const fs::path&) {});
    ProductImageApp& app = window.app();
    kestrune::BuiltinServiceValues service = *kestrune::builtin_service();
    service.video_url = relay.url;
    service.video_api_key = "sk-video-bench-0001";
    kestrune::replace_builtin_service(std::move(service));
    TkTurns loop(app.tk());
    // The window's start-up (maximising, the first checks) settles first.
    Turns startup;
    loop.run_until([start = Clock::now()] { return ms(start, Clock::now()) > 2000; }, startup);

    auto& vars = app.variables();
    {
      auto w = app.child_windows().open_video_generation_window();
      const fs::path out = app.runtime_dir() / "out-text";
      std::string text;
      for (int i = 1; i <= text_tasks; ++i) text += "第" + std::to_string(i) + "条：旋转展示茶杯，柔和光线\n\n";
      vars.set(w->variables().output_dir_var, out.string());
      vars.set(w->variables().concurrency_var, "20");
      vars.set(w->variables().prompt_count_var, std::to_string(text_tasks));
      app.tk().eval({w->widgets().prompt_text, "insert", "1.0", text});
      const RunFigures f = run_window(app, loop, *w, static_cast<std::size_t>(text_tasks), out);
      std::printf("stand-alone video window, relay answering at once, concurrency 20\n");
      print_run(("  text to video, " + std::to_string(text_tasks) + " paragraphs").c_str(),
                static_cast<std::size_t>(text_tasks), f);
      app.tk().eval({"destroy", w->widgets().win});
    }
    {
      const fs::path refs = app.runtime_dir() / "refs";
      fs::create_directories(refs);
      std::string bytes(reference_bytes, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
      for (int i = 1; i <= image_tasks; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "ref_%03d.jpg", i);
        std::ofstream(refs / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      }
      bytes = std::string();
      auto w = app.child_windows().open_video_generation_window();
      const fs::path out = app.runtime_dir() / "out-image";
      vars.set(w->variables().mode_var, "图生视频");
      vars.set(w->variables().image_dir_var, refs.string());
      vars.set(w->variables().output_dir_var, out.string());
      vars.set(w->variables().concurrency_var, "20");
      vars.set(w->variables().prompt_count_var, std::to_string(image_tasks));
      app.tk().eval({w->widgets().prompt_text, "insert", "1.0", "产品缓慢旋转展示"});
      const RunFigures f = run_window(app, loop, *w, static_cast<std::size_t>(image_tasks), out);
      print_run(("  image to video, " + std::to_string(image_tasks) + " references of " +
                 std::to_string(reference_bytes) + " bytes")
                    .c_str(),
                static_cast<std::size_t>(image_tasks), f);
      app.tk().eval({"destroy", w->widgets().win});
    }
  }
  relay.stop();
  return 0;
}

}  // namespace kestrune::bench::video_window_bench
