// Twenty worker threads flooding the main window's log and UI queue: what one
// call costs a producer, and how long the longest drain tick holds the Tk
// thread. Needs a display (run it under xvfb-run).
//   window_queue_bench [calls per thread and kind, default 250]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"

namespace kestrune::bench::window_queue_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Costs {
  std::vector<double> log_ns, queue_ns;  // wall time of each call
  double log_cpu_ns = 0, queue_cpu_ns = 0;  // the thread's CPU time over each burst
};

double thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int window_queue_bench_main(int argc, char** argv) {
  const int per_thread = argc > 1 ? std::atoi(argv[1]) : 250;
  const int threads = 20;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "window_queue_bench: no display (run it under xvfb-run)\n");
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  const fs::path dir = tmpl;
  // Per-user folders of the program stay inside the bench folder.
  ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);

  int code = 0;
  {
    // The whole window, as the program builds it: the log lines land in its
    // run log pane.
    kestrune::ProductImageApp::Options options;
    options.runtime_dir = dir;
    kestrune::ProductImageApp app({}, options);
    auto& tk = app.tk();
    tk.update();
    const std::string log_pane = app.widget(kestrune::window_names::LOG_TEXT).value();
    auto lines_in_pane = [&] { return std::stoi(tk.eval({log_pane, "count", "-lines", "1.0", "end-1c"})); };
    const int lines_before = lines_in_pane();

    std::atomic<int> ui_calls_run{0};
    std::atomic<int> producers_left{threads};
    std::vector<Costs> costs(threads);
    std::vector<std::thread> workers;
    const auto started = Clock::now();
    // Each worker floods the log, then the UI queue, while the Tk thread below
    // drains both.
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        Costs& c = costs[t];
        c.log_ns.reserve(per_thread);
        c.queue_ns.reserve(per_thread);
        double cpu0 = thread_cpu_ns();
        for (int i = 0; i < per_thread; ++i) {
          std::string line = "线程" + std::to_string(t) + " 第" + std::to_string(i) + "张已保存：商品_" +
                             std::to_string(i) + ".png";
          auto a = Clock::now();
          app.log(line);
          c.log_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
        }
        double cpu1 = thread_cpu_ns();
        for (int i = 0; i < per_thread; ++i) {
          auto a = Clock::now();
          app.queue_ui(
              [&app, &ui_calls_run](int thread, int n) {
                app.variables().set("bench_status", "线程" + std::to_string(thread) + " 进度 " + std::to_string(n));
                ui_calls_run.fetch_add(1, std::memory_order_relaxed);
              },
              t, i);
          c.queue_ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
        }
        double cpu2 = thread_cpu_ns();
        c.log_cpu_ns = cpu1 - cpu0;
        c.queue_cpu_ns = cpu2 - cpu1;
        producers_left.fetch_sub(1);
      });

    const int total = threads * per_thread;
    // The Tk thread runs its loop until the producers are done and both queues
    // are empty.
    std::vector<double> tick_ms;
    size_t seen_ticks = app.queues().stats().ticks;
    auto produced = Clock::now();
    bool producing = true;
    while (producing || ui_calls_run.load() < total || app.queues().log_queue().size() > 0) {
      tk.update();
      const auto& s = app.queues().stats();
      if (s.ticks != seen_ticks) {
        seen_ticks = s.ticks;
        tick_ms.push_back(std::chrono::duration<double, std::milli>(s.last).count());
      }
      if (producing && producers_left.load() == 0) {
        producing = false;
        produced = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto drained = Clock::now();
    for (auto& w : workers) w.join();

    Costs all;
    for (auto& c : costs) {
      all.log_ns.insert(all.log_ns.end(), c.log_ns.begin(), c.log_ns.end());
      all.queue_ns.insert(all.queue_ns.end(), c.queue_ns.begin(), c.queue_ns.end());
      all.log_cpu_ns += c.log_cpu_ns;
      all.queue_cpu_ns += c.queue_cpu_ns;
    }
    const auto& stats = app.queues().stats();
    // Lines the window logs itself (its start-up checks) may come in between.
    const int pane_lines = lines_in_pane() - lines_before;
    std::printf("%d threads x %d calls of each kind (%d log lines, %d UI calls)\n", threads, per_thread, total,
                total);
    std::printf("producer cost per call, log:      CPU %.0f ns; wall p50 %.0f ns, p90 %.0f ns, p99 %.0f ns, max %.0f ns\n",
                all.log_cpu_ns / total, percentile(all.log_ns, 0.5), percentile(all.log_ns, 0.9),
                percentile(all.log_ns, 0.99), percentile(all.log_ns, 1.0));
    std::printf("producer cost per call, queue_ui: CPU %.0f ns; wall p50 %.0f ns, p90 %.0f ns, p99 %.0f ns, max %.0f ns\n",
                all.queue_cpu_ns / total, percentile(all.queue_ns, 0.5), percentile(all.queue_ns, 0.9),
                percentile(all.queue_ns, 0.99), percentile(all.queue_ns, 1.0));
    std::printf("producers done after %.1f ms; queues drained after %.1f s in %zu ticks\n",
                std::chrono::duration<double, std::milli>(produced - started).count(),
                std::chrono::duration<double>(drained - started).count(), stats.ticks);
    std::printf("drain ticks on the Tk thread: longest %.2f ms (budget 25 ms), p50 %.2f ms, p90 %.2f ms over %zu "
                "observed; pane holds %d lines\n",
                std::chrono::duration<double, std::milli>(stats.longest).count(), percentile(tick_ms, 0.5),
                percentile(tick_ms, 0.9), tick_ms.size(), pane_lines);
    if (pane_lines < total) code = 1;
  }
  fs::remove_all(dir);
  return code;
}

}  // namespace kestrune::bench::window_queue_bench
