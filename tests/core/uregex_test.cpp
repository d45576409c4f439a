#include "core/uregex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

// Each operation over texts that follow one another, longer and shorter, so a
// matcher kept from an earlier text and used again would show it: a match
// left over, an end past the new text, groups of the old one.
TEST(Regex, EachMatchSeesOnlyItsOwnText) {
  const Regex amount(R"((\d+)\s*张)");
  const Regex comma("[,，]");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto first = amount.find("共 12 张，成功 3张");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->str(1), "12");
    EXPECT_EQ(first->begin, 4u);
    EXPECT_FALSE(amount.find("没有数量"));
    const auto later = amount.find("共 12 张，成功 3张", first->end);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->str(1), "3");
    EXPECT_FALSE(amount.find("7张", 5));  // past the end of the text
    EXPECT_TRUE(amount.full_match("7张"));
    EXPECT_FALSE(amount.full_match("共7张"));

    const std::vector<RegexMatch> all = amount.find_all("1张 22张 333张");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].str(1), "333");
    EXPECT_TRUE(amount.find_all("").empty());
    EXPECT_EQ(amount.replace_all("1张和2张", "N张"), "N张和N张");
    EXPECT_EQ(amount.replace_all("无", "N张"), "无");
    EXPECT_EQ(comma.split("甲,乙，丙"), (std::vector<std::string>{"甲", "乙", "丙"}));
    EXPECT_EQ(comma.split(""), (std::vector<std::string>{""}));
    // A replacement that matches other texts while the outer match goes on.
    EXPECT_EQ(amount.replace_all("2张,3张",
                                 [&](const RegexMatch& m) {
                                   return comma.split("x,y").size() == 2 && amount.search("另有9张")
                                              ? "[" + m.str(1) + "]"
                                              : std::string("?");
                                 }),
              "[2],[3]");
  }
}

// One pattern matched from many threads at once, each over texts of its own:
// every answer is its own text's.
TEST(Regex, OnePatternServesManyThreadsAtOnce) {
  static const Regex& number = *new Regex(R"(任务(\d+)号)");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 400; ++i) {
        const std::string id = std::to_string(t * 1000 + i);
        const std::string text = std::string(static_cast<std::size_t>(i % 7), ' ') + "任务" + id + "号已保存";
        const auto found = number.find(text);
        if (!found || found->str(1) != id) ++wrong;
        if (number.replace_all(text, "#") != std::string(static_cast<std::size_t>(i % 7), ' ') + "#已保存") ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestrune
