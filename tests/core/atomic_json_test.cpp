/*
 * Checks how atomic_write_json puts a document on disk and how move_aside_bad_file sets a broken
 * one aside. Each test works in a temporary folder of its own and judges a call by two things: the
 * bytes of the target and the full list of names left in the folder. A target that exists is
 * replaced by writing a temporary beside it and renaming that over it, so a failure may cost the
 * new text but not the old one. The temporary's name carries the process and thread numbers, which
 * keeps writers apart and lets a later write recognise what an ended process left.
 */
#include "core/atomic_json.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/local_time.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::names_in;

// Rebuilds the temporary name the writer uses, such as state.json.500.501.tmp for thread 501 of
// process 500. It reads the calling thread's number, so it matches only writes made on the same
// thread.
fs::path temp_name_for(const fs::path& target) {
  return target.parent_path() /
         (target.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".tmp");
}

TEST(AtomicWriteJson, ExactBytesOfBothForms) {
  struct Case {
    std::string label;
    ojson data;
    JsonFileForm form;
    std::string expected;
  };
  ojson readable = ojson::parse(R"({"名称": "商品", "n": 1, "list": [1, "二"], "empty": {}, "none": [], "ok": true})");
  ojson resume = ojson::parse(R"({"version": 1, "task_snapshot": [{"名": "a", "k": [1, 2]}], "completed": {}})");
  const std::string readable_bytes =
      "{\r\n  \"名称\": \"商品\",\r\n  \"n\": 1,\r\n  \"list\": [\r\n    1,\r\n    \"二\"\r\n  ],\r\n"
      "  \"empty\": {},\r\n  \"none\": [],\r\n  \"ok\": true\r\n}";
  const std::string resume_compact = R"({"version":1,"task_snapshot":[{"名":"a","k":[1,2]}],"completed":{}})";
  // The automatic form looks at the data: a top-level task_snapshot gives the compact text,
  // anything else the readable one. A form asked for by name wins over that, as the task_snapshot
  // written readable shows.
  const std::vector<Case> cases = {
      {"readable by default", readable, JsonFileForm::automatic, readable_bytes},
      {"task_snapshot makes it compact", resume, JsonFileForm::automatic, resume_compact},
      {"compact on request", readable, JsonFileForm::compact,
       R"({"名称":"商品","n":1,"list":[1,"二"],"empty":{},"none":[],"ok":true})"},
      {"readable on request", ojson::parse(R"({"task_snapshot": []})"), JsonFileForm::readable,
       "{\r\n  \"task_snapshot\": []\r\n}"},
      {"empty object", ojson::object(), JsonFileForm::automatic, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const fs::path target = tmp / "最近一次任务.json";
    atomic_write_json(target, c.data, c.form);
    const std::string bytes = read_file(target);
    EXPECT_EQ(bytes, c.expected);
    EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"最近一次任务.json"});
  }
}

TEST(AtomicWriteJson, CreatesFoldersAndReplacesOldContent) {
  TempDir tmp;
  const fs::path target = tmp / "a" / "b" / "registry.json";
  atomic_write_json(target, ojson{{"v", 1}});
  atomic_write_json(target, ojson{{"v", 2}});
  EXPECT_EQ(read_file(target), "{\r\n  \"v\": 2\r\n}");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"registry.json"});
}

// A state file that does not exist yet appears once, whole, under its own
// name; one that exists is replaced through the thread's temporary.
TEST(AtomicWriteJson, ANewFileIsWrittenOnceUnderItsOwnName) {
  TempDir tmp;
  const fs::path target = tmp / "state.json";
  // In these records "+" marks a name that was created and ">" a name that something was renamed
  // to. A first write may therefore show one entry and no temporary at all.
  EXPECT_EQ(testing::names_made_during(tmp.path(), [&] { atomic_write_json(target, ojson{{"v", 1}}); }),
            std::vector<std::string>{"+state.json"});
  EXPECT_EQ(read_file(target), "{\r\n  \"v\": 1\r\n}");
  EXPECT_EQ(testing::names_made_during(tmp.path(), [&] { atomic_write_json(target, ojson{{"v", 2}}); }),
            (std::vector<std::string>{"+" + temp_name_for(target).filename().string(), ">state.json"}));
  EXPECT_EQ(read_file(target), "{\r\n  \"v\": 2\r\n}");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWriteJson, KeepsThePermissionsOfTheReplacedFile) {
  TempDir tmp;
  const fs::path target = tmp / "private.json";
  write_file(target, "{}");
  // A replacement is a new file with a mode of its own, so the writer has to carry the old mode
  // over; otherwise a file only its owner could read might become readable to others.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  atomic_write_json(target, ojson{{"v", 1}});
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AtomicWriteJson, LeftoverTemporaryFileOfTheSameNameIsReusedAndRemoved) {
  TempDir tmp;
  const fs::path target = tmp / "index.json";
  // The leftover is longer than the 14 bytes written next, so any of it kept behind the new text
  // would show in the comparison of the target.
  write_file(temp_name_for(target), "stale bytes from an interrupted save, longer than the new text");
  atomic_write_json(target, ojson{{"v", 1}});
  EXPECT_EQ(read_file(target), "{\r\n  \"v\": 1\r\n}");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"index.json"});
}

