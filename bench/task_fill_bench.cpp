// Filling the task page and changing the style selection, measured on the Tk
// thread of a finished main window, for a playbook of 6 and of 60 styles,
// each style with a picture of its own (800 x 600 PNG unless another width
// is given; the smoke run takes small ones, which a loaded machine decodes in
// time): the fill and the first selection change while no tile is decoded
// yet (cold; the tiles are decoded on workers meanwhile), then, once every
// tile has arrived, the fill and selection changes again (warm). A selection
// change repaints every card; "with redraw" adds Tk's idle redraw of the
// page. Needs a display (run it under xvfb-run).
//   task_fill_bench [selection changes] [picture width]
#include <vips/vips8>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "catalog/default_catalog.h"
#include "core/json_text.h"
#include "mainwindow/layout/window_pages.h"
#include "temp_main_window.h"
#include "workspace/entrances/entrance_rules.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_style_cards.h"
#include "workspace/shell/visual_workspace.h"

namespace kestrune::bench::task_fill_bench {

namespace fs = std::filesystem;
using kestrune::ProductImageApp;
using kestrune::bench::Clock;
using kestrune::bench::median;
using kestrune::bench::ms;

namespace {

const std::vector<int> kCounts = {6, 60};

std::string playbook_name(int count) { return "基准" + std::to_string(count); }

// The entrance "detail_page" with one playbook per count besides its custom
// one; style 0 is the custom style, every other style has its own picture.
int g_picture_width = 800;

void write_catalogue(const fs::path& root) {
  kestrune::ojson doc = kestrune::catalog::build_default_entry_catalog();
  for (auto& category : doc["categories"]) {
    if (category["id"] != "detail_page") continue;
    for (int count : kCounts) {
      kestrune::ojson styles = kestrune::ojson::array();
      for (int i = 0; i < count; ++i) {
        kestrune::ojson style = kestrune::ojson::object();
        style["name"] = "风格" + std::to_string(i);
        style["image"] = "bench/" + std::to_string(count) + "_" + std::to_string(i) + ".png";
        style["prompt"] = "提示词";
        style["prompts"] = kestrune::ojson::array({"一", "二", "三"});
        styles.push_back(style);
        if (i == 0) continue;
        const fs::path file = root / "ui_assets" / "bench" / (std::to_string(count) + "_" + std::to_string(i) + ".png");
        fs::create_directories(file.parent_path());
        const int w = g_picture_width, h = std::max(1, g_picture_width * 3 / 4);
        vips::VImage noise = vips::VImage::gaussnoise(w, h);
        noise.bandjoin({vips::VImage::gaussnoise(w, h), vips::VImage::gaussnoise(w, h)})
            .cast(VIPS_FORMAT_UCHAR)
            .pngsave(file.c_str());
      }
      kestrune::ojson playbook = kestrune::ojson::object();
      playbook["name"] = playbook_name(count);
      playbook["styles"] = styles;
      category["playbooks"].push_back(playbook);
    }
  }
  doc["version"] = 1000000;
  fs::create_directories(root);
  std::ofstream(root / "entry_catalog.json") << doc.dump();
}

struct Figures {
  double cold_fill = 0, cold_select = 0, tiles_arrived = 0, warm_fill = 0;
  std::vector<double> warm_select, warm_select_redraw;
};

}  // namespace

int task_fill_bench_main(int argc, char** argv) {
  const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  if (argc > 2) g_picture_width = std::max(1, std::atoi(argv[2]));
  if (VIPS_INIT("task_fill_bench") != 0) return 1;
  std::vector<Figures> figures;
  {
    kestrune::bench::TempMainWindow window("kestrune-task-fill", write_catalogue);
    ProductImageApp& app = window.app();
    auto& tk = app.tk();
    kestrune::VisualWorkspace& ws = *app.pages().workspace();
    const auto tables = app.entrance_catalog()->tables();
    size_t row = 0;
    while (row < tables->img2img_methods.size() && tables->img2img_methods[row].id != "detail_page") ++row;
    kestrune::workspace::TaskPage& page = ws.task_page();
    size_t decoded = 0;
    for (int count : kCounts) {
      Figures f;
      const std::string name = playbook_name(count);
      // The playbook's position on the playbook page: after the built-in ones.
      const auto list = kestrune::workspace::playbook_list(*tables, tables->img2img_methods[row].title);
      const auto position = static_cast<size_t>(std::find(list.begin(), list.end(), name) - list.begin());
      auto t0 = Clock::now();
      ws.open_img2img_playbook(row, position, name);
      f.cold_fill = ms(t0, Clock::now());
      t0 = Clock::now();
      page.select_task_style(1);
      f.cold_select = ms(t0, Clock::now());
      // Every tile delivered: the UI queue drained by its timer.
      auto& tiles = page.style_cards().tiles();
      t0 = Clock::now();
      while (tiles.size() < static_cast<size_t>(count - 1) && ms(t0, Clock::now()) < 60000) tk.eval({"update"});
      f.tiles_arrived = ms(t0, Clock::now());
      tk.eval({"update"});
      t0 = Clock::now();
      ws.open_img2img_playbook(row, position, name);
      f.warm_fill = ms(t0, Clock::now());
      tk.eval({"update"});
      for (int i = 0; i < changes; ++i) {
        const long long index = 1 + i % (count - 1);
        t0 = Clock::now();
        page.select_task_style(index);
        const auto t1 = Clock::now();
        tk.eval({"update", "idletasks"});
        f.warm_select.push_back(ms(t0, t1));
        f.warm_select_redraw.push_back(ms(t0, Clock::now()));
      }
      // One decode per picture file for the window's life.
      decoded += static_cast<size_t>(count - 1);
      if (tiles.decodes_started() != decoded) std::fprintf(stderr, "unexpected decodes: %zu\n", tiles.decodes_started());
      figures.push_back(std::move(f));
    }
  }
  for (size_t k = 0; k < kCounts.size(); ++k) {
    const Figures& f = figures[k];
    std::printf("%2d styles: fill cold %.1f ms, first selection change cold %.1f ms (tiles decoded on workers, all in %.0f ms)\n",
                kCounts[k], f.cold_fill, f.cold_select, f.tiles_arrived);
    std::printf("%2d styles: fill warm %.1f ms; selection change warm median %.2f ms, max %.2f ms; with redraw median %.2f ms, max %.2f ms\n",
                kCounts[k], f.warm_fill, median(f.warm_select), *std::max_element(f.warm_select.begin(), f.warm_select.end()),
                median(f.warm_select_redraw),
                *std::max_element(f.warm_select_redraw.begin(), f.warm_select_redraw.end()));
  }
  return 0;
}

}  // namespace kestrune::bench::task_fill_bench
