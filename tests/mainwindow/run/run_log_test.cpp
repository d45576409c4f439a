// Run log files: names, lines, one lock per line, silence on failure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "core/text.h"
#include "mainwindow/run/run_log.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::TempDir;

// Splitting on CR LF leaves an empty last element when the file ends with a complete line, so
// counts made from this are one higher than the number of lines written.
std::vector<std::string> lines_of(const fs::path& p) { return text::split(testing::read_file(p), "\r\n"); }

TEST(RunLog, NamesAndLines) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  // Lets mktime decide whether daylight saving applies, since the expected texts are in local
  // time.
  tm.tm_isdst = -1;
  // The microseconds fill six digits in the name, so 83112 becomes 083112; the line's stamp stops
  // at seconds.
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(83112);
  EXPECT_EQ(run_log_file_name(when), "运行日志_2025-03-07_14-05-09_083112.txt");
  // A line feed inside the text becomes CR LF, and only the first of the resulting lines carries
  // the stamp.
  EXPECT_EQ(run_log_line(when, "第一行\n第二行"), "[2025-03-07 14:05:09] 第一行\r\n第二行\r\n");

  struct Case {
    const char* name;
    bool is_run_log;
  };
  // The underscore and the .txt ending are both required, while the part between them may be
  // empty.
  for (auto c : {Case{"运行日志_2025.txt", true}, Case{"运行日志_.txt", true}, Case{"运行日志.txt", false},
                 Case{"崩溃日志_1.txt", false}, Case{"运行日志_1.log", false}})
    EXPECT_EQ(is_run_log_file_name(c.name), c.is_run_log) << c.name;
}

TEST(RunLog, NewFileStartsWithItsModeAndBecomesCurrent) {
  TempDir dir;
  RunLog log(dir.path());
  EXPECT_EQ(log.current(), std::nullopt);
  fs::path first = log.new_file("图生图");
  EXPECT_EQ(first.parent_path(), dir.path() / "日志");
  EXPECT_TRUE(is_run_log_file_name(first.filename().string()));
  log.write(first, "第二行");
  // An empty text adds no line at all, not even a stamp; otherwise the count below would be 4.
  log.write(first, "");
  auto lines = lines_of(first);
  ASSERT_EQ(lines.size(), 3u) << "two lines and the empty rest after the last CR LF";
  // The stamp with its brackets takes 21 bytes, so the rest begins with the space after it.
  EXPECT_EQ(lines[0].substr(21), " 开始运行，模式：图生图");
  EXPECT_EQ(lines[1].substr(21), " 第二行");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[0][0], '[');
  fs::path second = log.new_file("界面异常");
  EXPECT_NE(second, first);
  EXPECT_EQ(log.current(), second);
}

TEST(RunLog, TwentyThreadsNeverMixWithinALine) {
  TempDir dir;
  RunLog log(dir.path());
  fs::path path = log.new_file("图生图");
  const int threads = 20, per_thread = 50;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // Each thread has its own body length, from 300 for thread 0 to 1003 for thread 19, so a
      // line cut or joined with another fails the exact comparison below.
      std::string body = "线程" + std::to_string(t) + "|" + std::string(300 + t * 37, 'x');
      for (int i = 0; i < per_thread; ++i) log.write(path, body + "|" + std::to_string(i));
    });
  for (auto& th : pool) th.join();
  auto lines = lines_of(path);
  // The opening line, 20 * 50 written lines and the empty rest: 1002.
  ASSERT_EQ(lines.size(), 1u + threads * per_thread + 1u);
  std::vector<int> next(threads, 0);
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    // Skips the 21-byte stamp and its space, leaving the thread, the filler and the counter.
    auto parts = text::split(lines[i].substr(22), "|");
    ASSERT_EQ(parts.size(), 3u) << lines[i].substr(0, 60);
    int t = std::stoi(parts[0].substr(std::string("线程").size()));
    ASSERT_EQ(parts[1], std::string(300 + t * 37, 'x'));
    EXPECT_EQ(std::stoi(parts[2]), next[t]++) << "each thread's lines keep their order";
  }
}

TEST(RunLog, AnUnwritableFolderIsSilentForLinesAndRaisedForANewLog) {
  TempDir dir;
  testing::write_file(dir / "日志", "a file where the folder should be");
  RunLog log(dir.path());
  EXPECT_THROW(log.new_file("图生图"), std::exception);
  EXPECT_NO_THROW(log.write(dir / "日志" / "运行日志_x.txt", "丢失的一行"));

  // As another user when the tests run as root, whose rights ignore modes.
  TempDir locked{TempDir::ForOtherUsers{}};
  // Here the folder exists but refuses new files, so only the writing of the first line can fail,
  // unlike the blocked folder above.
  fs::create_directories(locked / "日志");
  ::chmod((locked / "日志").c_str(), 0555);
  const int outcome = testing::with_permissions_binding([&] {
    RunLog log2(locked.path());
    fs::path path;
    try {
      path = log2.new_file("图生图");
    } catch (...) {
      return 1;
    }
    // The path becomes current even though its first line could not be written.
    if (log2.current() != path) return 2;
    return fs::exists(path) ? 3 : 0;
  });
  EXPECT_EQ(outcome, 0) << "1: the first line's failure was raised, 2: not made current, 3: written after all";
}

TEST(RunLog, WhatTheButtonOpens) {
  TempDir dir;
  RunLog log(dir.path());
  // Nothing yet: a new log of mode 手动打开, which becomes current.
  fs::path made = log.file_to_open();
  EXPECT_EQ(log.current(), made);
  EXPECT_NE(testing::read_file(made).find("开始运行，模式：手动打开\r\n"), std::string::npos);
  EXPECT_EQ(log.file_to_open(), made) << "the current one while it exists";

  // The current one deleted: the newest by modification time, not made current.
  fs::path older = dir / "日志" / "运行日志_older.txt";
  fs::path newer = dir / "日志" / "运行日志_newer.txt";
  testing::write_file(older, "a");
  testing::write_file(newer, "b");
  testing::write_file(dir / "日志" / "崩溃日志_latest.txt", "c");
  // Times are set by hand so the order does not depend on how fast the files were written. The
  // 崩溃日志 file is the newest of all, yet must be passed over because of its name.
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(older, now - std::chrono::hours(2));
  fs::last_write_time(newer, now - std::chrono::hours(1));
  fs::last_write_time(dir / "日志" / "崩溃日志_latest.txt", now);
  fs::remove(made);
  EXPECT_EQ(log.file_to_open(), newer);
  // Opening an older log leaves the current path alone, even though its file is gone.
  EXPECT_EQ(log.current(), made);
}

}  // namespace
}  // namespace kestrune
