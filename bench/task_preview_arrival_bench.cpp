// The whole main window while a run's results reach the task page: 30 new
// 4K results arrive one after another in the window's live preview, and
// after each the task page's preview draws again as the workspace's refresh
// does. Every turn of the Tk thread (the arrival with the preview's render,
// the UI queue's drains with the thumbnails' take-in, the live preview's own
// cards, drawing) is timed with its CPU time, on a first pass over new files
// (cold) and a second over the same files (warm: the system's file cache
// holds them). Needs a display (run it under xvfb-run).
//   task_preview_arrival_bench [runs]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "four_k_results.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/product_image_app.h"
#include "temp_main_window.h"
#include "tk_turns.h"
#include "workspace/task_page/task_page.h"

namespace kestrune::bench::task_preview_arrival_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;
using namespace kestrune::bench;

namespace {

// One pass: each file arrives as a run hands it over and the preview draws;
// the Tk thread then runs until its thumbnails and the live preview's card
// show. Returns the time from the first arrival to the last thumbnail.
double arrive(ProductImageApp& app, TkTurns& loop, const std::vector<fs::path>& files, Turns& turns) {
  kestrune::workspace::TaskPage& page = app.pages().workspace()->task_page();
  const auto start = Clock::now();
  for (const fs::path& file : files) {
    app.tk().after(std::chrono::milliseconds(0), [&app, &page, file] {
      app.results_previews().add(file);
      page.render_task_preview();
    });
    loop.run_until(
        [&] {
          return page.task_preview_pending() == 0 &&
                 app.results_previews().cards().size() >=
                     std::min<size_t>(static_cast<size_t>(app.results_previews().total()), 100);
        },
        turns);
  }
  return ms(start, Clock::now());
}

}  // namespace

int task_preview_arrival_bench_main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string jpeg = four_k_results().front().second;

  // One window for every run: its per-user folders are set once, before any
  // thread of it starts.
  TempMainWindow window("kestrune-task-preview", [](const fs::path&) {});
  ProductImageApp& app = window.app();
  TkTurns loop(app.tk());
  app.pages().workspace()->show_img2img_task();
  // The window's start-up (maximising, the first checks) settles first; a
  // smoke run, whose figures mean nothing, waits a tenth as long.
  Turns startup;
  const double settle_ms = full_or_smoke(2000, 200);
  loop.run_until([start = Clock::now(), settle_ms] { return ms(start, Clock::now()) > settle_ms; }, startup);

  Turns cold, warm;
  std::vector<double> cold_total, warm_total;
  for (int run = 0; run < runs; ++run) {
    const fs::path dir = app.runtime_dir() / ("out" + std::to_string(run));
    fs::create_directories(dir);
    std::vector<fs::path> files;
    for (const std::string& path : write_results(dir, "jpeg", run, 30, jpeg)) files.emplace_back(path);
    Turns cold_run, warm_run, between;
    cold_total.push_back(arrive(app, loop, files, cold_run));
    app.results_previews().clear();
    loop.run_until([] { return true; }, between);
    warm_total.push_back(arrive(app, loop, files, warm_run));
    app.results_previews().clear();
    loop.run_until([] { return true; }, between);
    std::printf("run %d\n", run);
    print_turns("cold", cold_run);
    print_turns("warm", warm_run);
    cold.merge(cold_run);
    warm.merge(warm_run);
  }
  std::printf("task preview in the main window, 30 new 4K results, %d runs\n", runs);
  print_turns("cold", cold);
  print_turns("warm", warm);
  std::printf("  all shown after: cold median %.0f ms, warm median %.0f ms\n", median(cold_total), median(warm_total));
  return 0;
}

}  // namespace kestrune::bench::task_preview_arrival_bench
