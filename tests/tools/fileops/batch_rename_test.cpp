// In-place renaming over real folders: numbering, blocked names, exchanges,
// stops, names taken between the phases, and the journal that a batch leaves
// only when it is cut short.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "support/test_support.h"
#include "tools/fileops/folder_names.h"
#include "tools/fileops/batch_rename.h"
#include "tools/fileops/batch_runs.h"
#include "core/file_error.h"
#include "tools/fileops/fileops_errors.h"
#include "records/client_messages.h"

namespace kestrune::tools {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::size_t journals_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") ++n;
  return n;
}

class RenameTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("LOCALAPPDATA", (data_.path()).string()); }

  // Creates a file whose content is its own relative path, so every file can
  // be told by its content wherever it ends.
  fs::path make(const std::string& relative) {
    const fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    write_file(p, relative);
    return p;
  }

  // Relative path of every file under the root, by content.
  std::map<std::string, std::string> where_is_each() const {
    std::map<std::string, std::string> at;
    for (const auto& e : fs::recursive_directory_iterator(root_.path()))
      if (e.is_regular_file()) at[read_file(e.path())] = fs::relative(e.path(), root_.path()).string();
    return at;
  }

  TempDir data_, root_;
  testing::EnvGuard env_;
};

TEST_F(RenameTest, NumbersFilesAsTheCasesSay) {
  struct Case {
    std::string name;
    std::vector<std::string> files;    // the list, in order
    std::vector<std::string> outside;  // other entries of the folders
    std::string prefix;
    long long start, digits;
    std::map<std::string, std::string> expected;  // file -> its new relative path
  };
  const std::vector<Case> cases = {
      {"exchanged names", {"p2.png", "p1.png"}, {}, "p", 1, 1, {{"p2.png", "p1.png"}, {"p1.png", "p2.png"}}},
      {"a rotation of three", {"p3.png", "p1.png", "p2.png"}, {}, "p", 1, 1,
       {{"p3.png", "p1.png"}, {"p1.png", "p2.png"}, {"p2.png", "p3.png"}}},
      {"blocked number", {"x.png", "y.png"}, {"图片00001.png"}, "图片", 1, 5,
       {{"x.png", "图片00002.png"}, {"y.png", "图片00003.png"}}},
      {"case-folded block", {"x.png"}, {"图片00001.PNG"}, "图片", 1, 5, {{"x.png", "图片00002.png"}}},
      {"other suffix does not block", {"x.png"}, {"图片00001.jpg"}, "图片", 1, 5, {{"x.png", "图片00001.png"}}},
      {"names differing in case are two files", {"a.png", "A.png"}, {}, "n", 1, 1,
       {{"a.png", "n1.png"}, {"A.png", "n2.png"}}},
      {"start and digits raised", {"a.png", "b.png"}, {}, "k", -4, 0, {{"a.png", "k0.png"}, {"b.png", "k1.png"}}},
      {"wider number written in full", {"a.png", "b.png"}, {}, "k", 99999, 5,
       {{"a.png", "k99999.png"}, {"b.png", "k100000.png"}}},
      {"upper-case suffix lowered", {"IMG_1.JPG"}, {}, "图片", 1, 5, {{"IMG_1.JPG", "图片00001.jpg"}}},
      {"no suffix", {"README"}, {}, "r", 7, 2, {{"README", "r07"}}},
      {"already its own target", {"图片00001.png", "b.png"}, {}, "图片", 1, 5,
       {{"图片00001.png", "图片00001.png"}, {"b.png", "图片00002.png"}}},
      {"several folders, one count", {"A/c.png", "A/a.png", "A/b.png", "B/x.jpg", "B/y.jpg"}, {"B/s5.jpg"}, "s", 1, 1,
       {{"A/c.png", "A/s1.png"}, {"A/a.png", "A/s2.png"}, {"A/b.png", "A/s3.png"}, {"B/x.jpg", "B/s4.jpg"},
        {"B/y.jpg", "B/s6.jpg"}}},
      {"prefix cleaned", {"a.png"}, {}, " a/b:c ", 1, 1, {{"a.png", "a_b_c1.png"}}},
      {"blank prefix", {"a.png"}, {}, "   ", 1, 1, {{"a.png", "图片1.png"}}},
      {"marks only", {"a.png"}, {}, "???", 1, 1, {{"a.png", "___1.png"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    std::vector<fs::path> list;
    for (const std::string& f : c.files) {
      fs::create_directories((root / f).parent_path());
      write_file(root / f, f);
      list.push_back(root / f);
    }
    for (const std::string& f : c.outside) write_file(root / f, "outside " + f);
    std::vector<std::size_t> calls;
    const RenameResult r = rename_images(list, root.path(), c.prefix, c.start, c.digits, false, nullptr,
                                         [&](std::size_t processed, std::size_t total, std::size_t) {
                                           EXPECT_EQ(total, c.files.size());
                                           calls.push_back(processed);
                                         });
    EXPECT_EQ(r.done, c.files.size());
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.plan.size(), c.files.size());
    EXPECT_EQ(calls.size(), c.files.size());
    for (const auto& [from, to] : c.expected) EXPECT_EQ(read_file(root / to), from) << to;
    for (const std::string& f : c.outside) EXPECT_EQ(read_file(root / f), "outside " + f);
    EXPECT_EQ(journals_in(rename_journal_dir()), 0u);
  }
}

TEST_F(RenameTest, EmptyListRenamesNothingAndReportsNothing) {
  bool called = false;
  const RenameResult r = rename_images({}, root_.path(), "x", 1, 5, false, nullptr,
                                       [&](std::size_t, std::size_t, std::size_t) { called = true; });
  EXPECT_EQ(r.done, 0u);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.plan.empty());
  EXPECT_FALSE(called);
}

TEST_F(RenameTest, ShuffleChangesOnlyWhoGetsWhichNumber) {
  std::vector<fs::path> list;
  for (int i = 0; i < 40; ++i) list.push_back(make(fmt::format("{}/f{}.png", i % 2 ? "odd" : "even", i)));
  const RenameResult r = rename_images(list, root_.path(), "z", 3, 3, true);
  EXPECT_EQ(r.done, 40u);
  std::set<std::string> numbers;
  for (const auto& [content, at] : where_is_each()) {
    // Each file stays in its folder and bears a name of the batch.
    EXPECT_EQ(fs::path(at).parent_path(), fs::path(content).parent_path());
    const std::string name = fs::path(at).filename().string();
    ASSERT_EQ(name.size(), std::string("z003.png").size()) << name;
    numbers.insert(name.substr(1, 3));
  }
  std::set<std::string> expected;
  for (int n = 3; n < 43; ++n) expected.insert(fmt::format("{:03}", n));
  EXPECT_EQ(numbers, expected);
  // Forty files in random order do not come back in list order.
  std::vector<fs::path> sources;
  for (const auto& [source, target] : r.plan) sources.push_back(source);
  EXPECT_NE(sources, list);
}

TEST_F(RenameTest, StopBeforeTheCallChangesNoName) {
  const std::vector<fs::path> list = {make("a.png"), make("b.png")};
  platform::StopEvent stop;
  stop.set();
  try {
    rename_images(list, root_.path(), "x", 1, 5, false, &stop);
    FAIL() << "no stop";
  } catch (const InterruptedError& e) {
    EXPECT_EQ(e.message(), "已停止");
  }
  EXPECT_EQ(names_in(root_.path()), (std::set<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(journals_in(rename_journal_dir()), 0u);
}

TEST_F(RenameTest, StopWhileFilesAreMovedAsideGivesEveryNameBack) {
  // The stop comes from another thread as soon as the first file is aside;
  // a batch that was quicker than the stop is renamed back and tried again.
  bool stopped_midway = false;
  for (int attempt = 0; attempt < 20 && !stopped_midway; ++attempt) {
    TempDir root;
    std::vector<fs::path> list;
    for (int i = 0; i < 3000; ++i) {
      list.push_back(root / fmt::format("f{}.png", i));
      write_file(list.back(), std::to_string(i));
    }
    platform::StopEvent stop;
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
      while (!finished.load()) {
        for (const auto& e : fs::directory_iterator(root.path()))
          if (e.path().filename().string().rfind(".qvrn_rename_", 0) == 0) {
            stop.set();
            return;
          }
      }
    });
    try {
      rename_images(list, root.path(), "s", 1, 5, false, &stop);
    } catch (const InterruptedError& e) {
      EXPECT_EQ(e.message(), "已停止");
      stopped_midway = true;
    }
    finished = true;
    watcher.join();
    if (!stopped_midway) continue;
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(read_file(list[static_cast<std::size_t>(i)]), std::to_string(i));
    EXPECT_EQ(names_in(root.path()).size(), 3000u);
    EXPECT_EQ(journals_in(rename_journal_dir()), 0u);
  }
  EXPECT_TRUE(stopped_midway);
}

TEST_F(RenameTest, FileThatCannotBeMovedAsideRollsTheBatchBack) {
  const std::vector<fs::path> list = {make("a.png"), make("b.png"), root_ / "gone.png", make("c.png")};
  EXPECT_THROW(rename_images(list, root_.path(), "x", 1, 5), FileError);
  EXPECT_EQ(names_in(root_.path()), (std::set<std::string>{"a.png", "b.png", "c.png"}));
  EXPECT_EQ(journals_in(rename_journal_dir()), 0u);
}

TEST_F(RenameTest, TargetTakenBetweenThePhasesSendsThatFileBack) {
  const std::vector<fs::path> list = {make("a.png"), make("b.png"), make("c.png")};
  const RenameResult r =
      rename_images(list, root_.path(), "p", 1, 1, false, nullptr, [&](std::size_t processed, std::size_t, std::size_t) {
        if (processed == 1) write_file(root_ / "p2.png", "someone else");
      });
  EXPECT_EQ(r.done, 2u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].first, list[1].string());
  EXPECT_EQ(r.errors[0].second, "目标已存在");
  EXPECT_EQ(read_file(root_ / "p1.png"), "a.png");
  EXPECT_EQ(read_file(root_ / "b.png"), "b.png");
  EXPECT_EQ(read_file(root_ / "p2.png"), "someone else");
  EXPECT_EQ(read_file(root_ / "p3.png"), "c.png");
  EXPECT_EQ(journals_in(rename_journal_dir()), 0u);
}

