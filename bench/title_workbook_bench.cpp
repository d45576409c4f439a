// Filling a title workbook, side by side with openpyxl doing the same fill:
//   title_workbook_bench ROWS [-r ROUNDS]
// fills the shipped Amazon template with ROWS result rows (a quarter each
// low, medium, high and unrated, so three quarters are coloured) ROUNDS
// times (default 3) and prints the median; then runs
// openpyxl_title_fill.py, which loads the same template, writes the same
// cells with the same colours and saves, and prints the ratio.
//
//   title_workbook_bench ROWS --only-native OUT
// one fill into OUT and nothing else, for timing the whole process beside
// the script (farm-bench).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "support/test_support.h"
#include "titles/engine/title_run.h"

namespace kestrune::bench::title_workbook_bench {

using namespace kestrune;
using namespace kestrune::bench;
using namespace kestrune::titles;

int title_workbook_bench_main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: title_workbook_bench ROWS [-r ROUNDS]\n");
    return 2;
  }
  const int rows_wanted = std::atoi(argv[1]);
  int rounds = 3;
  std::string only_native;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-r") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--only-native") only_native = argv[i + 1];
  }
  const fs::path template_path = fs::path(KESTRUNE_TEMPLATES_DIR) / "title_templates" / "亚马逊标题格式.xlsx";
  const char* risks[] = {"风险等级：低，原创图案", "风险等级：中，近似角色", "风险等级：高，含商标", "未见明显问题"};
  std::vector<TitleRow> rows;
  for (int i = 1; i <= rows_wanted; ++i) {
    const std::string n = std::to_string(i);
    rows.push_back({n + ".jpg",
                    ojson{{"title", "Ceramic Coffee Mug With Handle " + n},
                          {"highlights", "Glazed stoneware, dishwasher safe, gift box " + n},
                          {"search_terms", "coffee mug ceramic cup tea gift " + n},
                          {"risk", risks[i % 4]}}});
  }
  if (!only_native.empty()) {
    save_excel_result(template_path, "亚马逊", rows, only_native);
    return 0;
  }
  testing::TempDir dir;
  std::vector<double> native;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    save_excel_result(template_path, "亚马逊", rows, dir / "native.xlsx");
    native.push_back(ms(t0, Clock::now()));
  }
  const double ours = median(native);

  std::vector<double> python;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    const auto result = testing::run_program({"/usr/bin/python3", std::string(KESTRUNE_BENCH_DIR) + "/openpyxl_title_fill.py",
                                              template_path.string(), (dir / "python.xlsx").string(),
                                              std::to_string(rows_wanted)},
                                             {}, 600);
    python.push_back(ms(t0, Clock::now()));
    if (result.status != 0) {
      std::fprintf(stderr, "openpyxl run failed: %s\n", result.output.c_str());
      return 1;
    }
  }
  const double theirs = median(python);
  std::printf("rows: %d, rounds: %d\n", rows_wanted, rounds);
  std::printf("native fill and save: %.1f ms (median)\n", ours);
  std::printf("openpyxl fill and save (process included): %.1f ms (median)\n", theirs);
  std::printf("ratio openpyxl / native: %.1f\n", theirs / ours);
  return 0;
}

}  // namespace kestrune::bench::title_workbook_bench
