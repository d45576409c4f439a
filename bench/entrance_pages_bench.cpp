// The entrance pages' time on the Tk thread: one layout of the entrance page
// (every card sized, placed and painted) and one fill of a playbook page
// (its cards made and painted), with the card pictures not yet decoded
// (cold) and cached (warm). Pictures decode on workers; the Tk thread makes
// only their photo images. Needs a display (run it under xvfb-run).
//   entrance_pages_bench [runs]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "smoke.h"
#include "catalog/catalog_paths.h"
#include "catalog/catalog_tables.h"
#include "imaging/image_bytes.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "platform/keystore.h"
#include "widgets/widget_support.h"
#include "workspace/entrances/entrance_rules.h"
#include "workspace/workspace_pictures.h"

namespace kestrune::bench::entrance_pages_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;

namespace {

using kestrune::bench::Clock;
using kestrune::bench::median;
using kestrune::bench::ms;

// Every picture the entrance and playbook cards of the built-in catalogue
// name, as 640 x 480 PNGs in the per-user picture folder (64 x 48 in a smoke
// run: each card still decodes and shows its own).
size_t write_pictures(const fs::path& assets) {
  kestrune::imaging::ensure_image_library();
  const int width = kestrune::bench::full_or_smoke(640, 64), height = kestrune::bench::full_or_smoke(480, 48);
  auto band = [&] { return vips::VImage::gaussnoise(width, height).cast(VIPS_FORMAT_UCHAR); };
  const std::string png = kestrune::imaging::encode_png(band().bandjoin({band(), band()}));
  const auto& tables = kestrune::catalog::builtin_catalog_tables();
  std::set<std::string> names;
  for (const auto& row : tables.img2img_methods) {
    names.insert(kestrune::workspace::entrance_picture(tables, row.id));
    for (const auto& name : kestrune::workspace::playbook_list(tables, row.title))
      names.insert(kestrune::workspace::playbook_picture(tables, row.id, name));
  }
  for (const auto& name : names) {
    const fs::path file = assets / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << png;
  }
  return names.size();
}

size_t images_on(ProductImageApp& app, const std::vector<std::string>& cards) {
  size_t n = 0;
  for (const auto& card : cards)
    for (const auto& item : kestrune::widgets::split_words(app.tk().eval({card, "find", "all"})))
      if (app.tk().eval({card, "type", item}) == "image") ++n;
  return n;
}

// Runs the event loop until every card of `cards` but the custom playbook
// card shows its picture (at most 10 s).
void wait_for_pictures(ProductImageApp& app, const std::vector<std::string>& cards, size_t expected) {
  const auto t0 = Clock::now();
  while (images_on(app, cards) < expected && ms(t0, Clock::now()) < 10000) {
    app.tk().eval({"update"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

int entrance_pages_bench_main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::string tmpl = (fs::temp_directory_path() / "kestrune-entrance-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  const fs::path dir = tmpl;
  ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  kestrune::platform::KeyStore::instance().load_from_environment();

  const size_t pictures = write_pictures(kestrune::catalog::catalog_paths(dir / "app").persistent_assets);
  std::vector<double> layout_cold, layout_warm, fill_cold, fill_warm;
  size_t entrances = 0, playbook_cards = 0, warm_decodes = 0;
  for (int i = 0; i < runs; ++i) {
    ProductImageApp::Options options;
    options.runtime_dir = dir / "app";
    fs::create_directories(options.runtime_dir);
    ProductImageApp app({}, options);
    app.tk().eval({"wm", "geometry", ".", "1500x900"});
    app.tk().eval({"update"});
    kestrune::VisualWorkspace& ws = *app.pages().workspace();

    // The entrance page: shown, then one layout timed before and after its
    // pictures arrived.
    ws.show_img2img_home();
    app.tk().eval({"update"});
    auto t0 = Clock::now();
    ws.layout_img2img_cards();
    layout_cold.push_back(ms(t0, Clock::now()));
    entrances = ws.img2img_cards().size();
    wait_for_pictures(app, ws.img2img_cards(), entrances);
    const size_t decodes = ws.pictures().decodes_started();
    t0 = Clock::now();
    ws.layout_img2img_cards();
    layout_warm.push_back(ms(t0, Clock::now()));
    warm_decodes += ws.pictures().decodes_started() - decodes;

    // The playbook page of the entrance with the most playbooks: one fill
    // timed cold, then again once its pictures are cached.
    const auto tables = app.entrance_catalog()->tables();
    size_t entrance = 0;
    for (size_t e = 0; e < tables->img2img_methods.size(); ++e)
      if (kestrune::workspace::playbook_list(*tables, tables->img2img_methods[e].title).size() >
          kestrune::workspace::playbook_list(*tables, tables->img2img_methods[entrance].title).size())
        entrance = e;
    t0 = Clock::now();
    ws.select_img2img(entrance);
    fill_cold.push_back(ms(t0, Clock::now()));
    playbook_cards = ws.playbook_cards().size();
    wait_for_pictures(app, ws.playbook_cards(), playbook_cards - 1);
    const size_t decodes_before_warm_fill = ws.pictures().decodes_started();
    t0 = Clock::now();
    ws.select_img2img(entrance);
    fill_warm.push_back(ms(t0, Clock::now()));
    app.tk().eval({"update"});
    warm_decodes += ws.pictures().decodes_started() - decodes_before_warm_fill;
  }
  fs::remove_all(dir);
  std::printf("%zu entrances, %zu playbook cards on the fullest page, %zu picture files, %d runs\n", entrances,
              playbook_cards, pictures, runs);
  std::printf("entrance page layout, cold cache: median %.2f ms (max %.2f)\n", median(layout_cold),
              *std::max_element(layout_cold.begin(), layout_cold.end()));
  std::printf("entrance page layout, warm cache: median %.2f ms (max %.2f)\n", median(layout_warm),
              *std::max_element(layout_warm.begin(), layout_warm.end()));
  std::printf("playbook page fill, cold cache: median %.2f ms (max %.2f)\n", median(fill_cold),
              *std::max_element(fill_cold.begin(), fill_cold.end()));
  std::printf("playbook page fill, warm cache: median %.2f ms (max %.2f)\n", median(fill_warm),
              *std::max_element(fill_warm.begin(), fill_warm.end()));
  std::printf("decodes started by warm layouts and fills: %zu\n", warm_decodes);
  return 0;
}

}  // namespace kestrune::bench::entrance_pages_bench
