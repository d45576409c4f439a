// The batch image tool page on the Tk thread: its construction at start-up,
// a switch from one task to the next (the parameter panel rebuilt and the
// page repainted) and a switch of look, each shown as median and worst run
// with the idle redraw included. Needs a display (run it under xvfb-run).
//   batch_page_bench [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "tools/batch_page/batch_image_tool.h"
#include "ui/tk.h"

namespace kestrune::bench::batch_page_bench {

int batch_page_bench_main(int argc, char** argv) {
  using namespace kestrune;
  using bench::Clock;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  ui::Tk::Options o;
  o.bare = true;
  auto tk = ui::Tk::create(o);
  tk->eval({"wm", "geometry", ".", "1400x900+0+0"});
  tk->eval({"grid", "columnconfigure", ".", 0, "-weight", 1});
  tk->eval({"grid", "rowconfigure", ".", 0, "-weight", 1});
  tk->update();

  std::vector<double> build, first_task, task, look;
  std::unique_ptr<tools::BatchImageTool> page;
  for (int i = 0; i < runs; ++i) {
    if (page) tk->eval({"destroy", page->path()});
    const std::string path = ".batch" + std::to_string(i);
    const auto t0 = Clock::now();
    page = std::make_unique<tools::BatchImageTool>(*tk, path);
    tk->eval({"grid", path, "-row", 0, "-column", 0, "-sticky", "nsew"});
    tk->update();
    build.push_back(bench::ms(t0, Clock::now()));
  }
  const std::size_t cards[] = {0, 1, 2, 3, 5};
  for (int i = 0; i < (runs + 1) * 5; ++i) {
    const auto t0 = Clock::now();
    page->open_mode(cards[i % 5]);
    tk->update();
    (i < 5 ? first_task : task).push_back(bench::ms(t0, Clock::now()));
  }
  for (int i = 0; i < runs * 2; ++i) {
    const auto t0 = Clock::now();
    page->apply_theme(i % 2 == 0);
    tk->update();
    look.push_back(bench::ms(t0, Clock::now()));
  }
  auto show = [](const char* what, const std::vector<double>& v) {
    std::printf("%-26s median %7.2f ms  worst %7.2f ms  (%zu runs)\n", what, bench::median(v),
                *std::max_element(v.begin(), v.end()), v.size());
  };
  show("page construction", build);
  // The first opening of each task; the bare interpreter also makes its
  // first themed entry, combobox and spinbox then, which the main window has
  // made long before.
  show("first opening of a task", first_task);
  show("task switch", task);
  show("look switch", look);
  return 0;
}

}  // namespace kestrune::bench::batch_page_bench
