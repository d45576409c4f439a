// What the end of a run says on its page, from its counts, its failure codes
// and the folder its unfinished photos went to.
#include "records/run_outcome.h"

#include <gtest/gtest.h>

#include "records/generation_outcome.h"
#include "records/run_notices.h"

namespace kestrune {
namespace {

// Empty codes are not counted, so a list holding nothing else gives the same empty code and zero
// as an empty list. In the last case both codes occur twice, and the one that comes first in the
// list has to win.
TEST(RunOutcome, TheMostCommonCodeWinsAndATieGoesToTheFirst) {
  const struct {
    std::vector<std::string> codes;
    std::string code;
    std::size_t count;
  } cases[] = {
      {{}, "", 0},
      {{"", ""}, "", 0},
      {{"HTTP-500", "HTTP-401", "HTTP-401"}, "HTTP-401", 2},
      {{"E-RESULT-NOT-IMAGE", "", "HTTP-500", "E-RESULT-NOT-IMAGE", "HTTP-500"}, "E-RESULT-NOT-IMAGE", 2},
  };
  for (const auto& c : cases) {
    const auto [code, count] = most_common_code(c.codes);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(count, c.count);
  }
}

// The reasons are the code table's own explanations, whatever their wording.
TEST(RunOutcome, TheEndSaysWhatBecameOfTheTasks) {
  // The status quotes just the last component of this path, so the leading folder must not appear
  // in the expected sentences.
  const std::filesystem::path folder = "/输出/未完成图片_20260507_140309";
  const std::string http500 = code_explanation("HTTP-500");
  const std::string incomplete = code_explanation("E-RESPONSE-INCOMPLETE");
  const std::string not_image = code_explanation("E-RESULT-NOT-IMAGE");
  // A stopped run gets the "stopped" heading even when nothing is left over, and an unfinished
  // count without a stop gets the "not finished" one. The reason and the folder sentence appear in
  // the cases that set a code and a folder. The count beside the code is that code's own: in "some
  // failed" it is 1 although 2 tasks are unfinished.
  const struct {
    const char* name;
    RunOutcome outcome;
    std::string status;
  } cases[] = {
      {"all done", {.done = 3}, "生成任务已结束，可在下方查看结果。"},
      {"all failed",
       {.done = 0, .unfinished = 2, .main_code = "HTTP-500", .main_code_count = 2, .unfinished_folder = folder},
       "生成任务未完成：完成 0 张，未完成 2 张。主要原因：" + http500 + "（错误代码：HTTP-500，2 张）。"
       "未完成的原图已移到输出文件夹中的“未完成图片_20260507_140309”。"},
      {"some failed",
       {.done = 1, .unfinished = 2, .main_code = "E-RESPONSE-INCOMPLETE", .main_code_count = 1,
        .unfinished_folder = folder},
       "生成任务未完成：完成 1 张，未完成 2 张。主要原因：" + incomplete + "（错误代码：E-RESPONSE-INCOMPLETE，1 张）。"
       "未完成的原图已移到输出文件夹中的“未完成图片_20260507_140309”。"},
      {"stopped with nothing failed", {.done = 1, .unfinished = 1, .stopped = true},
       "生成任务已停止：完成 1 张，未完成 1 张。"},
      {"stopped after all were done", {.done = 2, .stopped = true}, "生成任务已停止：完成 2 张，未完成 0 张。"},
      {"videos", {.done = 0, .unfinished = 1, .main_code = "E-RESULT-NOT-IMAGE", .main_code_count = 1, .unit = "个"},
       "生成任务未完成：完成 0 个，未完成 1 个。主要原因：" + not_image + "（错误代码：E-RESULT-NOT-IMAGE，1 个）。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_end_status(c.outcome), c.status);
  }
}

TEST(RunOutcome, AToolsEndLineCountsWhatDidNotFinish) {
  // With nothing unfinished the code passed in is left out of the line.
  EXPECT_EQ(counted_end_line("任务结束", 2, 0, "张", "HTTP-500"), "任务结束：成功 2 张，未完成 0 张。");
  EXPECT_EQ(counted_end_line("任务结束", 0, 12, "张"), "任务结束：成功 0 张，未完成 12 张。");
  // Unlike run_end_status, this line gives the code without a count beside it.
  EXPECT_EQ(counted_end_line("任务结束", 0, 12, "张", "E-FILE-PERMISSION"),
            "任务结束：成功 0 张，未完成 12 张。主要原因：" + code_explanation("E-FILE-PERMISSION") +
                "（错误代码：E-FILE-PERMISSION）。");
}

// Of the tasks sent without a confirmed result, the words name the fetchable
// ones and the rest apart, and say nothing of a rest that is not there.
TEST(RunNotices, UnresolvedTasksAreToldAsFetchableAndLost) {
  // The lost tasks are unresolved minus fetchable: 3 and 1 leave 2. They are called "the rest"
  // only when some are fetchable; with none, the sentence speaks of all the tasks and gives no
  // number. The pointer to the list depends on the flag alone, so it stands by itself for 0 and 0.
  const struct {
    std::size_t unresolved, fetchable;
    bool listed;
    std::string unfetchable, resumed;
  } cases[] = {
      {3, 0, false, "这些任务在结果送达前被中断，结果无法取回。", "这些任务在结果送达前被中断，结果无法取回。"},
      {3, 1, true, "其余 2 项在结果送达前被中断，结果无法取回。",
       "其中 1 项的结果已有记录，本次只取回，不再提交。其余 2 项在结果送达前被中断，结果无法取回。详见未完成清单。"},
      {2, 2, false, "", "其中 2 项的结果已有记录，本次只取回，不再提交。"},
      {2, 2, true, "", "其中 2 项的结果已有记录，本次只取回，不再提交。详见未完成清单。"},
      {0, 0, true, "", "详见未完成清单。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.unresolved << " unresolved, " << c.fetchable << " fetchable");
    EXPECT_EQ(run_notices::unfetchable_words(c.unresolved, c.fetchable), c.unfetchable);
    EXPECT_EQ(run_notices::resumed_unresolved_words(c.unresolved, c.fetchable, c.listed), c.resumed);
  }
  // Zero gives an empty string, not a sentence about 0 results.
  EXPECT_EQ(run_notices::fetchable_advice(0), "");
  EXPECT_EQ(run_notices::fetchable_advice(4), "其中 4 项的结果已有记录，可稍后点‘继续取回旧结果’尝试取回。");
}

}  // namespace
}  // namespace kestrune
