#pragma once
// Runs a bench's Tk thread the way the window's main loop does: one event,
// timer or idle pass per turn, the workers' calls taken in by the window's own
// drain tick (its period, budget and item bound). Each turn that did work is
// timed: a turn is what the user waits for before the window answers again.
// Its thread CPU time is kept too: on a busy machine a turn can last longer
// than the work it did.
#include <tcl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "mainwindow/window_queues.h"
#include "ui/tk.h"
#include "ui/variables.h"

namespace kestrune::bench {

// The Tk thread's turns of one scenario.
struct Turns {
  std::vector<double> ms;
  std::vector<double> cpu_ms;  // the Tk thread's CPU time of each turn

  void add(double took, double cpu) {
    ms.push_back(took);
    cpu_ms.push_back(cpu);
  }
  double longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  // The CPU time of the longest turn, and the longest CPU time of any turn.
  double longest_turn_cpu() const {
    return ms.empty() ? 0 : cpu_ms[static_cast<size_t>(std::max_element(ms.begin(), ms.end()) - ms.begin())];
  }
  double longest_cpu() const { return cpu_ms.empty() ? 0 : *std::max_element(cpu_ms.begin(), cpu_ms.end()); }
  double p99() const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
  }
  size_t over(double limit) const {
    return static_cast<size_t>(std::count_if(ms.begin(), ms.end(), [limit](double t) { return t > limit; }));
  }
  size_t over_cpu(double limit) const {
    return static_cast<size_t>(std::count_if(cpu_ms.begin(), cpu_ms.end(), [limit](double t) { return t > limit; }));
  }
  void merge(const Turns& other) {
    ms.insert(ms.end(), other.ms.begin(), other.ms.end());
    cpu_ms.insert(cpu_ms.end(), other.cpu_ms.begin(), other.cpu_ms.end());
  }
};

class TkTurns {
 public:
  explicit TkTurns(ui::Tk& tk)
      : tk_(tk),
        queues_(WindowQueues::Seams{&pane_, &variables_, {}, [&tk](std::chrono::milliseconds delay, std::function<void()> fn) {
                                      tk.after(delay, std::move(fn));
                                    }}) {
    queues_.start();
  }

  // What a worker hands to the Tk thread.
  void post(std::function<void()> fn) { queues_.queue_ui(std::move(fn)); }

  // Runs turns until `done` holds after a turn and the loop has nothing left
  // to do at once (the last redraw included), or `limit` has passed; false on
  // the limit.
  bool run_until(const std::function<bool()>& done, Turns& turns,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      const double cpu = thread_cpu_ms();
      const auto a = Clock::now();
      const int did = Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT);
      const double took = ms(a, Clock::now());
      if (did) {
        turns.add(took, thread_cpu_ms() - cpu);
        continue;
      }
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

 private:
  static double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }
  struct NoPane : LogPane {
    void append(const std::string&) override {}
    void scroll_to_end() override {}
  };
  ui::Tk& tk_;
  NoPane pane_;
  ui::MemoryVariableStore variables_;
  WindowQueues queues_;
};

inline void print_turns(const char* what, const Turns& t) {
  std::printf("  %-12s longest %6.1f ms (CPU %5.1f), p99 %5.1f ms, over 50 ms %3zu of %5zu turns (of CPU %zu); "
              "longest CPU %5.1f ms\n",
              what, t.longest(), t.longest_turn_cpu(), t.p99(), t.over(50.0), t.ms.size(), t.over_cpu(50.0),
              t.longest_cpu());
}

}  // namespace kestrune::bench
