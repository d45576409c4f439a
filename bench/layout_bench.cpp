// What the main window's layout adds to its construction: the window built
// with its own layout and with none, each until its first geometry pass is
// done, median of several runs. Needs a display (run it under xvfb-run).
//   layout_bench [runs]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "mainwindow/product_image_app.h"

namespace kestrune::bench::layout_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One window, from construction until Tk has laid it out and mapped it.
double build_once(const fs::path& runtime, bool own_layout) {
  ProductImageApp::Hooks hooks;
  if (!own_layout) {
    // No controls, so no settings to load into them either.
    hooks.build_ui = [](ProductImageApp&) {};
    hooks.load_settings_to_ui = [](ProductImageApp&) {};
  }
  ProductImageApp::Options options;
  options.runtime_dir = runtime;
  const auto t0 = std::chrono::steady_clock::now();
  ProductImageApp app(hooks, options);
  app.tk().eval({"update", "idletasks"});
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int layout_bench_main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const auto folder = kestrune::bench::window_bench_folder("kestrune-layout");
  if (!folder) return 2;
  const fs::path dir = *folder;

  std::vector<double> with_layout, without_layout;
  double first = 0;
  try {
    first = build_once(dir / "runtime", true);  // the process's first window: fonts and tables load
    for (int i = 0; i < runs; ++i) {
      without_layout.push_back(build_once(dir / "runtime", false));
      with_layout.push_back(build_once(dir / "runtime", true));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "layout_bench: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  std::printf("first main window of the process, laid out: %.1f ms\n", first);
  std::printf("main window until laid out: with its layout median %.1f ms (min %.1f), without %.1f ms (min %.1f), "
              "over %d runs\n",
              median(with_layout), *std::min_element(with_layout.begin(), with_layout.end()), median(without_layout),
              *std::min_element(without_layout.begin(), without_layout.end()), runs);
  return 0;
}

}  // namespace kestrune::bench::layout_bench
