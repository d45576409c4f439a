// The all-works page's Tk thread while it draws 80 4K results: every turn of
// the event loop (the render, each batch of cards, each drain tick taking in
// decoded thumbnails, each redraw) is timed, with the photo cache empty
// (cold) and filled (warm). Thumbnails are decoded on the grid's workers.
// Needs a display (run it under xvfb-run).
//   gallery_render_bench [runs]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "four_k_results.h"
#include "tk_turns.h"
#include "workspace/galleries/gallery_grid.h"

namespace kestrune::bench::gallery_render_bench {

namespace fs = std::filesystem;
using kestrune::bench::Clock;
using kestrune::bench::ms;
using kestrune::bench::Turns;

namespace {

namespace gallery = kestrune::workspace::gallery;

// The page as the workspace builds it: a canvas, the inner frame as its
// window item spanning its width, the scroll region following the frame.
// With results in the output folder the window shows photos all along (the
// home page's strip of the same folder), so the colour table Tk sets up with
// the X server for the first photo of a display is there before the page
// draws: a photo shown in a label stands for them.
constexpr const char* kPage = R"(
image create photo shown_all_along -width 16 -height 16
label .shown_all_along -image shown_all_along
canvas .works -highlightthickness 0
pack .works -fill both -expand 1
ttk::frame .works.inner -padding 12
.works create window 0 0 -window .works.inner -anchor nw -width 1200
bind .works.inner <Configure> {
  .works configure -scrollregion [list 0 0 [winfo width .works] [expr {max([winfo height .works], [winfo reqheight .works.inner])}]]
}
)";

struct Draw {
  Turns turns;
  double take_in_ms = 0;  // the longest take-in of one thumbnail
  double render_ms = 0;  // the render itself: clearing and laying out
  double shown_ms = 0;   // until every thumbnail shows and the loop is idle
};

// Renders the page for `paths` from a timer, as the workspace does, and runs
// the loop until every thumbnail shows.
Draw draw(kestrune::ui::Tk& tk, kestrune::bench::TkTurns& loop, kestrune::workspace::GalleryGrid& grid,
          const std::vector<std::string>& paths, double& take_in_ms) {
  Draw d;
  take_in_ms = 0;
  const int columns = gallery::all_works_columns(1200);
  bool rendered = false;
  const auto start = Clock::now();
  tk.after(std::chrono::milliseconds(0), [&] {
    const auto a = Clock::now();
    grid.clear();
    for (int c = 0; c < columns; ++c)
      tk.eval({"grid", "columnconfigure", ".works.inner", c, "-weight", 1, "-uniform", "all_works_columns"});
    grid.place(paths, columns);
    d.render_ms = ms(a, Clock::now());
    rendered = true;
  });
  if (!loop.run_until([&] { return rendered && grid.pending() == 0; }, d.turns))
    std::fprintf(stderr, "gave up waiting for the thumbnails\n");
  d.shown_ms = ms(start, Clock::now());
  d.take_in_ms = take_in_ms;
  return d;
}

}  // namespace

int gallery_render_bench_main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  char pattern[] = "/tmp/gallery_bench_XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const auto results = kestrune::bench::four_k_results();

  auto tk = kestrune::ui::Tk::create();
  tk->eval({"wm", "geometry", ".", "1200x900+0+0"});
  tk->eval_script(kPage);
  tk->update();
  kestrune::bench::TkTurns loop(*tk);

  std::printf("all-works page, 80 4K results, %d runs; Tk-thread turns of all runs\n", runs);
  for (const auto& [kind, bytes] : results) {
    Turns cold, warm;
    std::vector<double> cold_render, cold_shown, warm_render, warm_shown, take_in;
    for (int run = 0; run < runs; ++run) {
      const std::vector<std::string> paths =
          kestrune::bench::write_results(dir, kind, run, gallery::ALL_WORKS_PAGE, bytes);
      double take_in_ms = 0;
      auto post = [&loop, &take_in_ms](std::function<void()> fn) {
        loop.post([fn = std::move(fn), &take_in_ms] {
          const auto a = Clock::now();
          fn();
          take_in_ms = std::max(take_in_ms, ms(a, Clock::now()));
        });
      };
      kestrune::workspace::GalleryGrid grid(
          *tk, ".works.inner", gallery::ALL_WORKS,
          kestrune::workspace::GalleryTileStyle{.card = true, .sticky = "n", .failure_pad_y = 50, .caption_pad_y = 5},
          {post, {}, {}});
      const Draw c = draw(*tk, loop, grid, paths, take_in_ms);
      const Draw w = draw(*tk, loop, grid, paths, take_in_ms);
      cold.merge(c.turns);
      warm.merge(w.turns);
      cold_render.push_back(c.render_ms);
      take_in.push_back(c.take_in_ms);
      cold_shown.push_back(c.shown_ms);
      warm_render.push_back(w.render_ms);
      warm_shown.push_back(w.shown_ms);
      grid.clear();
      tk->update();
    }
    const std::string cold_name = kind + " cold", warm_name = kind + " warm";
    kestrune::bench::print_turns(cold_name.c_str(), cold);
    std::printf("  %-12s render call %.1f ms, longest take-in of a thumbnail %.1f ms, all shown after %.0f ms (medians)\n",
                "", kestrune::bench::median(cold_render), kestrune::bench::median(take_in), kestrune::bench::median(cold_shown));
    kestrune::bench::print_turns(warm_name.c_str(), warm);
    std::printf("  %-12s render call %.1f ms, all shown after %.0f ms (medians)\n", "", kestrune::bench::median(warm_render),
                kestrune::bench::median(warm_shown));
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace kestrune::bench::gallery_render_bench