TEST(AtomicWriteJson, TemporaryFileNeverFollowsALink) {
  TempDir tmp;
  const fs::path target = tmp / "index.json";
  write_file(tmp / "victim.txt", "keep me");
  // The link sits exactly where this thread's temporary would go. Opening it in the ordinary way
  // would write through to victim.txt; instead the save fails, the link is removed and no target
  // appears.
  fs::create_symlink(tmp / "victim.txt", temp_name_for(target));
  EXPECT_THROW(atomic_write_json(target, ojson{{"v", 1}}), Error);
  EXPECT_EQ(read_file(tmp / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"victim.txt"});
}

// A process killed in the middle of a write leaves its temporary; the next
// write of that target removes it, and leaves a live writer's alone.
TEST(AtomicWriteJson, TheNextWriteRemovesWhatAKilledWriterLeft) {
  TempDir tmp;
  const fs::path target = tmp / "batch_01.json";
  // The number of a process that has already ended, which is what tells an abandoned temporary
  // from one still in use.
  const std::string dead = std::to_string(testing::ended_process_id());
  write_file(tmp / ("batch_01.json." + dead + ".77.tmp"), "{\"half");
  // Another thread of this process is still writing this one.
  write_file(tmp / ("batch_01.json." + std::to_string(::getpid()) + ".1.tmp"), "{\"half");
  // Same ended process but another target: a write clears only leftovers that begin with its own
  // target's name.
  write_file(tmp / ("batch_02.json." + dead + ".77.tmp"), "{\"half");
  atomic_write_json(target, ojson{{"v", 1}});
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{"batch_01.json", "batch_01.json." + std::to_string(::getpid()) + ".1.tmp",
                                      "batch_02.json." + dead + ".77.tmp"}));
}

TEST(AtomicWriteJson, FailuresLeaveTheOldTargetAndNoTemporaryFile) {
  {
    SCOPED_TRACE("target is a folder: the replacement fails");
    TempDir tmp;
    const fs::path target = tmp / "state.json";
    // Puts a file inside state.json, which makes the target a folder that is not empty; a file
    // cannot be renamed over it.
    write_file(target / "inside.txt", "old");
    try {
      atomic_write_json(target, ojson{{"v", 1}});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find("无法替换文件"), std::string::npos) << e.message();
    }
    EXPECT_EQ(read_file(target / "inside.txt"), "old");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
  }
  {
    SCOPED_TRACE("folder cannot be made: nothing is touched");
    TempDir tmp;
    // A plain file stands where the parent folder would have to be, so the save fails before there
    // is anywhere to put a temporary.
    write_file(tmp / "file", "old");
    EXPECT_THROW(atomic_write_json(tmp / "file" / "state.json", ojson{{"v", 1}}), Error);
    EXPECT_EQ(read_file(tmp / "file"), "old");
  }
  {
    SCOPED_TRACE("the disk fills up part way");
    TempDir tmp;
    const fs::path target = tmp / "state.json";
    write_file(target, "{\"old\": true}");
    ojson big = ojson::object();
    // 64 KiB of text against the limit of 4096 bytes below, so the write breaks off after it has
    // begun.
    big["blob"] = std::string(64 * 1024, 'a');
    // A file-size limit makes the write fail with EFBIG, as a full disk would.
    struct sigaction ignore {}, old_action {};
    // By default SIGXFSZ ends the process; once it is ignored, the write returns an error that the
    // writer can report.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be put back
    // without special rights.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The outcome is kept in a flag and checked after the limit and the signal action are
    // restored, since both apply to the whole process.
    bool threw = false;
    try {
      atomic_write_json(target, big);
    } catch (const Error&) {
      threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
    EXPECT_TRUE(threw);
    EXPECT_EQ(read_file(target), "{\"old\": true}");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(AtomicWriteJson, ConcurrentWritersOfOneTargetLeaveOneWholeDocument) {
  TempDir tmp;
  const fs::path target = tmp / "shared.json";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // Each writer is a thread with its own number, so no two of them share a temporary even though
    // the target is the same.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) atomic_write_json(target, ojson{{"writer", t}, {"i", i}});
    });
  }
  for (auto& w : writers) w.join();
  auto parsed = parse_json(read_file(target));
  ASSERT_TRUE(parsed.has_value());
  // The last save to land must be the final one of some writer, since a writer's earlier saves
  // come before its own last. So i is 24, while the writer may be any from 0 to 3.
  EXPECT_EQ((*parsed)["i"], 24);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"shared.json"});
}

TEST(MoveAsideBadFile, RenamesWithTimeAndNumbersTakenNames) {
  TempDir tmp;
  const fs::path state = tmp / "任务索引.json";
  const auto when = std::chrono::system_clock::from_time_t(1778116502);
  // Formatted here in local time as well, so the expected name holds in whatever time zone the
  // test runs.
  const std::string stamp = format_local_time(when, "%Y%m%d-%H%M%S");

  write_file(state, "{broken");
  fs::path first = move_aside_bad_file(state, when);
  EXPECT_EQ(first, tmp / ("任务索引.json.bad-" + stamp));
  EXPECT_EQ(read_file(first), "{broken");
  EXPECT_FALSE(fs::exists(state));

  write_file(state, "[1, 2");
  fs::path second = move_aside_bad_file(state, when);
  // The same moment gives the same stamp, and that name is taken, so numbering starts at 2 and the
  // first bad file is not overwritten.
  EXPECT_EQ(second, tmp / ("任务索引.json.bad-" + stamp + "-2"));
  EXPECT_EQ(read_file(second), "[1, 2");
  EXPECT_EQ(read_file(first), "{broken");

  EXPECT_THROW(move_aside_bad_file(tmp / "missing.json", when), Error);
}

}  // namespace
}  // namespace kestrune
