// A whole title run against the loopback chat fake:
//   title_run_bench PHOTOS [REPLY_MS] [--one]
// makes PHOTOS small JPEG photos, answers every title request after REPLY_MS
// milliseconds (default 50), each photo with a title of its own, and runs
// the run with both outputs (workbooks and retitled copies) with the
// built-in model's 20 requests at once (--one: a model that takes one at a
// time, which shows one photo's whole request). Prints the wall time, the
// CPU time per photo (the whole process: compression, requests, the fake's
// answers, copies, workbooks) and the resident memory after each quarter of
// the photos, which should stay flat, with the peak.
//
// The fake serves as many requests at once as cpp-httplib's pool has
// threads (the core count, at least 8), so on a small machine it, not the
// run, bounds the wall time: PHOTOS x REPLY_MS / threads at the least.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "title_bench_folder.h"
#include "titles/engine/title_run.h"

namespace kestrune::bench::title_run_bench {

using namespace kestrune;
using namespace kestrune::bench;
using namespace kestrune::titles;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

long rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4096 / (1024 * 1024);
}

// Counts what a page would show; samples the memory at each quarter.
class CountingSink : public TitleRunSink {
 public:
  explicit CountingSink(std::size_t photos) : photos_(photos) {}
  void set_status(const std::string&) override {}
  void reset_progress(std::size_t) override {}
  void set_progress(std::size_t value) override {
    if (photos_ >= 4 && value % (photos_ / 4) == 0) samples.push_back(rss_mib());
  }
  void append_log(const std::string& line) override { last = line; }
  void set_start_enabled(bool) override {}
  std::vector<long> samples;
  std::string last;

 private:
  std::size_t photos_;
};

}  // namespace

int title_run_bench_main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: title_run_bench PHOTOS [REPLY_MS]\n");
    return 2;
  }
  const std::size_t photos = std::strtoul(argv[1], nullptr, 10);
  const int reply_ms = argc > 2 ? std::atoi(argv[2]) : 50;
  const bool one = argc > 3 && std::string(argv[3]) == "--one";
  TitleBenchFolder folder(photos, reply_ms);
  const testing::TempDir& home = folder.home;
  const std::string& base = folder.base;
  const fs::path& input = folder.input;

  TitleStartFields fields;
  fields.input_folder = input.string();
  fields.output_folder = (home / "结果").string();
  fields.platform = "TEMU";
  fields.instruction_source = "无";
  fields.language = "English";
  fields.excel = true;
  fields.rename = true;
  fields.model_name = "模型";
  const ojson models = ojson::array(
      {{{"name", "模型"}, {"provider", "openai"}, {"model", one ? "gpt-4o" : "gpt-5.6-sol"}, {"base_url", base}}});
  auto checked = check_title_start(fields, false, models, {}, KESTRUNE_TEMPLATES_DIR);
  if (!std::holds_alternative<TitleRunArguments>(checked)) {
    std::fprintf(stderr, "start refused: %s\n", std::get<StartRefusal>(checked).text.c_str());
    return 1;
  }
  auto sink = std::make_shared<CountingSink>(photos);
  const TitleRunContext context{sink, [](std::function<void()> fn) { fn(); },
                                {{"openai", "sk-bench-0123456789"}}, std::make_shared<platform::StopEvent>(),
                                KESTRUNE_TEMPLATES_DIR};
  const long rss_before = rss_mib();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  run_titles(std::get<TitleRunArguments>(checked), context);
  const double wall = ms(t0, Clock::now());
  const double cpu = cpu_seconds() - cpu0;

  std::printf("photos: %zu, reply %d ms, %d in flight\n", photos, reply_ms, one ? 1 : 20);
  std::printf("wall: %.0f ms (%.2f ms per photo; the replies alone take %.2f ms per photo at 20 at once)\n", wall,
              wall / photos, reply_ms / 20.0);
  std::printf("cpu: %.2f ms per photo\n", cpu * 1000 / photos);
  std::printf("resident MiB before: %ld, at each quarter:", rss_before);
  for (long s : sink->samples) std::printf(" %ld", s);
  std::printf(", peak %ld\n", peak_rss_mib());
  std::printf("last line: %s\n", sink->last.c_str());
  return sink->last.find("失败/未处理 0 条") == std::string::npos ? 1 : 0;
}

}  // namespace kestrune::bench::title_run_bench
