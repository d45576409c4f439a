// The Tk thread of the batch image tool page while it works: the longest gap
// between the ticks of a 5 ms timer, first during a renaming run over many
// files (the page's own start, collection and worker), then while 4K result
// previews render (thumbnails decoded on the picture workers). Needs a display
// (run it under xvfb-run). Works in a temporary folder it removes.
//   batch_stall_bench [files] [previews]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bench_clock.h"
#include "four_k_results.h"
#include "platform/paths.h"
#include "tools/batch_page/batch_image_tool.h"
#include "ui/tk.h"

namespace kestrune::bench::batch_stall_bench {

namespace fs = std::filesystem;

int batch_stall_bench_main(int argc, char** argv) {
  using namespace kestrune;
  using bench::Clock;
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  const int previews = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  ui::Tk::Options o;
  o.bare = true;
  auto tk = ui::Tk::create(o);
  tk->eval({"wm", "geometry", ".", "1400x900+0+0"});
  tk->eval({"grid", "columnconfigure", ".", 0, "-weight", 1});
  tk->eval({"grid", "rowconfigure", ".", 0, "-weight", 1});

  std::mutex mutex;
  std::deque<std::function<void()>> posted;
  tools::BatchToolHost host;
  host.post = [&](std::function<void()> fn) {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(fn));
  };
  tools::BatchImageTool page(*tk, ".batch", host);
  tk->eval({"grid", ".batch", "-sticky", "nsew"});
  tk->update();

  // One pass of the event loop as the main window runs it: the queue drained,
  // then Tk's own events; the gap is measured between passes.
  double worst = 0, worst_queue = 0, worst_update = 0;
  Clock::time_point last = Clock::now();
  auto pass = [&] {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(posted);
    }
    const auto d0 = Clock::now();
    for (auto& fn : now) fn();
    const auto d1 = Clock::now();
    tk->update();
    worst_queue = std::max(worst_queue, bench::ms(d0, d1));
    worst_update = std::max(worst_update, bench::ms(d1, Clock::now()));
    const auto t = Clock::now();
    worst = std::max(worst, bench::ms(last, t));
    last = t;
  };

  const fs::path root = platform::make_temp_dir("batch-stall-bench-");
  const fs::path source = root / "photos";
  for (int i = 0; i < files; ++i) {
    const fs::path folder = source / ("f" + std::to_string(i / 500));
    fs::create_directories(folder);
    std::ofstream(folder / ("p" + std::to_string(i) + ".jpg")) << "x";
  }
  page.open_mode(0);
  tk->eval({"set", page.variables().source, source.string()});
  pass();
  worst = 0;
  last = Clock::now();
  const auto t0 = Clock::now();
  page.start();
  while (page.running()) pass();
  const double rename_wall = bench::ms(t0, Clock::now());
  std::printf("rename %d files: %.0f ms, longest Tk-thread gap %.1f ms, status \"%s\"\n", files, rename_wall, worst,
              page.value(page.variables().status).c_str());

  const auto results = bench::four_k_results();
  const auto paths = bench::write_results(root, "png", 0, previews, results[1].second);
  page.set_mode("table_runner");
  worst = worst_queue = worst_update = 0;
  last = Clock::now();
  const auto t1 = Clock::now();
  for (const auto& path : paths) {
    page.add_runner_preview(path);
    pass();
  }
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (std::stoi(tk->eval({"llength", tk->eval({"winfo", "children", page.widgets().preview_host})})) < previews &&
         Clock::now() < deadline)
    pass();
  std::printf("%d 4K previews: %.0f ms until all shown, longest Tk-thread gap %.1f ms (queue %.1f, update %.1f)\n",
              previews, bench::ms(t1, Clock::now()), worst, worst_queue, worst_update);
  fs::remove_all(root);
  return 0;
}

}  // namespace kestrune::bench::batch_stall_bench
