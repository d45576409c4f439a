// The crafted GIFs of the frame bound, each taken as a provider's result the
// way the save step takes it: the time of one attempt (median of the runs)
// and the peak memory it adds, measured in a child process of its own per GIF
// so that one GIF's peak does not hide another's. Every figure is held
// against a fixed budget; the exit status is 1 when one is over.
//
//   gif_bound_bench [--runs N] [--ms BUDGET] [--mb BUDGET]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "imaging/result_image.h"

namespace kestrune::bench::gif_bound_bench {

namespace {

using kestrune::bench::Clock;

// "VmRSS" or "VmHWM" of this process, in kB.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}

struct Figures {
  double median_ms = 0;
  double peak_mb = 0;
  char outcome[64] = {};
};

// One GIF in this (child) process: `runs` attempts of the save step.
Figures measure(const std::string& bytes, int runs) {
  Figures f;
  kestrune::imaging::ensure_image_library();
  const long before = status_kb("VmRSS");
  std::vector<double> times;
  std::string outcome;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    try {
      kestrune::resize_generated_image_bytes(bytes, "auto", "png");
      outcome = "saved";
    } catch (const std::exception&) {
      outcome = "refused";
    }
    times.push_back(kestrune::bench::ms(start, Clock::now()));
  }
  f.median_ms = kestrune::bench::median(times);
  f.peak_mb = static_cast<double>(status_kb("VmHWM") - before) / 1024.0;
  std::snprintf(f.outcome, sizeof f.outcome, "%s", outcome.c_str());
  return f;
}

}  // namespace

int gif_bound_bench_main(int argc, char** argv) {
  int runs = 20;
  double budget_ms = 50, budget_mb = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--ms") == 0) budget_ms = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--mb") == 0) budget_mb = std::atof(argv[i + 1]);
  }
  std::printf("budget: %.1f ms a GIF, %.1f MB of peak memory added\n", budget_ms, budget_mb);
  bool within = true;
  for (const kestrune::testing::CraftedGif& gif : kestrune::testing::crafted_gifs()) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 2;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      const Figures f = measure(gif.bytes, runs);
      const bool written = ::write(pipe_fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
      ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    Figures f;
    const bool read = ::read(pipe_fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    if (!read) {
      std::printf("%-50s no figures (the child failed)\n", gif.name.c_str());
      within = false;
      continue;
    }
    const bool ok = f.median_ms <= budget_ms && f.peak_mb <= budget_mb;
    within = within && ok;
    std::printf("%-50s %6zu bytes  %-8s %8.2f ms  %7.1f MB  %s\n", gif.name.c_str(), gif.bytes.size(), f.outcome,
                f.median_ms, f.peak_mb, ok ? "within budget" : "OVER BUDGET");
  }
  return within ? 0 : 1;
}

}  // namespace kestrune::bench::gif_bound_bench