TEST_F(RenameTest, JournalIsPrivateAndListsEveryMoveBeforeTheFirst) {
  const std::vector<fs::path> list = {make("a.png"), make("b.png")};
  std::string journal;
  rename_images(list, root_.path(), "p", 1, 1, false, nullptr, [&](std::size_t processed, std::size_t, std::size_t) {
    if (processed != 1) return;
    for (const auto& e : fs::directory_iterator(rename_journal_dir()))
      if (e.path().extension() == ".json") journal = read_file(e.path());
  });
  EXPECT_EQ(fs::status(rename_journal_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto doc = nlohmann::json::parse(journal);
  ASSERT_EQ(doc["entries"].size(), 2u);
  EXPECT_EQ(doc["entries"][0]["source"], list[0].string());
  EXPECT_EQ(doc["entries"][0]["target"], (root_ / "p1.png").string());
  const std::string temporary = doc["entries"][1]["temporary"];
  EXPECT_EQ(fs::path(temporary).parent_path(), root_.path());
  EXPECT_EQ(fs::path(temporary).filename().string().rfind(".qvrn_rename_", 0), 0u);
  EXPECT_EQ(journals_in(rename_journal_dir()), 0u);
}

// A batch cut short in its second phase: the progress callback fails after
// `settled` files took their new names, as a kill there would leave it.
void cut_short(const std::vector<fs::path>& list, const fs::path& output, const std::string& prefix,
               std::size_t settled) {
  try {
    rename_images(list, output, prefix, 1, 1, false, nullptr, [&](std::size_t processed, std::size_t, std::size_t) {
      if (processed == settled) throw std::runtime_error("cut short");
    });
    FAIL() << "not cut short";
  } catch (const std::runtime_error&) {
  }
}

TEST_F(RenameTest, RecoveryGivesOldNamesBackAndMovesBlockedOnesForward) {
  // A chain: q -> p1, p3 -> p2, p1 -> p3. Cut after q took p1: p1's old name
  // is held, so it goes on to p3, which holds p3's old name, so that one goes
  // on to p2. Sending p3 back first would have left p1 with no name at all.
  const std::vector<fs::path> list = {make("q.png"), make("p3.png"), make("p1.png")};
  cut_short(list, root_.path(), "p", 1);
  ASSERT_EQ(journals_in(rename_journal_dir()), 1u);
  EXPECT_EQ(names_in(root_.path()).count("p1.png"), 1u);

  const RenameRecovery r = recover_interrupted_renames();
  EXPECT_EQ(r.recovered, 2u);
  EXPECT_TRUE(r.left.empty());
  EXPECT_EQ(rename_recovery_lines(r),
            std::vector<std::string>{"已恢复上次中断的批量重命名：2 张图片已恢复到 " + root_.path().string() +
                                     "（原名 0 张，新名 2 张）；该批重命名在中途停止，共 3 张，其中 1 张已改为新名"});
  EXPECT_EQ(read_file(root_ / "p1.png"), "q.png");
  EXPECT_EQ(read_file(root_ / "p3.png"), "p1.png");
  EXPECT_EQ(read_file(root_ / "p2.png"), "p3.png");
  EXPECT_EQ(names_in(root_.path()).size(), 3u);
  for (const std::string& name : names_in(root_.path())) EXPECT_EQ(name.rfind(".qvrn_rename_", 0), std::string::npos);
  EXPECT_EQ(journals_in(rename_journal_dir()), 0u);
  EXPECT_TRUE(recover_interrupted_renames().empty());
}

TEST_F(RenameTest, RecoveryLeavesAFileWhoseBothNamesAreTakenAndSaysSo) {
  const std::vector<fs::path> list = {make("a.png"), make("b.png")};
  cut_short(list, root_.path(), "p", 1);
  write_file(root_ / "b.png", "new b");
  write_file(root_ / "p2.png", "new p2");
  const RenameRecovery r = recover_interrupted_renames();
  EXPECT_EQ(r.recovered, 0u);
  ASSERT_EQ(r.left.size(), 1u);
  EXPECT_EQ(r.left[0].path.filename().string().rfind(".qvrn_rename_", 0), 0u);
  EXPECT_EQ(read_file(r.left[0].path), "b.png");
  EXPECT_EQ(rename_recovery_lines(r),
            std::vector<std::string>{"上次中断的批量重命名未能恢复：" + r.left[0].path.string() +
                                     "（原名 b.png） · 原文件名和新文件名都已被占用，文件保留为临时名称"
                                     "（错误代码：E-RENAME-RECOVERY）"});
  EXPECT_EQ(read_file(root_ / "b.png"), "new b");
  EXPECT_EQ(read_file(root_ / "p2.png"), "new p2");
  EXPECT_EQ(journals_in(rename_journal_dir()), 0u);
}

TEST_F(RenameTest, DamagedJournalIsMovedAsideAndMovesNothing) {
  const fs::path dir = rename_journal_dir();
  fs::create_directories(dir);
  const fs::path bad = dir / "0123456789abcdef0123456789abcdef.json";
  write_file(bad, "{\"entries\": [");
  // An entry that would move a file out of its folder is ignored.
  const fs::path elsewhere = dir / "fedcba9876543210fedcba9876543210.json";
  const fs::path victim = make("v.png");
  write_file(elsewhere, nlohmann::json{{"entries",
                                        {{{"source", (root_ / "other" / "v.png").string()},
                                          {"temporary", victim.string()},
                                          {"target", (root_ / "x.png").string()}}}}}
                            .dump());
  const RenameRecovery r = recover_interrupted_renames();
  EXPECT_EQ(r.recovered, 0u);
  ASSERT_EQ(r.left.size(), 1u);
  EXPECT_NE(r.left[0].path.filename().string().find(".bad-"), std::string::npos);
  EXPECT_EQ(rename_recovery_lines(r),
            std::vector<std::string>{"上次中断的批量重命名未能恢复：" + r.left[0].path.string() +
                                     " · 重命名记录无法读取，已另存（错误代码：E-RENAME-RECOVERY）"});
  EXPECT_EQ(read_file(victim), "v.png");
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_FALSE(fs::exists(elsewhere));
}

// Entries no batch writes: a file that only begins like a temporary, a
// temporary whose suffix is not its source's, names that are not entries of
// the folder. Each moves nothing; the seller's file stays as it is.
TEST_F(RenameTest, EntriesNoBatchWritesMoveNothing) {
  const std::string hex(32, 'a');
  struct Case {
    std::string name, temporary, source, target;
  };
  const std::vector<Case> cases = {
      {"only the prefix", ".qvrn_rename_notes.png", "a.png", "p1.png"},
      {"digits too short", ".qvrn_rename_abc.png", "a.png", "p1.png"},
      {"upper-case digits", ".qvrn_rename_" + std::string(32, 'A') + ".png", "a.png", "p1.png"},
      {"another suffix", ".qvrn_rename_" + hex + ".png", "a.jpg", "p1.jpg"},
      {"a parent for the old name", ".qvrn_rename_" + hex, "..", "p1"},
      {"a parent for the new name", ".qvrn_rename_" + hex + ".png", "a.png", ".."},
  };
  const fs::path dir = rename_journal_dir();
  fs::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path held = make("f/" + c.temporary);
    write_file(dir / "0123456789abcdef0123456789abcdef.json",
               nlohmann::json{{"version", 1},
                              {"entries",
                               {{{"source", (root_ / "f" / c.source).string()},
                                 {"temporary", held.string()},
                                 {"target", (root_ / "f" / c.target).string()}}}}}
                   .dump());
    const RenameRecovery r = recover_interrupted_renames();
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(read_file(held), "f/" + c.temporary);
    EXPECT_EQ(names_in(root_ / "f").size(), 1u);
    EXPECT_EQ(journals_in(dir), 0u);
    fs::remove(held);
  }
}

// A batch of several folders cut short: each folder is named with what it got
// back, the old names and the new ones counted apart.
TEST_F(RenameTest, RecoveryNamesEachFolderWithItsCounts) {
  const std::vector<fs::path> list = {make("甲/x.png"), make("甲/y.png"), make("乙/p1.png"), make("乙/z.png")};
  // x -> p1 is done; y -> p2, p1 (in 乙) -> p3, z -> p4 wait under temporary names.
  cut_short(list, root_.path(), "p", 1);
  const RenameRecovery r = recover_interrupted_renames();
  EXPECT_EQ(r.recovered, 3u);
  EXPECT_EQ(rename_recovery_lines(r),
            (std::vector<std::string>{
                "已恢复上次中断的批量重命名：2 张图片已恢复到 " + (root_ / "乙").string() + "（原名 2 张，新名 0 张）",
                "已恢复上次中断的批量重命名：1 张图片已恢复到 " + (root_ / "甲").string() +
                    "（原名 1 张，新名 0 张）；该批重命名在中途停止，共 2 张，其中 1 张已改为新名"}));
  EXPECT_EQ(where_is_each(), (std::map<std::string, std::string>{
                                 {"甲/x.png", "甲/p1.png"}, {"甲/y.png", "甲/y.png"},
                                 {"乙/p1.png", "乙/p1.png"}, {"乙/z.png", "乙/z.png"}}));
}

// A renaming run that cannot begin names the file and the reason before the
// code, and its end line counts every file as not done.
TEST_F(RenameTest, ARenamingRunThatFailsSaysWhyBeforeTheCode) {
  const fs::path here = make("a.png");
  std::vector<std::string> lines;
  std::vector<std::size_t> progress;
  const platform::StopEvent never;
  const std::string summary =
      run_renaming({here, root_ / "gone.png"}, root_.path(), {"p", 1, 1, false}, never,
                   {[&](const std::string& line) { lines.push_back(line_text(line)); },
                    [&](std::size_t n) { progress.push_back(n); }, {}});
  EXPECT_EQ(summary, "任务结束：成功 0 张，未完成 2 张。主要原因：原图不存在（错误代码：E-FILE-MISSING）。");
  EXPECT_EQ(lines, (std::vector<std::string>{"命名失败：无法重命名 gone.png：文件或文件夹不存在 [错误代码：E-FILE-MISSING]",
                                             summary}));
  // Nothing was renamed: the bar ends empty.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 0u);
  EXPECT_EQ(names_in(root_.path()), (std::set<std::string>{"a.png"}));
}

}  // namespace
}  // namespace kestrune::tools
