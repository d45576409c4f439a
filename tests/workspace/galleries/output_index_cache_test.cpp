// The output folder index as the galleries read it: a cache answered at once,
// refreshed by one background scan at a time and taken in by a poll.
#include <gtest/gtest.h>

#include <future>

#include "platform/threads.h"
#include "support/test_support.h"
#include "ui/timers.h"
#include "workspace/galleries/output_index_cache.h"

namespace kestrune::workspace {
namespace {

using namespace std::chrono_literals;

// The index with a clock, a folder setting and scan threads the test drives:
// each started scan waits in `scans` until the test runs it.
struct IndexFixture {
  ui::ManualTimers timers;
  std::chrono::steady_clock::time_point clock{};
  std::string output_dir = "/out/A";
  int taken_in = 0;
  std::vector<std::string> scanned;       // folders, in order of scanning
  std::vector<std::string> thread_names;  // of every started scan
  std::vector<std::function<void()>> scans;
  std::map<std::string, std::vector<std::string>> trees;
  OutputIndexCache index{timers, hooks()};

  OutputIndexCache::Hooks hooks() {
    OutputIndexCache::Hooks h;
    h.output_dir = [this] { return output_dir; };
    h.taken_in = [this] { ++taken_in; };
    h.clock = [this] { return clock; };
    h.scan = [this](const std::string& folder) {
      scanned.push_back(folder);
      if (folder == "/out/broken") throw std::runtime_error("walk failed");
      return trees[folder];
    };
    h.spawn = [this](std::string name, std::function<void()> body) {
      thread_names.push_back(std::move(name));
      scans.push_back(std::move(body));
    };
    return h;
  }

