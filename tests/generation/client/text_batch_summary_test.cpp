// The closing line of a text-to-image batch.
#include <gtest/gtest.h>

#include "generation/client/text_batch_summary.h"

namespace kestrune {
namespace {

TEST(TextBatchSummary, CountsAndTitle) {
  struct Case {
    long long total, success, processed;
    bool stopped;
    const char* line;
  };
  const Case cases[] = {
      {10, 7, 9, false, "文生图本轮结束：成功 7，未完成 2，未处理 1。"},
      {10, 2, 3, true, "文生图任务已停止：成功 2，未完成 1，未处理 7。"},
      {0, 0, 0, false, "文生图本轮结束：成功 0，未完成 0，未处理 0。"},
      // Counts that do not add up never show below zero.
      {3, 5, 4, false, "文生图本轮结束：成功 5，未完成 0，未处理 0。"},
      {10, 6, 4, false, "文生图本轮结束：成功 6，未完成 0，未处理 6。"},  // more saved than finished
      {4, 1, 6, true, "文生图任务已停止：成功 1，未完成 5，未处理 0。"},   // more finished than prompts
      {12345, 12000, 12345, false, "文生图本轮结束：成功 12000，未完成 345，未处理 0。"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_batch_summary(c.total, c.success, c.processed, c.stopped), c.line) << c.line;
  EXPECT_EQ(text_batch_summary(4, 1, 2), "文生图本轮结束：成功 1，未完成 1，未处理 2。");
}

}  // namespace
}  // namespace kestrune
