// The workspace's theme pass on the Tk thread with every page built (the task
// page shown once) and the picture caches warm (home and entrance card
// pictures, both slogans decoded): the main window's whole look switch and the
// workspace's share of it, alternating light and dark; the pictures a switch
// makes (none: the rounded styles are drawn once per window); and the first
// window set-up's 22 rounded button and field pictures. Needs a display (run
// it under xvfb-run).
//   workspace_theme_bench [runs]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "catalog/builtin_tables.h"
#include "catalog/catalog_paths.h"
#include "imaging/image_bytes.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/look.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "platform/keystore.h"
#include "widgets/widget_support.h"

namespace kestrune::bench::workspace_theme_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;

namespace {

using kestrune::bench::Clock;
using kestrune::bench::median;
using kestrune::bench::ms;

void write_pictures(const fs::path& assets) {
  kestrune::imaging::ensure_image_library();
  fs::create_directories(assets / "entry_cards");
  auto band = [] { return vips::VImage::gaussnoise(760, 310).cast(VIPS_FORMAT_UCHAR); };
  const vips::VImage picture = band().bandjoin({band(), band()});
  const std::string png = kestrune::imaging::encode_png(picture);
  for (const auto& row : kestrune::catalog::builtin_catalog_tables().methods)
    std::ofstream(assets / "entry_cards" / (row.id + ".png"), std::ios::binary) << png;
  for (const auto& row : kestrune::catalog::builtin_catalog_tables().img2img_methods)
    std::ofstream(assets / "entry_cards" / (row.id + ".png"), std::ios::binary) << png;
  std::ofstream(assets / "sidebar_slogan.png", std::ios::binary) << png;
  std::ofstream(assets / "sidebar_slogan_light.png", std::ios::binary) << png;
}

void settle(ProductImageApp& app, int millis) {
  const auto end = Clock::now() + std::chrono::milliseconds(millis);
  while (Clock::now() < end) {
    app.tk().eval({"update"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

int workspace_theme_bench_main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  std::string tmpl = (fs::temp_directory_path() / "kestrune-theme-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  const fs::path dir = tmpl;
  ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  kestrune::platform::KeyStore::instance().load_from_environment();
  write_pictures(kestrune::catalog::catalog_paths(dir / "app").persistent_assets);
  {
    ProductImageApp::Options options;
    options.runtime_dir = dir / "app";
    fs::create_directories(options.runtime_dir);
    ProductImageApp app({}, options);
    // Every page shown once, the playbook page filled; then both looks once
    // so that every picture of both is decoded.
    app.pages().workspace()->select_img2img(0);
    app.pages().workspace()->show_img2img_home();
    settle(app, 300);
    app.pages().workspace()->show_img2img_task();
    settle(app, 300);
    app.pages().workspace()->show_home();
    for (const char* mode : {"light", "dark", "light", "dark"}) {
      app.apply_color_theme(mode, false);
      settle(app, 1500);
    }
    auto image_count = [&app] { return kestrune::widgets::split_words(app.tk().eval({"image", "names"})).size(); };
    long long images_made = 0;
    std::vector<double> whole, workspace;
    for (int i = 0; i < runs; ++i) {
      const std::string mode = i % 2 ? "dark" : "light";
      const size_t images_before = image_count();
      const auto t0 = Clock::now();
      app.apply_color_theme(mode, false);
      whole.push_back(ms(t0, Clock::now()));
      images_made += static_cast<long long>(image_count()) - static_cast<long long>(images_before);
      const auto t1 = Clock::now();
      app.pages().workspace()->apply_theme(mode);
      workspace.push_back(ms(t1, Clock::now()));
      settle(app, 50);
    }
    // The first set-up's pictures, drawn again into stores of their own (the
    // elements exist, so only the drawing and the photos count).
    std::vector<double> pictures;
    for (int i = 0; i < runs; ++i) {
      kestrune::RoundedStyleImages fresh;
      const auto t0 = Clock::now();
      kestrune::install_rounded_button_styles(app.tk(), fresh, app.chrome().ui_theme());
      kestrune::install_rounded_field_styles(app.tk(), fresh, app.chrome().ui_theme());
      pictures.push_back(ms(t0, Clock::now()));
    }
    std::printf("images left by %d look switches: %lld\n", runs, images_made);
    std::printf("first set-up's 22 rounded pictures with their layouts: median %.2f ms, worst %.2f ms\n",
                median(pictures), *std::max_element(pictures.begin(), pictures.end()));
    std::printf("look switch (main window and workspace), warm caches: median %.1f ms, worst %.1f ms\n",
                median(whole), *std::max_element(whole.begin(), whole.end()));
    std::printf("workspace apply_theme alone, warm caches: median %.1f ms, worst %.1f ms\n", median(workspace),
                *std::max_element(workspace.begin(), workspace.end()));
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace kestrune::bench::workspace_theme_bench
