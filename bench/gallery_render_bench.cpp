// The all-works page's time on the Tk thread while it draws 80 4K results:
// the longest single stall (laying out the cards, taking in one decoded
// thumbnail, one pass of Tk's event loop) and the time until every thumbnail
// shows, with the photo cache empty (cold) and filled (warm). Thumbnails are
// decoded on the grid's workers. Needs a display (run it under xvfb-run).
//   gallery_render_bench [runs]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "generation/imaging/image_bytes.h"
#include "ui/tk.h"
#include "workspace/gallery_grid.h"

namespace fs = std::filesystem;
using kestrune::bench::Clock;
using kestrune::bench::ms;

namespace {

struct Queue {
  std::mutex mu;
  std::vector<std::function<void()>> items;
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    items.push_back(std::move(fn));
  }
  std::vector<std::function<void()>> take() {
    std::lock_guard lock(mu);
    std::vector<std::function<void()>> out;
    out.swap(items);
    return out;
  }
};

struct Figures {
  double longest_ms = 0;
  double total_ms = 0;
  double layout_ms = 0;   // clearing and laying out the cards
  double deliver_ms = 0;  // the longest take-in of one thumbnail
  double update_ms = 0;   // the longest pass of Tk's event loop (drawing)
};

// Rebuilds the grid for `paths` and runs the Tk thread until every
// thumbnail shows, timing each step the Tk thread takes.
Figures draw(kestrune::ui::Tk& tk, kestrune::workspace::GalleryGrid& grid, Queue& queue,
             const std::vector<std::string>& paths) {
  Figures f;
  auto timed = [&](auto&& step, double& part) {
    const auto a = Clock::now();
    step();
    const double took = ms(a, Clock::now());
    part = std::max(part, took);
    f.longest_ms = std::max(f.longest_ms, took);
  };
  const auto start = Clock::now();
  timed(
      [&] {
        grid.clear();
        grid.place(paths, 5);
      },
      f.layout_ms);
  while (grid.pending() > 0) {
    for (auto& item : queue.take()) timed(item, f.deliver_ms);
    timed([&] { tk.update(); }, f.update_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  timed([&] { tk.update(); }, f.update_ms);
  f.total_ms = ms(start, Clock::now());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  kestrune::imaging::ensure_image_library();
  char pattern[] = "/tmp/gallery_bench_XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  // A 4K result with detail everywhere, as JPEG and as PNG.
  auto band = [] { return vips::VImage::gaussnoise(3840, 2160).cast(VIPS_FORMAT_UCHAR); };
  const vips::VImage picture = band().bandjoin({band(), band()});
  const std::string jpeg = kestrune::imaging::encode_jpeg(picture, 90);
  const std::string png = kestrune::imaging::encode_png(picture);

  auto tk = kestrune::ui::Tk::create();
  tk->eval({"wm", "geometry", ".", "1200x900+0+0"});
  tk->eval({"ttk::frame", ".inner"});
  tk->eval({"pack", ".inner", "-fill", "both", "-expand", 1});
  tk->update();

  std::printf("all-works page, 80 4K results, %d runs (figures: median / worst run)\n", runs);
  for (const auto& [kind, bytes] : {std::pair<std::string, std::string>{"jpeg", jpeg}, {"png", png}}) {
    std::vector<double> cold_longest, cold_total, warm_longest, warm_total;
    for (int run = 0; run < runs; ++run) {
      std::vector<std::string> paths;
      for (int i = 0; i < 80; ++i) {
        const fs::path file = dir / (kind + std::to_string(run) + "_" + std::to_string(i) + "." + kind);
        std::ofstream(file, std::ios::binary) << bytes;
        paths.push_back(file.string());
      }
      Queue queue;
      kestrune::workspace::GalleryGrid grid(
          *tk, ".inner", kestrune::workspace::gallery::ALL_WORKS,
          kestrune::workspace::GalleryTileStyle{.card = true, .sticky = "n", .failure_pad_y = 50, .caption_pad_y = 5},
          {[&queue](std::function<void()> fn) { queue.post(std::move(fn)); }, {}, {}});
      const Figures cold = draw(*tk, grid, queue, paths);
      const Figures warm = draw(*tk, grid, queue, paths);
      std::printf("  %s run %d: cold layout %.1f, take-in %.1f, event loop %.1f ms; warm layout %.1f, event loop %.1f ms\n",
                  kind.c_str(), run, cold.layout_ms, cold.deliver_ms, cold.update_ms, warm.layout_ms, warm.update_ms);
      cold_longest.push_back(cold.longest_ms);
      cold_total.push_back(cold.total_ms);
      warm_longest.push_back(warm.longest_ms);
      warm_total.push_back(warm.total_ms);
      grid.clear();
    }
    auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::printf("  %-4s cold: longest Tk stall %.1f / %.1f ms, all shown after %.0f / %.0f ms\n", kind.c_str(),
                kestrune::bench::median(cold_longest), worst(cold_longest), kestrune::bench::median(cold_total),
                worst(cold_total));
    std::printf("  %-4s warm: longest Tk stall %.1f / %.1f ms, all shown after %.0f / %.0f ms\n", kind.c_str(),
                kestrune::bench::median(warm_longest), worst(warm_longest), kestrune::bench::median(warm_total),
                worst(warm_total));
  }
  fs::remove_all(dir);
  return 0;
}
