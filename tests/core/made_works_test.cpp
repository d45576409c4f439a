// The record of the pictures the program made: what writers in several
// threads note at once all stays, in the per-user folder the tests redirect.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/made_works.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

TEST(MadeWorks, ConcurrentNotesAllStay) {
  testing::TempDir dir;
  testing::EnvGuard env;
  env.set("LOCALAPPDATA", dir.path().string());
  EXPECT_TRUE(load_made_works().empty());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&dir, t] {
      for (int i = 0; i < 50; ++i) record_made_work(dir.path() / "out" / ("结果" + std::to_string(t * 100 + i) + ".png"));
    });
  for (auto& w : writers) w.join();
  const PathKeySet made = load_made_works();
  EXPECT_EQ(made.size(), 200u);
  EXPECT_TRUE(made.contains(normalized_path_key(dir.path() / "out" / "结果307.png")));
  EXPECT_EQ(made_works_record_path().parent_path().parent_path(), dir.path());
}

}  // namespace
}  // namespace kestrune
