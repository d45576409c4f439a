// The results pane while 20 large results arrive at once: 4K JPEG and PNG
// files handed over together from 20 threads, as a batch's tasks do. Prints
// the Tk thread's busy time per card, the longest single pass of the event
// loop (the longest the window could not answer) and the time until the last
// card shows. The busy time is that of the UI-queue ticks that ran a
// hand-over or showed a card. Needs a display (run it under xvfb-run).
//   preview_bench [rounds]
#include <stdlib.h>
#include <unistd.h>

#include <vips/vips8>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_folder.h"
#include "imaging/image_bytes.h"
#include "mainwindow/preview/preview_runtime.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/product_image_app.h"
#include "smoke.h"

namespace kestrune::bench::preview_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kResults = 20;

// A 4K picture with some structure, so neither encoder makes it trivially small.
vips::VImage picture(int seed) {
  const int width = kestrune::bench::full_or_smoke(3840, 384), height = kestrune::bench::full_or_smoke(2160, 216);
  vips::VImage xy = vips::VImage::xyz(width, height);
  vips::VImage x = xy[0], y = xy[1];
  vips::VImage r = (x * 0.07 + seed * 13) % 256;
  vips::VImage g = (y * 0.11 + x * 0.02) % 256;
  vips::VImage b = ((x + y) * 0.05 + vips::VImage::gaussnoise(width, height) * 3) % 256;
  return r.bandjoin({g, b}).cast(VIPS_FORMAT_UCHAR);
}

struct Round {
  double busy_ms = 0;        // Tk thread busy in UI-queue ticks that ran hand-overs or cards
  double longest_ms = 0;     // the longest single pass
  double last_card_ms = 0;   // from the hand-over to the last card
  double longest_tick_ms = 0;
};

Round run_round(const fs::path& runtime, const std::vector<fs::path>& files) {
  ProductImageApp::Options options;
  options.runtime_dir = runtime;
  ProductImageApp app({}, options);
  app.pages().workspace()->show_editor();
  for (int i = 0; i < 30; ++i) app.tk().update();

  auto hook = app.results_previews().hook();
  std::barrier start(kResults);
  std::vector<std::thread> producers;
  const auto t0 = Clock::now();
  for (int i = 0; i < kResults; ++i) {
    producers.emplace_back([&, i] {
      start.arrive_and_wait();
      hook(files[i]);
    });
  }
  for (auto& t : producers) t.join();

  Round r;
  size_t ticks = app.queues().stats().ticks;
  while (app.results_previews().cards().size() < static_cast<size_t>(kResults) ||
         app.results_previews().pictures_pending()) {
    const auto a = Clock::now();
    app.tk().update();
    const double pass = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
    r.longest_ms = std::max(r.longest_ms, pass);
    // Every hand-over and every card runs inside a tick of the UI queue.
    const auto& stats = app.queues().stats();
    if (stats.ticks != ticks) {
      ticks = stats.ticks;
      if (stats.last_ui_calls > 0) r.busy_ms += std::chrono::duration<double, std::milli>(stats.last).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (Clock::now() - t0 > std::chrono::seconds(120)) break;
  }
  r.last_card_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.longest_tick_ms = std::chrono::duration<double, std::milli>(app.queues().stats().longest).count();
  return r;
}

}  // namespace

int preview_bench_main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto folder = kestrune::bench::window_bench_folder("kestrune-preview");
  if (!folder) return 2;
  const fs::path dir = *folder;

  std::vector<Round> results;
  try {
    kestrune::imaging::ensure_image_library();
    std::vector<fs::path> files;
    for (int i = 0; i < kResults; ++i) {
      const bool jpeg = i % 2 == 0;
      const fs::path p = dir / ("result_" + std::to_string(i) + (jpeg ? ".jpg" : ".png"));
      const std::string bytes = jpeg ? kestrune::imaging::encode_jpeg(picture(i), 92)
                                     : kestrune::imaging::encode_png(picture(i), 6);
      FILE* f = std::fopen(p.c_str(), "wb");
      if (!f) return 2;
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
      files.push_back(p);
    }
    for (int i = 0; i < rounds; ++i) results.push_back(run_round(dir / "runtime", files));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "preview_bench: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  for (size_t i = 0; i < results.size(); ++i) {
    const Round& r = results[i];
    std::printf("round %zu: %d results (3840x2160, half JPEG, half PNG) handed over at once: Tk thread busy %.1f ms "
                "(%.2f ms per card), longest event-loop pass %.1f ms, longest UI-queue tick %.1f ms, last card "
                "after %.0f ms\n",
                i + 1, kResults, r.busy_ms, r.busy_ms / kResults, r.longest_ms, r.longest_tick_ms, r.last_card_ms);
  }
  return 0;
}

}  // namespace kestrune::bench::preview_bench
