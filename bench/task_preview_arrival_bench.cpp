// The Tk thread while a run's results reach the task page: 30 new 4K results
// arrive one after another in the main window's live preview, and after each
// the task page's preview draws again as the workspace's refresh does. Times
// every step the Tk thread takes (the preview's render, each event the loop
// handles: the UI queue's drain, the live preview's own cards, drawing) with
// the thread's own processor time, and reports the longest, on a first pass
// over new files (cold) and a second over the same files (warm: the system's
// file cache holds them). Needs a display (run it under xvfb-run).
//   task_preview_arrival_bench [runs]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <tcl.h>

#include "bench_clock.h"
#include "generation/imaging/image_bytes.h"
#include "mainwindow/product_image_app.h"
#include "temp_main_window.h"
#include "workspace/task_page.h"

namespace fs = std::filesystem;
using kestrune::ProductImageApp;

namespace {

using kestrune::bench::Clock;
using kestrune::bench::median;
using kestrune::bench::ms;

// The Tk thread's own processor time, in ms: a step whose wall time is far
// above it waited for a processor rather than worked.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Figures {
  double longest_ms = 0;  // the longest single step
  double longest_cpu_ms = 0;  // the Tk thread's processor time in that step
  double render_ms = 0;   // the longest render of the task preview
  double loop_ms = 0;     // the longest pass of the event loop
  double total_ms = 0;    // first arrival to the last thumbnail shown
};

// Handles every event pending now, one at a time, timing each.
void events(Figures& f) {
  for (;;) {
    const auto a = Clock::now();
    const double cpu = thread_cpu_ms();
    if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) return;
    const double took = ms(a, Clock::now());
    f.loop_ms = std::max(f.loop_ms, took);
    if (took > f.longest_ms) {
      f.longest_ms = took;
      f.longest_cpu_ms = thread_cpu_ms() - cpu;
    }
  }
}

// One pass: the files arrive one by one; after each the preview draws and the
// Tk thread runs until its thumbnails and the live preview's cards show.
Figures arrive(ProductImageApp& app, const std::vector<fs::path>& files) {
  Figures f;
  kestrune::workspace::TaskPage& page = app.workspace->task_page();
  auto timed = [&](auto&& step, double& part) {
    const auto a = Clock::now();
    const double cpu = thread_cpu_ms();
    step();
    const double took = ms(a, Clock::now());
    part = std::max(part, took);
    if (took > f.longest_ms) {
      f.longest_ms = took;
      f.longest_cpu_ms = thread_cpu_ms() - cpu;
    }
  };
  const auto start = Clock::now();
  for (const fs::path& file : files) {
    timed([&] { app.add_main_preview(file); }, f.render_ms);
    timed([&] { page.render_task_preview(); }, f.render_ms);
    // The live preview numbers its cards as they come; wait for this one and
    // for the preview's thumbnails.
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while ((page.task_preview_pending() > 0 || app.main_preview_cards.size() < std::min<size_t>(
                                                                                  app.main_preview_total, 100)) &&
           Clock::now() < limit) {
      events(f);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  events(f);
  f.total_ms = ms(start, Clock::now());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  kestrune::imaging::ensure_image_library();

  // A 4K result with detail everywhere, as the runs save them (JPEG).
  auto band = [] { return vips::VImage::gaussnoise(3840, 2160).cast(VIPS_FORMAT_UCHAR); };
  const vips::VImage picture = band().bandjoin({band(), band()});
  const std::string jpeg = kestrune::imaging::encode_jpeg(picture, 90);

  std::vector<double> cold_longest, cold_render, cold_loop, cold_total, warm_longest, warm_total, cold_cpu, warm_cpu;
  // One window for every run: the per-user folders are set once, before any
  // thread of it starts.
  kestrune::bench::TempMainWindow window("kestrune-task-preview", [](const fs::path&) {});
  ProductImageApp& app = window.app();
  app.workspace->show_img2img_task();
  // The window's start-up (maximising, the first checks) settles first.
  Figures startup;
  for (const auto until = Clock::now() + std::chrono::seconds(2); Clock::now() < until;) {
    events(startup);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int run = 0; run < runs; ++run) {
    std::vector<fs::path> files;
    for (int i = 0; i < 30; ++i) {
      const fs::path file = app.runtime_dir() / ("out" + std::to_string(run)) / (std::to_string(i) + ".jpg");
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << jpeg;
      files.push_back(file);
    }
    Figures settle;
    const Figures cold = arrive(app, files);
    app.clear_main_previews();
    events(settle);
    const Figures warm = arrive(app, files);
    app.clear_main_previews();
    events(settle);
    std::printf("  run %d: cold longest %.1f ms (%.1f on the processor; render %.1f, event %.1f), all shown after "
                "%.0f ms; warm longest %.1f ms (%.1f on the processor; render %.1f, event %.1f)\n",
                run, cold.longest_ms, cold.longest_cpu_ms, cold.render_ms, cold.loop_ms, cold.total_ms,
                warm.longest_ms, warm.longest_cpu_ms, warm.render_ms, warm.loop_ms);
    cold_cpu.push_back(cold.longest_cpu_ms);
    warm_cpu.push_back(warm.longest_cpu_ms);
    cold_longest.push_back(cold.longest_ms);
    cold_render.push_back(cold.render_ms);
    cold_loop.push_back(cold.loop_ms);
    cold_total.push_back(cold.total_ms);
    warm_longest.push_back(warm.longest_ms);
    warm_total.push_back(warm.total_ms);
  }
  auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("task preview, 30 new 4K results, %d runs (median / worst run)\n", runs);
  std::printf("  cold: longest Tk stall %.1f / %.1f ms (on the processor %.1f / %.1f ms), all shown after %.0f / %.0f ms\n",
              median(cold_longest), worst(cold_longest), median(cold_cpu), worst(cold_cpu), median(cold_total),
              worst(cold_total));
  std::printf("  warm: longest Tk stall %.1f / %.1f ms (on the processor %.1f / %.1f ms), all shown after %.0f / %.0f ms\n",
              median(warm_longest), worst(warm_longest), median(warm_cpu), worst(warm_cpu), median(warm_total),
              worst(warm_total));
  return 0;
}
