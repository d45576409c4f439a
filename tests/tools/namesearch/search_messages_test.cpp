/*
 * Pins the exact texts that the name search shows: progress lines, the start line and the closing
 * summary built from a NameSearchResult. The summary table probes the edges where the wording
 * changes, such as 100 against 101 missing names or a stop during the scan against one during
 * copying. The event queue is checked for order and for its limit per take.
 */
#include "tools/namesearch/search_messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrune::tools::namesearch {
namespace {

std::vector<std::string> names(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("n{}", i));
  return out;
}

// Builds the expected block for names(n): the heading, then each name on its own line with no line
// break at the end.
std::string listed(std::size_t n) {
  std::string out = "未找到：";
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("\nn{}", i);
  return out;
}

TEST(SearchMessages, ProgressAndStartTexts) {
  EXPECT_EQ(progress_status({.stage = "scan", .scanned = 200, .found = 3}), "已扫描200张，找到3张……");
  EXPECT_EQ(progress_status({.stage = "copy", .copied = 2, .total = 3}), "正在复制：2 / 3");
  // A stage other than scan falls back to the copying text.
  EXPECT_EQ(progress_status({.stage = "other", .copied = 0, .total = 1}), "正在复制：0 / 1");
  EXPECT_EQ(start_line(3), "开始查找：3个名称，包含子文件夹。");
}

TEST(SearchMessages, ResultSummaryTable) {
  struct Case {
    const char* what;
    NameSearchResult result;
    std::vector<std::string> lines;
  };
  NameSearchResult base{.found = 5, .copied = 5};
  std::vector<Case> cases;
  {
    NameSearchResult r = base;
    r.folder = "/d/2026-03-07";
    r.missing = names(100);
    // 100 names are still listed in full with no closing note; at 101 the list stops at n99 and a
    // note points to the report.
    cases.push_back({"100 missing, folder", r,
                     {"查找完成：找到5张，已复制5张，100个名称未找到。", "结果目录：/d/2026-03-07", listed(100)}});
    r.missing = names(101);
    cases.push_back({"101 missing, folder", r,
                     {"查找完成：找到5张，已复制5张，101个名称未找到。", "结果目录：/d/2026-03-07",
                      listed(100) + "\n其余名称请查看结果记录。"}});
  }
  {
    NameSearchResult r{.found = 0, .copied = 0};
    r.missing = names(101);
    // Without a folder there is no folder line, and the note points to the list on the left, as no
    // report exists.
    cases.push_back({"101 missing, no folder", r,
                     {"查找完成：找到0张，已复制0张，101个名称未找到。", listed(100) + "\n其余名称仍保留在左侧清单。"}});
  }
  {
    NameSearchResult r = base;
    r.folder = "";  // an empty folder text is no folder
    for (int i = 0; i < 31; ++i) r.errors.push_back(fmt::format("e{}", i));
    Case c{"31 errors", r, {"查找完成：找到5张，已复制5张，0个名称未找到。"}};
    // Only e0 to e29 are expected: the 31st error is dropped without a note.
    for (int i = 0; i < 30; ++i) c.lines.push_back(fmt::format("e{}", i));
    cases.push_back(c);
  }
  {
    NameSearchResult r{.scanned = 300, .found = 2, .cancelled = true, .scan_complete = false};
    cases.push_back({"stopped in the scan", r, {"已停止：扫描尚未完成，未开始复制。"}});
    // scan_complete keeps its default here, which selects the summary with counts instead of the
    // line for an unfinished scan.
    r = NameSearchResult{.found = 3, .copied = 1, .cancelled = true};
    r.folder = "/d/x";
    r.missing = {"c"};
    cases.push_back({"stopped while copying", r,
                     {"已停止：找到3张，已复制1张，1个名称未找到。", "结果目录：/d/x", "未找到：\nc"}});
  }
  for (const Case& c : cases) {
    const ResultView v = result_view(c.result);
    EXPECT_EQ(v.lines, c.lines) << c.what;
    // The status repeats the first summary line, so both change together.
    EXPECT_EQ(v.status, c.lines.front()) << c.what;
    EXPECT_EQ(v.last_folder.has_value(), c.result.folder && !c.result.folder->empty()) << c.what;
  }
}

TEST(SearchMessages, QueueHandsOutAtMostTheAskedNumberInOrder) {
  SearchEvents q;
  // 150 events split into 0 to 99 and 100 to 149: a take removes what it returns, and one on an
  // empty queue gives an empty result.
  for (std::size_t i = 0; i < 150; ++i) q.put({"progress", NameSearchProgress{.stage = "scan", .scanned = i}});
  const auto first = q.take(100);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(std::get<NameSearchProgress>(first[99].value).scanned, 99u);
  const auto second = q.take(100);
  ASSERT_EQ(second.size(), 50u);
  EXPECT_EQ(std::get<NameSearchProgress>(second[0].value).scanned, 100u);
  EXPECT_TRUE(q.take(100).empty());
}

}  // namespace
}  // namespace kestrune::tools::namesearch
