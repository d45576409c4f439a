// The task page's result preview while a run delivers 30 new 4K results one
// after another: each new result changes the preview's snapshot (its
// revision), so the preview is rebuilt from the last 30 results, every one
// decoded again (the view keeps no cache). Every turn of the Tk thread's
// event loop is timed from the first result until the last rebuild shows.
// Needs a display (run it under xvfb-run).
//   task_preview_bench [interval ms between results, default 1500] [runs]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "four_k_results.h"
#include "tk_turns.h"
#include "widgets/widget_support.h"
#include "workspace/galleries/gallery_grid.h"

namespace kestrune::bench::task_preview_bench {

namespace fs = std::filesystem;
using namespace kestrune::bench;

namespace {

namespace gallery = kestrune::workspace::gallery;

constexpr int kResults = 30;

// The preview as the task page draws it: a rebuild when the snapshot of the
// live preview's last 30 results changed.
struct Preview {
  kestrune::ui::Tk& tk;
  kestrune::workspace::GalleryGrid& grid;
  std::vector<std::string> results;  // the live preview, oldest first
  long long revision = 0;
  std::optional<gallery::TaskPreviewSnapshot> shown;

  void render() {
    const int width = kestrune::widgets::winfo_int(tk, "width", ".preview");
    gallery::TaskPreviewSnapshot snapshot = gallery::task_preview_snapshot(results, revision, width);
    if (shown && *shown == snapshot) return;
    shown = snapshot;
    grid.clear();
    const int columns = gallery::task_preview_columns(width);
    for (int c = 0; c < columns; ++c) tk.eval({"grid", "columnconfigure", ".preview", c, "-weight", 1});
    grid.place(snapshot.paths, columns);
  }
};

}  // namespace

int task_preview_bench_main(int argc, char** argv) {
  const int interval = argc > 1 ? std::atoi(argv[1]) : 1500;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
  char pattern[] = "/tmp/task_preview_bench_XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const auto results = four_k_results();

  auto tk = kestrune::ui::Tk::create();
  tk->eval({"wm", "geometry", ".", "1200x900+0+0"});
  tk->eval({"ttk::frame", ".preview"});
  tk->eval({"pack", ".preview", "-fill", "both", "-expand", 1});
  tk->update();
  TkTurns loop(*tk);

  std::printf("task preview, %d new 4K results %d ms apart, %d runs; Tk-thread turns of all runs\n", kResults, interval,
              runs);
  for (const auto& [kind, bytes] : results) {
    Turns turns;
    std::vector<double> last_shown;
    for (int run = 0; run < runs; ++run) {
      const std::vector<std::string> files = write_results(dir, kind, run, kResults, bytes);
      kestrune::workspace::GalleryGrid grid(*tk, ".preview", gallery::TASK_PREVIEW, kestrune::workspace::GalleryTileStyle{},
                                            {[&loop](std::function<void()> fn) { loop.post(std::move(fn)); }, {}, {}});
      Preview preview{*tk, grid, {}, 0, std::nullopt};
      // One result a timer tick, the render right after it, as the refresh
      // finds a new revision.
      size_t arrived = 0;
      Clock::time_point last_arrival;
      std::function<void()> arrive = [&] {
        preview.results.push_back(files[arrived++]);
        preview.revision += 1;
        last_arrival = Clock::now();
        preview.render();
        if (arrived < files.size()) tk->after(std::chrono::milliseconds(interval), arrive);
      };
      tk->after(std::chrono::milliseconds(0), arrive);
      Turns run_turns;
      if (!loop.run_until([&] { return arrived == files.size() && grid.pending() == 0; }, run_turns))
        std::fprintf(stderr, "gave up waiting for the thumbnails\n");
      last_shown.push_back(ms(last_arrival, Clock::now()));
      turns.merge(run_turns);
      grid.clear();
      tk->update();
    }
    print_turns(kind.c_str(), turns);
    std::printf("  %-12s the last rebuild all shown after %.0f ms (median)\n", "", median(last_shown));
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace kestrune::bench::task_preview_bench
