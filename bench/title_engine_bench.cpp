// The title writer's engine under load:
// - the ordered request pool over 10,000 jobs of 1 ms with 20 workers (wall
//   time against the ideal 10,000 ms / 20, the pool's own cost per item from
//   jobs that do nothing, and the resident memory along the run, which must
//   stay flat since at most 20 outcomes are held);
// - a natural-order sort of 100,000 photo names (keys, then a stable sort).
//   title_engine_bench [jobs] [names]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "titles/engine/title_writer.h"

namespace kestrune::bench::title_engine_bench {

using namespace kestrune;
using namespace kestrune::bench;
namespace fs = std::filesystem;

namespace {

// Returns the number after "field:" in the process's status file, or -1 if no line matches. The
// colon in the prefix keeps a field from matching a longer name, and strtol skips the padding and
// stops at the unit.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

// Only paths are made, no files: the jobs in run_pool use nothing but the file name.
std::vector<fs::path> photo_list(std::size_t n) {
  std::vector<fs::path> files;
  files.reserve(n);
  for (std::size_t i = 1; i <= n; ++i) files.push_back(fs::path("/photos") / ("产品_" + std::to_string(i) + ".jpg"));
  return files;
}

// CPU time of the whole process (all threads), user and system, in ms.
double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto to_ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return to_ms(usage.ru_utime) + to_ms(usage.ru_stime);
}

struct PoolRun {
  double wall_ms = 0;
  double cpu_ms = 0;
  std::vector<long> rss_kib;  // at 10 %, 50 % and 100 % of the items
};

// Both clocks start before the pool is built, so starting it is part of the cost. The calling
// thread takes the results itself.
PoolRun run_pool(std::size_t jobs, std::chrono::microseconds job_time) {
  const auto stop = std::make_shared<platform::StopEvent>();
  const auto t0 = Clock::now();
  const double c0 = cpu_ms();
  titles::OrderedTitleResults results(
      photo_list(jobs),
      [job_time](const fs::path& image) {
        // Skipping the sleep for zero leaves the idle run without even a sleep call, so it shows
        // the pool's own cost.
        if (job_time.count() > 0) std::this_thread::sleep_for(job_time);
        return ojson{{"title", image.filename().string()}, {"risk", "风险等级：低"}};
      },
      20, stop);
  PoolRun run;
  std::size_t seen = 0;
  while (auto item = results.next()) {
    // Indexes count from 1, so the first result must carry 1. A gap, a repeat or a swap ends the
    // process, since timings of a disordered run would mean nothing.
    if (item->index != ++seen) {
      std::fprintf(stderr, "out of order: %zu after %zu\n", item->index, seen - 1);
      std::exit(1);
    }
    // With 10,000 jobs the readings fall at results 1,000, 5,000 and 10,000.
    if (seen == jobs / 10 || seen == jobs / 2 || seen == jobs) run.rss_kib.push_back(status_kib("VmRSS"));
  }
  // Taken while the pool still exists, so what its destructor does on return is in neither figure.
  run.wall_ms = ms(t0, Clock::now());
  run.cpu_ms = cpu_ms() - c0;
  return run;
}

// The fixed seed and plain modulo draws give the same list on every run. Names mix upper and lower
// case, scripts and digit forms, and may repeat.
std::vector<std::string> photo_names(std::size_t n) {
  std::mt19937 random(61);
  const char* const stems[] = {"IMG_", "img_", "产品图", "DSC", "Photo (", "主图-", "ＳＫＵ"};
  const char* const suffixes[] = {".jpg", ".JPG", ".png", ".webp"};
  const char* const fullwidth[] = {"０", "１", "２", "３", "４", "５", "６", "７", "８", "９"};
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = stems[random() % 7];
    const unsigned number = random() % 100000;
    if (random() % 5 == 0) {
      // Each fullwidth digit takes several bytes, so the table holds strings and the ASCII digit
      // is its index: 4207 becomes "４２０７".
      for (char c : std::to_string(number)) name += fullwidth[c - '0'];
    } else {
      name += std::to_string(number);
    }
    // About a third of the names get a second number from 0 to 11, where natural order puts _v2
    // before _v11 and plain byte order does not.
    if (random() % 3 == 0) name += "_v" + std::to_string(random() % 12);
    name += suffixes[random() % 4];
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

int title_engine_bench_main(int argc, char** argv) {
  const std::size_t jobs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const std::size_t name_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100000;

  const PoolRun idle = run_pool(jobs, std::chrono::microseconds(0));
  const PoolRun timed = run_pool(jobs, std::chrono::milliseconds(1));
  // 10,000 jobs of 1 ms over 20 workers give 500 ms. A wall time of 620 ms would then print as
  // 0.012 ms per item above it.
  const double ideal = static_cast<double>(jobs) * 1.0 / 20;
  std::printf("pool, %zu jobs of 1 ms, 20 workers: wall %.0f ms (ideal %.0f ms, %.3f ms per item above it)\n", jobs,
              timed.wall_ms, ideal, (timed.wall_ms - ideal) / static_cast<double>(jobs));
  std::printf("pool, %zu jobs of 0 ms, 20 workers: wall %.0f ms, %.1f us wall and %.1f us CPU per item\n", jobs,
              idle.wall_ms, idle.wall_ms * 1000 / static_cast<double>(jobs),
              idle.cpu_ms * 1000 / static_cast<double>(jobs));
  // VmHWM is the peak of the whole process so far, so it covers the idle run as well, but not the
  // name list built below.
  std::printf("resident memory at 10%% / 50%% / 100%% of the 1 ms run: %ld / %ld / %ld KiB (peak %ld KiB)\n",
              timed.rss_kib.at(0), timed.rss_kib.at(1), timed.rss_kib.at(2), status_kib("VmHWM"));

  const std::vector<std::string> names = photo_names(name_count);
  std::vector<fs::path> photos(names.begin(), names.end());
  const auto k0 = Clock::now();
  // Each key is computed once and paired with its position, so the sort compares ready keys and
  // the position leads back to the name printed at the end.
  std::vector<std::pair<NaturalKey, std::size_t>> keyed;
  keyed.reserve(photos.size());
  for (std::size_t i = 0; i < photos.size(); ++i) keyed.emplace_back(titles::natural_sort_key(photos[i]), i);
  const auto k1 = Clock::now();
  // Only the keys are compared; names with equal keys keep their input order because the sort is
  // stable.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto k2 = Clock::now();
  std::printf("natural sort of %zu names: keys %.0f ms, stable sort %.0f ms, total %.0f ms\n", photos.size(),
              ms(k0, k1), ms(k1, k2), ms(k0, k2));
  std::printf("first: %s  last: %s\n", names[keyed.front().second].c_str(), names[keyed.back().second].c_str());
  return 0;
}

}  // namespace kestrune::bench::title_engine_bench
