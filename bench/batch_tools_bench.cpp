// The format and size tasks of the batch image tool over a folder of photos,
// on the page's pool of workers (one per processor unless --workers says):
// wall time, CPU time and the process's peak memory. Writes into a temporary
// folder it removes. Compare with ../shared/baselines/pillow_batch_tools.py on
// the same folder.
//   batch_tools_bench FOLDER [--op format|resize|circle] [--format JPG] [--percent 50] [--workers N] [--out DIR]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "imaging/image_bytes.h"
#include "platform/paths.h"
#include "tools/fileops/batch_convert.h"

namespace kestrune::bench::batch_tools_bench {

namespace fs = std::filesystem;

int batch_tools_bench_main(int argc, char** argv) {
  using namespace kestrune;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: batch_tools_bench FOLDER [--op format|resize|circle] [--format JPG] [--percent 50] "
                 "[--workers N] [--out DIR]\n");
    return 2;
  }
  const fs::path folder = argv[1];
  std::string op = "format", choice = "JPG";
  tools::ResizeSettings size{"按百分比", 0, 0, 50, true};
  unsigned workers = 0;
  fs::path kept;  // the outputs stay there instead of a removed temporary folder
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--op") op = value;
    else if (option == "--format") choice = value;
    else if (option == "--percent") size.percent = std::atof(value.c_str());
    else if (option == "--workers") workers = static_cast<unsigned>(std::atoi(value.c_str()));
    else if (option == "--out") kept = value;
  }
  tools::Conversion conversion;
  if (op == "circle") {
    conversion.circle = true;
  } else if (op == "resize") {
    conversion.size = size;
  } else if (const std::optional<tools::OutputFormat> format = tools::output_format_named(choice)) {
    conversion.format = *format;
  } else {
    std::fprintf(stderr, "no output format %s\n", choice.c_str());
    return 2;
  }
  imaging::ensure_image_library();
  const fs::path out = kept.empty() ? platform::make_temp_dir("batch-tools-bench-") : kept;
  const auto files = tools::list_batch_items(tools::BatchListing::images_here, folder, out);
  std::size_t failed = 0;
  platform::StopEvent never;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string summary = tools::run_per_file(files, out, conversion, never,
                                                  {[&](const std::string& line) {
                                                     if (line.rfind("失败：", 0) == 0) {
                                                       ++failed;
                                                       std::fprintf(stderr, "%s\n", line.c_str());
                                                     }
                                                   },
                                                   {}},
                                                  workers);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(out)) bytes += entry.file_size();
  std::printf("%s %s: %zu files, %zu failed, wall %.2f s, cpu %.2f s, peak rss %.0f MB, output %.1f MB\n",
              op.c_str(), op == "format" ? choice.c_str() : "percent",
              files.size(), failed, wall, cpu, usage.ru_maxrss / 1024.0, bytes / 1e6);
  std::printf("%s\n", summary.c_str());
  if (kept.empty()) fs::remove_all(out);
  return failed == 0 ? 0 : 1;
}

}  // namespace kestrune::bench::batch_tools_bench
