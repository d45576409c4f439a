// The end lines of the batch tools, worded from their counts alone, and the
// tally they count into.
#include "tools/batch_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::tools {
namespace {

TEST(BatchReportTest, EveryEndLineIsWordedFromItsCounts) {
  const struct {
    const char* name;
    BatchCounts counts;
    std::string line;
  } cases[] = {
      {"all done", {.total = 3, .done = 3}, "任务结束：成功 3 张，未完成 0 张。"},
      {"stopped, no reason", {.total = 5, .done = 2}, "任务结束：成功 2 张，未完成 3 张。"},
      {"the most common reason",
       {.total = 4, .done = 1, .codes = {"E-FILE-PERMISSION", "E-FILE-MISSING", "E-FILE-MISSING"}},
       "任务结束：成功 1 张，未完成 3 张。主要原因：原图不存在（错误代码：E-FILE-MISSING）。"},
      {"a tie goes to the first", {.total = 3, .done = 1, .codes = {"E-FILE-MISSING", "E-FILE-PERMISSION"}},
       "任务结束：成功 1 张，未完成 2 张。主要原因：原图不存在（错误代码：E-FILE-MISSING）。"},
      {"failures without a code", {.total = 2, .codes = {"", ""}}, "任务结束：成功 0 张，未完成 2 张。"},
      {"kept sources",
       {.end = BatchEnd::kept_sources, .total = 6, .done = 3, .kept = 2, .codes = {"E-RESULT-NOT-IMAGE"}},
       "任务结束：调整并保存 3 张，原图输出 2 张，未输出 1 张。"},
      {"kept sources, none kept", {.end = BatchEnd::kept_sources, .total = 1, .done = 1},
       "任务结束：调整并保存 1 张，原图输出 0 张，未输出 0 张。"},
      {"grouped pictures", {.end = BatchEnd::grouped_images, .total = 9, .done = 7, .saved_to = "/photos/夏季"},
       "归类完成：7/9 张图片，保存到 /photos/夏季"},
      {"grouped folders", {.end = BatchEnd::grouped_folders, .total = 2, .done = 2, .saved_to = "/photos"},
       "归类完成：2/2 个文件夹，保存到 /photos"},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_end_line(c.counts), c.line) << c.name;
}

// A report handed on by copy counts into the one tally, and each run begins
// its own counts: a second run over the same report is not added to the first.
TEST(BatchReportTest, CopiesShareTheTallyAndEachRunBeginsAfresh) {
  const BatchReport report;
  const BatchReport copy = report;
  report.tally->begin(4, BatchEnd::kept_sources);
  copy.tally->done();
  copy.tally->kept();
  report.tally->failed("E-RESULT-NOT-IMAGE");
  EXPECT_EQ(report.tally->end_line(), "任务结束：调整并保存 1 张，原图输出 1 张，未输出 2 张。");
  copy.tally->begin(2);
  report.tally->done();
  EXPECT_EQ(copy.tally->end_line(), "任务结束：成功 1 张，未完成 1 张。");
  EXPECT_TRUE(report.tally->counts().codes.empty());
}

}  // namespace
}  // namespace kestrune::tools
