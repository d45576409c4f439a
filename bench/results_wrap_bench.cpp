// The results pane's ring once it is full: each new result makes every card
// take the file of the card after it. Fills the ring (100 cards, the window's
// bound), then hands over results one at a time and times, for each, the Tk
// thread's CPU and the wall time from the hand-over until the card shows and
// the event loop is idle again (the redraw included). The pictures are
// decoded on the pane's workers; a fill card is timed the same way, beside,
// and so is the window's own idle work (its timers) over the same wall time.
// Needs a display (run it under xvfb-run).
//   results_wrap_bench [wraps] [cards]
#include <stdlib.h>
#include <tcl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_folder.h"
#include "bench_clock.h"
#include "imaging/image_bytes.h"
#include "mainwindow/preview/preview_runtime.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/product_image_app.h"

namespace kestrune::bench::results_wrap_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;
using kestrune::bench::Clock;

namespace {

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Cost {
  double cpu_ms = 0;
  double wall_ms = 0;
};

// Hands `file` over and runs the loop until its card shows and nothing is
// left to do at once; the Tk thread's CPU and the wall time of all of it.
Cost add_one(ProductImageApp& app, const fs::path& file) {
  const long long before = app.results_previews().total();
  const double cpu = thread_cpu_ms();
  const auto start = Clock::now();
  app.results_previews().add(file);
  const auto give_up = start + std::chrono::seconds(60);
  for (;;) {
    if (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) continue;
    const bool shown = app.results_previews().total() > before && !app.results_previews().pictures_pending();
    if (shown || Clock::now() > give_up) break;
    // Waiting on the worker's decode: that time is not the Tk thread's, and
    // a short sleep keeps the polling itself from counting much.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {thread_cpu_ms() - cpu, kestrune::bench::ms(start, Clock::now())};
}

// The Tk thread's CPU while the window has nothing to show, over `wall_ms`.
Cost idle(double wall_ms) {
  const double cpu = thread_cpu_ms();
  const auto start = Clock::now();
  while (kestrune::bench::ms(start, Clock::now()) < wall_ms) {
    if (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {thread_cpu_ms() - cpu, kestrune::bench::ms(start, Clock::now())};
}

void print(const char* what, std::vector<Cost> costs) {
  if (costs.empty()) return;
  std::vector<double> cpu, wall;
  for (const Cost& c : costs) {
    cpu.push_back(c.cpu_ms);
    wall.push_back(c.wall_ms);
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  const auto p90 = [](const std::vector<double>& v) { return v[std::min(v.size() - 1, v.size() * 9 / 10)]; };
  std::printf("  %-6s %4zu results: Tk-thread CPU per result median %5.2f ms, p90 %5.2f, max %5.2f; "
              "wall median %5.1f ms, max %5.1f\n",
              what, costs.size(), cpu[cpu.size() / 2], p90(cpu), cpu.back(), wall[wall.size() / 2], wall.back());
}

}  // namespace

int results_wrap_bench_main(int argc, char** argv) {
  const int wraps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const size_t cards = argc > 2 ? static_cast<size_t>(std::max(1, std::atoi(argv[2]))) : 100;
  const auto folder = kestrune::bench::window_bench_folder("kestrune-wrap");
  if (!folder) return 2;
  const fs::path dir = *folder;
  int status = 0;
  try {
    kestrune::imaging::ensure_image_library();
    // Small results: the decode on the workers is not what is measured.
    const vips::VImage noise = vips::VImage::gaussnoise(480, 360).cast(VIPS_FORMAT_UCHAR);
    const std::string bytes = kestrune::imaging::encode_jpeg(noise.bandjoin({noise, noise}), 85);
    std::vector<fs::path> files;
    for (size_t i = 0; i < cards + static_cast<size_t>(wraps); ++i) {
      const fs::path p = dir / ("商品" + std::to_string(i + 1) + "_1.jpg");
      FILE* f = std::fopen(p.c_str(), "wb");
      if (!f) return 2;
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
      files.push_back(p);
    }
    ProductImageApp::Options options;
    options.runtime_dir = dir / "runtime";
    ProductImageApp app({}, options);
    app.results_previews().set_card_limit(cards);
    app.pages().workspace()->show_editor();
    for (int i = 0; i < 30; ++i) app.tk().update();

    std::vector<Cost> fill, wrap;
    for (size_t i = 0; i < cards; ++i) fill.push_back(add_one(app, files[i]));
    for (size_t i = cards; i < files.size(); ++i) wrap.push_back(add_one(app, files[i]));
    std::vector<double> walls;
    for (const Cost& c : wrap) walls.push_back(c.wall_ms);
    const double typical = kestrune::bench::median(walls);
    std::vector<Cost> quiet;
    for (int i = 0; i < std::min(wraps, 20); ++i) quiet.push_back(idle(typical));
    if (app.results_previews().cards().size() != cards ||
        app.results_previews().total() != static_cast<long long>(files.size())) {
      std::fprintf(stderr, "results_wrap_bench: %zu cards for %lld results\n", app.results_previews().cards().size(),
                   app.results_previews().total());
      status = 1;
    }
    std::printf("results pane, ring of %zu cards, one result at a time\n", cards);
    print("fill", fill);
    print("wrap", wrap);
    print("idle", quiet);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "results_wrap_bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(dir);
  return status;
}

}  // namespace kestrune::bench::results_wrap_bench
