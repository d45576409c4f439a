// Planning a big input folder: product discovery over a tree of 20,000 photos
// in 2,000 folders, then the task plan, median of several runs, and the peak
// memory of the process.
//   plan_bench [runs]
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/output_registry.h"
#include "core/product_discovery.h"
#include "core/task_plan.h"
#include "smoke.h"

namespace kestrune::bench::plan_bench {

namespace fs = std::filesystem;

namespace {

// 10 top folders in a smoke run.
const int TOP_FOLDERS = kestrune::bench::full_or_smoke(200, 10);
constexpr int NESTED_PER_TOP = 9;     // 200 + 200 * 9 = 2,000 folders
constexpr int PHOTOS_PER_FOLDER = 10;  // 20,000 photos

// Empty files do: discovery reads names and kinds, never contents.
void make_tree(const fs::path& input) {
  for (int t = 0; t < TOP_FOLDERS; ++t) {
    const fs::path top = input / ("款式_" + std::to_string(t));
    // The pass with n = -1 fills the top folder itself and the other nine fill its nested folders,
    // so each top folder accounts for 10 folders and 100 photos. The totals printed in
    // plan_bench_main rely on that same NESTED_PER_TOP + 1.
    for (int n = -1; n < NESTED_PER_TOP; ++n) {
      const fs::path dir = n < 0 ? top : top / ("view " + std::to_string(n));
      fs::create_directories(dir);
      for (int p = 0; p < PHOTOS_PER_FOLDER; ++p) {
        // Five products of two photos each per folder.
        std::ofstream(dir / ("SKU" + std::to_string(p / 2) + "-" + std::to_string(p % 2 + 1) + ".jpg"));
      }
    }
  }
}

// Sorts its own copy, so the caller's samples keep their order. With an even count it returns the
// upper of the two middle values: for 4 samples, index 2. It needs at least one sample.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The three medians are taken separately, so total_ms need not be the sum of the other two. Runs
// of 1+5, 2+1 and 3+3 ms give medians 2 and 3, but a total of 6.
struct Figures {
  double discover_ms, plan_ms, total_ms;
  size_t groups, tasks;
};

Figures measure(const fs::path& input, const kestrune::PathKeySet& excluded, int runs) {
  const std::vector<std::string> prompts = {"主图", "场景图", "细节图"};
  std::vector<double> discover, plan, total;
  size_t groups = 0, tasks = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto found = kestrune::discover_product_groups(input, "递归扫描全部图片", 3, excluded);
    double d = ms_since(t0);
    auto t1 = std::chrono::steady_clock::now();
    // Each run plans from the groups it has just discovered, and t1 is read only after d is fixed,
    // so neither step's time includes the other's.
    auto planned = kestrune::build_task_plan(found, prompts, 3, "每组跑全部提示词");
    double p = ms_since(t1);
    discover.push_back(d);
    plan.push_back(p);
    total.push_back(d + p);
    groups = found.size();
    tasks = planned.size();
  }
  return {median(discover), median(plan), median(total), groups, tasks};
}

void print(const char* label, const Figures& f) {
  std::printf("%-34s discover %8.1f ms  plan %7.1f ms  total %8.1f ms  (%zu products, %zu tasks)\n", label,
              f.discover_ms, f.plan_ms, f.total_ms, f.groups, f.tasks);
}

}  // namespace

int plan_bench_main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; raising it to 1 keeps the sample vectors from
  // being empty when median indexes them.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string tmpl = (fs::temp_directory_path() / "kestrune-plan-bench-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so root may be built from tmpl only after this
  // call.
  if (!::mkdtemp(tmpl.data())) return 2;
  const fs::path root = tmpl;
  const fs::path input = root / "input";
  int status = 0;
  try {
    make_tree(input);
    std::printf("tree: %d folders, %d photos; median of %d runs\n", TOP_FOLDERS * (NESTED_PER_TOP + 1),
                TOP_FOLDERS * (NESTED_PER_TOP + 1) * PHOTOS_PER_FOLDER, runs);
    print("no excluded outputs", measure(input, {}, runs));

    // As a batch run plans: the registry of earlier outputs excludes some files.
    kestrune::PathKeySet excluded;
    // Excludes the first photo of each of the five products lying directly in a top folder; nested
    // folders are untouched. At full size that is 200 * 5 = 1,000 keys.
    for (int t = 0; t < TOP_FOLDERS; ++t)
      for (int p = 0; p < 5; ++p)
        excluded.insert(kestrune::normalized_path_key(input / ("款式_" + std::to_string(t)) / ("SKU" + std::to_string(p) + "-1.jpg")));
    print("with 1,000 registered outputs", measure(input, excluded, runs));

    // The figure is the high-water mark of the whole process, covering both measurements. Linux
    // reports it in KiB, hence the division by 1024.
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory (ru_maxrss): %.1f MiB\n", usage.ru_maxrss / 1024.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plan_bench: %s\n", e.what());
    status = 1;
  }
  // Reached after a failure too, so the tree is removed either way; the error_code form keeps a
  // failed removal from throwing and losing status.
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}

}  // namespace kestrune::bench::plan_bench
