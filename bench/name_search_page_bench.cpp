// The name search page's Tk thread during a search: a tree of IMAGES images
// in FOLDERS folders is searched for NAMES names from the page's start button
// on, in exact and in contains mode, while the Tk thread runs one event at a
// time; every turn that did work is timed, and the longest is what the user
// waits for at worst. Needs a display (run it under xvfb-run).
//   name_search_page_bench IMAGES FOLDERS NAMES
#include <tcl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_clock.h"
#include "tools/namesearch/image_name_search_page.h"
#include "ui/tk.h"

namespace kestrune::bench::name_search_page_bench {

using namespace kestrune;
namespace fs = std::filesystem;

int name_search_page_bench_main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: name_search_page_bench IMAGES FOLDERS NAMES\n");
    return 2;
  }
  const long images = std::atol(argv[1]), folders = std::max(1L, std::atol(argv[2])), names = std::atol(argv[3]);
  const fs::path dir = fs::temp_directory_path() / fmt::format("name_search_page_bench_{}", getpid());
  fs::create_directories(dir / "Desktop");
  for (long f = 0; f < folders; ++f) fs::create_directories(dir / "tree" / fmt::format("shop{:04}", f));
  for (long i = 0; i < images; ++i)
    std::ofstream(dir / "tree" / fmt::format("shop{:04}", i % folders) / fmt::format("SKU{:07}.jpg", i)) << "jpeg";
  std::string list;
  const long step = std::max(1L, images / std::max(1L, names));
  for (long n = 0; n < names; ++n) list += fmt::format("SKU{:07}\n", (n * step) % std::max(1L, images));
  // The result folders go to this Desktop, not the user's.
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

  ui::Tk::Options o;
  o.bare = true;
  auto tk = ui::Tk::create(o);
  tk->eval({"wm", "geometry", ".", "1300x800+0+0"});
  tools::namesearch::ImageNameSearchPage page(*tk, ".search", {}, {});
  tk->eval({"pack", ".search", "-fill", "both", "-expand", 1});
  tk->update();
  std::printf("name search page over %ld images in %ld folders with %ld names\n", images, folders, names);
  for (const char* mode : {"文件名一致（忽略后缀）", "文件名包含文本"}) {
    tk->eval({"set", page.widgets().mode, mode});
    tk->eval({"set", page.widgets().source, (dir / "tree").string()});
    tk->eval({page.widgets().query, "delete", "1.0", "end"});
    tk->eval({page.widgets().query, "insert", "1.0", list});
    std::vector<double> turns;
    const auto t0 = bench::Clock::now();
    page.start();
    const auto give_up = t0 + std::chrono::minutes(10);
    auto idle = [&] { return !page.worker_alive() && page.queued() == 0 && !page.stop_btn().look().enabled; };
    while (bench::Clock::now() < give_up) {
      const auto a = bench::Clock::now();
      if (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
        turns.push_back(bench::ms(a, bench::Clock::now()));
        continue;
      }
      if (idle()) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double total = bench::ms(t0, bench::Clock::now());
    const std::string status = tk->eval({"set", page.widgets().status});
    std::printf("  %-24s %8.0f ms; Tk turns %zu, longest %.1f ms, over 50 ms %zu; %s\n", mode, total, turns.size(),
                turns.empty() ? 0.0 : *std::max_element(turns.begin(), turns.end()),
                static_cast<std::size_t>(std::count_if(turns.begin(), turns.end(), [](double t) { return t > 50; })),
                status.c_str());
    if (status.rfind("查找完成", 0) != 0) return 1;
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace kestrune::bench::name_search_page_bench