  void run_scan(size_t i = 0) {
    auto body = std::move(scans.at(i));
    scans.erase(scans.begin() + static_cast<long>(i));
    body();
  }
  // Runs the polls that are due now.
  size_t poll() { return timers.run_pending(); }
};

TEST(OutputIndexCacheTest, FirstCallScansOnceAndThePollTakesTheResultIn) {
  IndexFixture f;
  f.trees["/out/A"] = {"/out/A/new.png", "/out/A/old.png"};

  EXPECT_TRUE(f.index.all_output_paths()->empty());
  EXPECT_TRUE(f.index.running());
  ASSERT_EQ(f.thread_names, std::vector<std::string>{"gallery-file-index"});
  ASSERT_EQ(f.timers.pending().size(), 1u);
  EXPECT_EQ(f.timers.pending()[0].delay, 100ms);

  // Calls while the scan runs start nothing, whatever the folder.
  f.output_dir = "/out/B";
  EXPECT_TRUE(f.index.all_output_paths()->empty());
  f.output_dir = "/out/A";
  EXPECT_TRUE(f.index.all_output_paths()->empty());
  EXPECT_EQ(f.scans.size(), 1u);
  EXPECT_EQ(f.timers.pending().size(), 1u);

  // Polls before the thread delivers re-arm themselves.
  EXPECT_EQ(f.poll(), 1u);
  EXPECT_EQ(f.taken_in, 0);
  ASSERT_EQ(f.timers.pending().size(), 1u);
  EXPECT_TRUE(f.index.running());

  f.run_scan();
  EXPECT_EQ(f.poll(), 1u);
  EXPECT_FALSE(f.index.running());
  EXPECT_EQ(f.taken_in, 1);
  EXPECT_TRUE(f.timers.pending().empty());
  const OutputPaths first = f.index.all_output_paths();
  EXPECT_EQ(*first, f.trees["/out/A"]);
  // The same list is handed out again, not a copy.
  EXPECT_EQ(f.index.all_output_paths().get(), first.get());
  EXPECT_TRUE(f.scans.empty());
}

TEST(OutputIndexCacheTest, AListIsFreshForFifteenSecondsAfterItsTakeIn) {
  IndexFixture f;
  f.trees["/out/A"] = {"/out/A/1.png"};
  f.index.all_output_paths();
  f.clock += 40s;  // the scan's own duration does not count
  f.run_scan();
  f.poll();

  f.clock += 15s;
  EXPECT_EQ(*f.index.all_output_paths(), f.trees["/out/A"]);
  EXPECT_TRUE(f.scans.empty()) << "exactly 15 s old is still fresh";

  f.clock += 1ms;
  f.trees["/out/A"] = {"/out/A/2.png", "/out/A/1.png"};
  // A stale list is still served while its new scan runs.
  EXPECT_EQ(*f.index.all_output_paths(), std::vector<std::string>{"/out/A/1.png"});
  ASSERT_EQ(f.scans.size(), 1u);
  f.run_scan();
  f.poll();
  EXPECT_EQ(*f.index.all_output_paths(), f.trees["/out/A"]);
  EXPECT_EQ(f.taken_in, 2);
}

TEST(OutputIndexCacheTest, FolderChangedDuringAScan) {
  IndexFixture f;
  f.trees["/out/A"] = {"/out/A/a.png"};
  f.trees["/out/B"] = {"/out/B/b.png"};
  f.index.all_output_paths();
  f.output_dir = "/out/B";
  f.run_scan();
  f.poll();
  // A's list is kept under A; nothing is redrawn; B's scan starts at once.
  EXPECT_EQ(f.taken_in, 0);
  EXPECT_TRUE(f.index.running());
  ASSERT_EQ(f.scans.size(), 1u);
  f.run_scan();
  f.poll();
  EXPECT_EQ(f.taken_in, 1);
  EXPECT_EQ(f.scanned, (std::vector<std::string>{"/out/A", "/out/B"}));
  EXPECT_EQ(*f.index.all_output_paths(), f.trees["/out/B"]);

  // Back to A within 15 s of A's take-in: A's list, no scan; a change away
  // and back during a scan of a fresh folder starts nothing either.
  f.output_dir = "/out/A";
  EXPECT_EQ(*f.index.all_output_paths(), f.trees["/out/A"]);
  EXPECT_TRUE(f.scans.empty());
}

TEST(OutputIndexCacheTest, AChangedFolderWhoseListIsFreshStartsNoScanAtTheTakeIn) {
  IndexFixture f;
  f.output_dir = "/out/B";
  f.index.all_output_paths();
  f.run_scan();
  f.poll();  // B is fresh now
  f.clock += 16s;
  f.output_dir = "/out/A";
  f.index.all_output_paths();
  f.output_dir = "/out/B";
  f.clock += 1s;  // B is 17 s old: stale
  f.run_scan();
  f.poll();
  EXPECT_EQ(f.scans.size(), 1u) << "B is stale, so its scan starts";

  IndexFixture g;
  g.output_dir = "/out/B";
  g.index.all_output_paths();
  g.run_scan();
  g.poll();
  g.output_dir = "/out/A";
  g.index.all_output_paths();
  g.output_dir = "/out/B";
  g.run_scan();
  g.poll();
  EXPECT_TRUE(g.scans.empty()) << "B is fresh, so nothing starts";
  EXPECT_FALSE(g.index.running());
  EXPECT_EQ(g.taken_in, 1);
}

TEST(OutputIndexCacheTest, FolderTextIsStrippedButOtherwiseExact) {
  IndexFixture f;
  f.output_dir = " \u3000/out/A\t";
  EXPECT_EQ(f.index.folder_text(), "/out/A");
  f.index.all_output_paths();
  f.run_scan();
  f.poll();
  EXPECT_EQ(f.scanned, std::vector<std::string>{"/out/A"});
  EXPECT_EQ(f.taken_in, 1);

  for (const std::string other : {"/out/A/", "/OUT/a"}) {
    f.output_dir = other;
    f.index.all_output_paths();
    ASSERT_EQ(f.scans.size(), 1u) << other;
    f.run_scan();
    f.poll();
  }
  EXPECT_EQ(f.scanned, (std::vector<std::string>{"/out/A", "/out/A/", "/OUT/a"}));
}

TEST(OutputIndexCacheTest, BlankFolderAndFailingScanStoreAnEmptyList) {
  IndexFixture f;
  f.output_dir = "   ";
  EXPECT_TRUE(f.index.all_output_paths()->empty());
  f.run_scan();
  f.poll();
  EXPECT_EQ(f.taken_in, 1) << "the empty entry is stored and the galleries told";
  EXPECT_FALSE(f.index.running());

  f.output_dir = "/out/broken";
  f.index.all_output_paths();
  f.run_scan();
  f.poll();
  EXPECT_EQ(f.taken_in, 2);
  EXPECT_TRUE(f.index.all_output_paths()->empty());
  EXPECT_TRUE(f.scans.empty()) << "the failed folder waits 15 s like any other";
}

TEST(OutputIndexCacheTest, CancelStopsThePollForGood) {
  IndexFixture f;
  f.index.all_output_paths();
  const ui::TimerId poll = f.index.poll_job();
  ASSERT_NE(poll, 0u);
  f.index.cancel();
  EXPECT_EQ(f.timers.cancelled(), std::vector<ui::TimerId>{poll});
  EXPECT_TRUE(f.timers.pending().empty());
  f.run_scan();  // the thread still delivers into its own queue
  f.output_dir = "/out/other";
  f.index.all_output_paths();
  EXPECT_TRUE(f.scans.empty());
  EXPECT_TRUE(f.timers.pending().empty());
}

TEST(OutputIndexCacheTest, TheRealScanRunsOnANamedDaemonThread) {
  kestrune::testing::TempDir dir;
  kestrune::testing::write_file(dir / "a.png", "");
  ui::ManualTimers timers;
  std::promise<std::string> thread_name;
  std::promise<void> delivered;
  OutputIndexCache::Hooks hooks;
  hooks.output_dir = [&] { return dir.path().string(); };
  int taken_in = 0;
  hooks.taken_in = [&] { ++taken_in; };
  hooks.scan = [&](const std::string& folder) {
    thread_name.set_value(platform::current_thread_name());
    return std::vector<std::string>{folder + "/a.png"};
  };
  auto index = std::make_unique<OutputIndexCache>(timers, hooks);
  index->all_output_paths();
  EXPECT_EQ(thread_name.get_future().get(), "gallery-file-index");
  // The poll takes the result in once the thread has put it on the queue.
  while (taken_in == 0) timers.run_pending();
  EXPECT_EQ(*index->all_output_paths(), std::vector<std::string>{dir.path().string() + "/a.png"});
}

TEST(OutputIndexCacheTest, AScanOutlivingTheIndexTouchesNothingOfIt) {
  ui::ManualTimers timers;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> thread_done = finished->get_future();
  OutputIndexCache::Hooks hooks;
  hooks.output_dir = [] { return std::string("/out"); };
  hooks.scan = [released](const std::string& folder) {
    released.wait();
    return std::vector<std::string>{folder + "/late.png"};
  };
  hooks.spawn = [finished](std::string name, std::function<void()> body) {
    platform::spawn_daemon(std::move(name), [finished, body = std::move(body)] {
      body();
      finished->set_value();
    });
  };
  auto index = std::make_unique<OutputIndexCache>(timers, hooks);
  index->all_output_paths();
  index.reset();  // the workspace is gone; its poll is cancelled
  EXPECT_TRUE(timers.pending().empty());
  release.set_value();
  thread_done.wait();  // the thread delivered into its own queue only
  EXPECT_EQ(timers.run_pending(), 0u);
}

}  // namespace
}  // namespace kestrune::workspace
