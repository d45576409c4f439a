// The workspace's time on the Tk thread, in the whole window as the program
// builds it: the window's construction (layout with the workspace's sidebar and
// pages, home cards, settings loaded) and a burst of home resizes, with the
// card pictures not yet decoded (cold) and cached (warm). Pictures decode on
// workers; only their photo images are made on the Tk thread. Needs a
// display (run it under xvfb-run).
//   workspace_bench [runs]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "catalog/builtin_tables.h"
#include "catalog/catalog_paths.h"
#include "imaging/image_bytes.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "platform/keystore.h"
#include "workspace/workspace_pictures.h"

namespace kestrune::bench::workspace_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;

namespace {

using kestrune::bench::Clock;
using kestrune::bench::median;
using kestrune::bench::ms;

// A card picture as the catalogue's pictures are: 760 x 310 PNG.
void write_pictures(const fs::path& assets) {
  kestrune::imaging::ensure_image_library();
  fs::create_directories(assets / "entry_cards");
  auto band = [] { return vips::VImage::gaussnoise(760, 310).cast(VIPS_FORMAT_UCHAR); };
  const vips::VImage picture = band().bandjoin({band(), band()});
  const std::string png = kestrune::imaging::encode_png(picture);
  for (const auto& row : kestrune::catalog::builtin_catalog_tables().methods)
    std::ofstream(assets / "entry_cards" / (row.id + ".png"), std::ios::binary) << png;
  std::ofstream(assets / "sidebar_slogan.png", std::ios::binary) << png;
}

// A burst of 12 window widths, each laid out before the next.
double resize_burst(ProductImageApp& app) {
  const auto t0 = Clock::now();
  for (int i = 0; i < 12; ++i) {
    app.tk().eval({"wm", "geometry", ".", std::to_string(1300 + (i % 4) * 200) + "x900"});
    app.tk().eval({"update", "idletasks"});
  }
  return ms(t0, Clock::now());
}

bool cards_painted(ProductImageApp& app) {
  for (size_t i = 0; i < app.pages().workspace()->cards().size(); ++i)
    if (app.pages().workspace()->card_photo(i).empty()) return false;
  return true;
}

}  // namespace

int workspace_bench_main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::string tmpl = (fs::temp_directory_path() / "kestrune-workspace-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  const fs::path dir = tmpl;
  ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  kestrune::platform::KeyStore::instance().load_from_environment();
  write_pictures(kestrune::catalog::catalog_paths(dir / "app").persistent_assets);

  std::vector<double> construct, cold, warm, delivered;
  for (int i = 0; i < runs; ++i) {
    ProductImageApp::Options options;
    options.runtime_dir = dir / "app";
    fs::create_directories(options.runtime_dir);
    const auto built = Clock::now();
    ProductImageApp app({}, options);
    construct.push_back(ms(built, Clock::now()));
    app.tk().eval({"update"});
    cold.push_back(resize_burst(app));
    while (!cards_painted(app) && ms(built, Clock::now()) < 10000) {
      app.tk().eval({"update"});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    delivered.push_back(ms(built, Clock::now()));
    warm.push_back(resize_burst(app));
  }
  fs::remove_all(dir);
  std::printf("window construction (layout, workspace, settings) on the Tk thread: median %.1f ms\n",
              median(construct));
  std::printf("home resize burst (12 widths), cold cache: median %.1f ms (%.2f ms a width)\n", median(cold),
              median(cold) / 12);
  std::printf("home resize burst (12 widths), warm cache: median %.1f ms (%.2f ms a width)\n", median(warm),
              median(warm) / 12);
  std::printf("window built to every card painted: median %.1f ms\n", median(delivered));
  // Picture workers still decoding for a window that timed out are daemons, as
  // in the program: end the way the program does, without running static
  // destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace kestrune::bench::workspace_bench
