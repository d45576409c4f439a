/*
 * Checks how product groups and prompts are combined into a list of JSON tasks. Two helpers build
 * numbered groups and prompts, so a task's indexes can be traced back to the input that produced
 * it. The tests cover pairing order, member order, the limit on references, cleaning of the base
 * name and independence between tasks. The image paths are only carried along as text, so the
 * files need not exist.
 */
#include "core/task_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Numbers from 1 to match the plan's own indexes: the second image of the first group is
// /in/G1_2.jpg.
std::vector<ProductGroup> make_groups(size_t n, size_t images_each = 1) {
  std::vector<ProductGroup> groups;
  for (size_t g = 1; g <= n; ++g) {
    ProductGroup pg;
    pg.name = "G" + std::to_string(g);
    pg.base_stem = pg.name;
    for (size_t i = 1; i <= images_each; ++i) pg.images.push_back(fs::path("/in") / (pg.name + "_" + std::to_string(i) + ".jpg"));
    groups.push_back(pg);
  }
  return groups;
}

std::vector<std::string> make_prompts(size_t n) {
  std::vector<std::string> prompts;
  for (size_t p = 1; p <= n; ++p) prompts.push_back("prompt " + std::to_string(p));
  return prompts;
}

TEST(BuildTaskPlan, OrderAndNumberingInBothModes) {
  struct Case {
    std::string label;
    size_t groups, prompts;
    std::string mode;
    std::vector<std::pair<int, int>> expected;  // (group_index, prompt_index)
  };
  // Sequential mode gives each group one prompt and wraps around: with 2 prompts, group 3 gets (3
  // - 1) % 2 + 1 = 1. Surplus prompts go unused. An empty or unknown mode pairs each group with
  // every prompt, and white space around the mode is ignored.
  const std::vector<Case> cases = {
      {"every prompt", 2, 3, "每组跑全部提示词", {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}}},
      {"sequential, prompts wrap", 5, 2, "按顺序分配提示词", {{1, 1}, {2, 2}, {3, 1}, {4, 2}, {5, 1}}},
      {"sequential, prompts left over", 2, 5, "按顺序分配提示词", {{1, 1}, {2, 2}}},
      {"sequential with blanks", 3, 2, "  按顺序分配提示词\t", {{1, 1}, {2, 2}, {3, 1}}},
      {"empty mode", 2, 2, "", {{1, 1}, {1, 2}, {2, 1}, {2, 2}}},
      {"unknown mode", 1, 2, "随便", {{1, 1}, {1, 2}}},
      {"no prompts", 3, 0, "每组跑全部提示词", {}},
      {"no groups", 0, 3, "按顺序分配提示词", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto prompts = make_prompts(c.prompts);
    const auto tasks = build_task_plan(make_groups(c.groups), prompts, 1, c.mode);
    // Stops the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(tasks.size(), c.expected.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      const auto& t = tasks[i];
      EXPECT_EQ(t["group_index"].get<int>(), c.expected[i].first);
      EXPECT_EQ(t["prompt_index"].get<int>(), c.expected[i].second);
      EXPECT_EQ(t["group_total"].get<size_t>(), c.groups);
      EXPECT_EQ(t["prompt_total"].get<size_t>(), c.prompts);
      // prompt_index counts from 1 while the vector counts from 0.
      EXPECT_EQ(t["base_prompt"], prompts[static_cast<size_t>(c.expected[i].second - 1)]);
      EXPECT_EQ(t["base_name"], "G" + std::to_string(c.expected[i].first));
    }
  }
}

TEST(BuildTaskPlan, MembersInOrder) {
  const auto tasks = build_task_plan(make_groups(1, 2), {"  主图 "}, 3);
  ASSERT_EQ(tasks.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = tasks[0].begin(); it != tasks[0].end(); ++it) keys.push_back(it.key());
  // Comparing whole vectors makes a changed member order fail, as well as a missing or extra
  // member.
  EXPECT_EQ(keys, (std::vector<std::string>{"group_index", "group_total", "refs", "base_name", "prompt_index",
                                            "prompt_total", "base_prompt"}));
  EXPECT_EQ(tasks[0]["base_prompt"], "  主图 ");  // unchanged, not trimmed
}

TEST(BuildTaskPlan, ReferencesAreTheFirstMaxRefsImages) {
  struct Case {
    long long max_refs;
    size_t expected;
  };
  // Each group has 4 images, so a limit of 10 yields 4 and a limit of 0 yields an empty list.
  for (const auto& c : std::vector<Case>{{3, 3}, {10, 4}, {1, 1}, {0, 0}}) {
    SCOPED_TRACE(c.max_refs);
    const auto groups = make_groups(1, 4);
    const auto tasks = build_task_plan(groups, make_prompts(2), c.max_refs);
    ASSERT_EQ(tasks.size(), 2u);
    for (const auto& t : tasks) {
      ASSERT_EQ(t["refs"].size(), c.expected);
      for (size_t i = 0; i < c.expected; ++i) EXPECT_EQ(t["refs"][i], groups[0].images[i].string());
    }
  }
}

TEST(BuildTaskPlan, BaseNameIsMadeSafe) {
  struct Case {
    std::string base_stem, expected;
  };
  // A run of unsuitable characters shrinks to a single underscore, and a stem with nothing usable
  // left becomes "product".
  for (const auto& c : std::vector<Case>{{"a<>|b", "a_b"}, {"...", "product"}, {"", "product"}, {"杯子:白", "杯子_白"}}) {
    SCOPED_TRACE(c.base_stem);
    ProductGroup g{"n", {"/in/x.jpg"}, c.base_stem};
    const auto tasks = build_task_plan({g}, {"p"}, 1);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["base_name"], c.expected);
  }
}

TEST(BuildTaskPlan, IdenticalPromptsStaySeparateAndTasksOwnTheirRefs) {
  auto tasks = build_task_plan(make_groups(1, 2), {"same", "same"}, 2);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["prompt_index"], 1);
  EXPECT_EQ(tasks[1]["prompt_index"], 2);
  // Emptying one task's list would show in the other if both shared the same array.
  tasks[0]["refs"].clear();
  EXPECT_EQ(tasks[1]["refs"].size(), 2u);
}

}  // namespace
}  // namespace kestrune
