// Tk-thread time per drag motion of the borderless main window on its own
// moving and resizing paths (no window manager on the display): each motion
// handler with the geometry it sets applied (update idletasks). Needs a
// display (run it under xvfb-run).
//   window_chrome_bench [motions]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_clock.h"
#include "mainwindow/chrome/window_chrome.h"
#include "temp_main_window.h"
#include "widgets/widget_support.h"

namespace kestrune::bench::window_chrome_bench {

using namespace kestrune;
using bench::Clock;

namespace {

struct Figures {
  double median = 0;
  double max = 0;
};

template <class Motion>
Figures time_motions(ui::Tk& tk, int motions, Motion motion) {
  std::vector<double> times;
  for (int i = 0; i < motions; ++i) {
    const auto t0 = Clock::now();
    motion(i);
    tk.eval({"update", "idletasks"});
    times.push_back(bench::ms(t0, Clock::now()));
  }
  Figures f{bench::median(times), *std::max_element(times.begin(), times.end())};
  tk.update();
  return f;
}

}  // namespace

int window_chrome_bench_main(int argc, char** argv) {
  const int motions = argc > 1 ? std::atoi(argv[1]) : 200;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "window_chrome_bench: no display (run it under xvfb-run)\n");
    return 2;
  }
  bench::TempMainWindow window("kestrune-chrome-bench", [](const std::filesystem::path&) {});
  ProductImageApp& app = window.app();
  ui::Tk& tk = app.tk();
  // Past the start-up registration and maximise, back to a normal window.
  for (int i = 0; i < 100; ++i) {
    tk.update();
    ::usleep(10000);
  }
  if (app.chrome().window_maximized()) app.chrome().toggle_window_maximize();
  tk.eval({"wm", "geometry", ".", "1300x860+100+60"});
  tk.eval({"update"});
  auto at = [&](const char* what) { return widgets::winfo_int(tk, what, "."); };

  app.chrome().titlebar_drag_start(at("rootx") + 400, at("rooty") + 18);
  const int press_x = at("rootx") + 400, press_y = at("rooty") + 18;
  const Figures move = time_motions(tk, motions, [&](int i) {
    app.chrome().titlebar_drag_move(press_x + (i % 50) * 3, press_y + (i % 40) * 2);
  });
  tk.eval({"wm", "geometry", ".", "1300x860+100+60"});
  tk.eval({"update"});
  const int edge_x = at("rootx") + at("width") - 2, edge_y = at("rooty") + 400;
  app.chrome().begin_window_resize(edge_x, edge_y);
  const Figures resize = time_motions(tk, motions, [&](int i) {
    app.chrome().perform_window_resize(edge_x + (i % 60) * 4, edge_y);
  });
  app.chrome().end_window_resize();
  std::printf("title-bar drag: median %.2f ms, max %.2f ms per motion over %d motions\n", move.median, move.max,
              motions);
  std::printf("edge resize:    median %.2f ms, max %.2f ms per motion over %d motions\n", resize.median, resize.max,
              motions);
  return 0;
}

}  // namespace kestrune::bench::window_chrome_bench
