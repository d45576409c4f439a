// Temporaries and temporary folders name the process that made them: a later
// process removes those of dead processes and never those of a live one, and
// the end of a process leaves none of its own.
#include "platform/owned_temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform_error.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

TEST(TempSiblingNames, OnlyTheNamesTheWritersMakeAreRead) {
  struct Case {
    const char* name;
    bool parses;
    const char* target;
    long pid, tid;
    const char* suffix;
  };
  const Case cases[] = {
      {"state.json.4242.4243.tmp", true, "state.json", 4242, 4243, "tmp"},
      {"商品001_1.png.77.78.part", true, "商品001_1.png", 77, 78, "part"},
      {"a.b.c.1.2.tmp", true, "a.b.c", 1, 2, "tmp"},
      {"state.json.tmp", false, "", 0, 0, ""},
      {"state.json.12.tmp", false, "", 0, 0, ""},
      {".12.13.tmp", false, "", 0, 0, ""},
      {"state.json.x12.13.tmp", false, "", 0, 0, ""},
      {"state.json.0.13.tmp", false, "", 0, 0, ""},
      {"state.json.12.13.tmp.bak", false, "", 0, 0, ""},
      {"photo.jpg.part", false, "", 0, 0, ""},
      {"key.tmp-Ab12Cd", false, "", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_temp_sibling(c.name);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->pid, c.pid);
    EXPECT_EQ(parsed->tid, c.tid);
    EXPECT_EQ(parsed->suffix, c.suffix);
  }
  const auto own = parse_temp_sibling(temp_sibling_path("/x/结果.png", "part").filename().string());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->target, "结果.png");
  EXPECT_EQ(own->pid, ::getpid());
  EXPECT_EQ(own->tid, static_cast<long>(::gettid()));
}

TEST(ProcessLiveness, TheLivingTheDeadAndTheLateComer) {
  const long long now = ::time(nullptr);
  EXPECT_TRUE(process_may_have_written(::getpid(), now));
  EXPECT_FALSE(process_may_have_written(testing::ended_process_id(), now));
  EXPECT_FALSE(process_may_have_written(0, now));
  // A file written long before this process started is not its own.
  EXPECT_FALSE(process_may_have_written(::getpid(), now - 10L * 24 * 3600 * 365));
  // A zombie no longer writes anything.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  for (int i = 0; i < 200 && process_may_have_written(zombie, now); ++i) ::usleep(5000);
  EXPECT_FALSE(process_may_have_written(zombie, now));
  ::waitpid(zombie, nullptr, 0);
}

TEST(AbandonedSiblings, OnlyThoseOfDeadProcessesThatTheCallerOwnsGo) {
  TempDir dir;
  const long dead = testing::ended_process_id();
  const std::string mine = std::to_string(::getpid());
  const fs::path gone = dir / ("a.json." + std::to_string(dead) + ".9.tmp");
  const fs::path deep_gone = dir / ("sub/deeper/b.json." + std::to_string(dead) + ".9.tmp");
  const fs::path too_deep = dir / ("sub/deeper/deepest/c.json." + std::to_string(dead) + ".9.tmp");
  const fs::path live = dir / ("a.json." + mine + ".9.tmp");
  const fs::path not_owned = dir / ("notes.txt." + std::to_string(dead) + ".9.tmp");
  const fs::path plain = dir / "a.json";
  for (const fs::path& p : {gone, deep_gone, too_deep, live, not_owned, plain}) {
    fs::create_directories(p.parent_path());
    write_file(p, "x");
  }
  // A link named like a temporary is never followed nor removed.
  const fs::path link = dir / ("link.json." + std::to_string(dead) + ".9.tmp");
  fs::create_symlink(plain, link);
  const auto json_only = [](const TempSiblingName& n) { return n.target.ends_with(".json"); };
  EXPECT_EQ(remove_abandoned_siblings(dir.path(), 2, json_only), 2u);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(deep_gone));
  for (const fs::path& p : {too_deep, live, not_owned, plain}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(remove_abandoned_siblings(dir / "missing", 2, json_only), 0u);
}

TEST(AbandonedSiblings, TheFirstWriteOfATargetRemovesItsDeadSiblings) {
  TempDir dir;
  const fs::path target = dir / "journal.json";
  const long dead = testing::ended_process_id();
  const fs::path left = dir / ("journal.json." + std::to_string(dead) + ".5.tmp");
  const fs::path other = dir / ("other.json." + std::to_string(dead) + ".5.tmp");
  write_file(left, "half");
  write_file(other, "half");
  {
    TempSibling sibling(target);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(other));
    const int fd = sibling.open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(sibling.publish([&] { return ::rename(sibling.c_str(), target.c_str()); }), 0);
  }
  EXPECT_TRUE(fs::exists(target));
  // Not published: gone with the object.
  std::optional<TempSibling> unpublished(std::in_place, target);
  ::close(unpublished->open(O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const fs::path path = unpublished->path();
  EXPECT_TRUE(fs::exists(path));
  unpublished.reset();
  EXPECT_FALSE(fs::exists(path));
}

// The folder is listed once, at the first write in it: what it held then is
// still removed at the first write of each later target, by either writer.
TEST(AbandonedSiblings, EachLaterTargetOfAListedFolderStillLosesItsDeadSiblings) {
  TempDir dir;
  const std::string dead = std::to_string(testing::ended_process_id());
  const fs::path of_first = dir / ("first.json." + dead + ".5.tmp");
  const fs::path of_second = dir / ("second.png." + dead + ".6.part");
  const fs::path of_third = dir / ("third.json." + dead + ".7.tmp");
  for (const fs::path& p : {of_first, of_second, of_third}) write_file(p, "half");
  { TempSibling first(dir / "first.json"); }
  EXPECT_FALSE(fs::exists(of_first));
  EXPECT_TRUE(fs::exists(of_second) && fs::exists(of_third));
  EXPECT_EQ(write_new_file_once(dir / "second.png", "whole", 0644), NewFileWrite::written);
  EXPECT_FALSE(fs::exists(of_second));
  EXPECT_TRUE(fs::exists(of_third));
  { TempSibling third(dir / "third.json"); }
  EXPECT_FALSE(fs::exists(of_third));
  EXPECT_EQ(write_new_file_once(dir / "second.png", "again", 0644), NewFileWrite::name_taken);
  EXPECT_EQ(testing::read_file(dir / "second.png"), "whole");
}

// The end of the process: a write that finishes within the grace is
// published, one that does not is removed and can no longer be published, and
// no new one begins. Returns 0 when all of that held.
int end_of_process_in(const fs::path& dir) {
  const fs::path quick = dir / "quick.json", stuck = dir / "stuck.json";
  TempSibling held(stuck);
  ::close(held.open(O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  std::promise<void> begun;
  std::thread writer([&] {
    TempSibling sibling(quick);
    ::close(sibling.open(O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    begun.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sibling.publish([&] { return ::rename(sibling.c_str(), quick.c_str()); });
  });
  begun.get_future().wait();
  // The held write never ends by itself: it is removed after the grace.
  const std::size_t removed = finish_temp_writes(std::chrono::milliseconds(400));
  writer.join();
  bool ok = removed == 1 && fs::exists(quick) && !fs::exists(held.path());
  ok = ok && held.publish([] { return 0; }) == -1 && errno == ECANCELED;
  try {
    TempSibling late(dir / "late.json");
    ok = false;
  } catch (const PlatformError&) {
  }
  return ok ? 0 : 1;
}

// Run in a child: the end is for good.
TEST(FinishTempWrites, NothingIsLeftAfterTheEnd) {
  TempDir dir;
  EXPECT_EXIT(::_exit(end_of_process_in(dir.path())), ::testing::ExitedWithCode(0), "");
}

TEST(OwnedTempFolders, AFolderOfALiveOwnerStaysAndOneOfADeadOwnerGoes) {
  TempDir base;
  EnvGuard env;
  env.set("TMPDIR", base.path().string());
  const long dead = testing::ended_process_id();
  // What a killed process leaves: its lock file free, its id gone.
  const fs::path abandoned = base / ("plrn_upload_" + std::to_string(dead) + "_Ab12Cd");
  fs::create_directories(abandoned);
  write_file(abandoned / OWNER_LOCK_NAME, "");
  write_file(abandoned / "ref_01_upload.jpg", "x");
  // Killed before its lock file existed.
  const fs::path early = base / ("plrn_upload_" + std::to_string(dead) + "_Zz99Yy");
  fs::create_directories(early);
  // Names of no owner: an older folder without an id, another prefix.
  const fs::path older = base / "plrn_upload_Ab12Cd";
  const fs::path foreign = base / ("other_" + std::to_string(dead) + "_Ab12Cd");
  fs::create_directories(older);
  fs::create_directories(foreign);
  // A folder whose owner is in another process-id namespace: its id means
  // nothing here, its lock still holds.
  const fs::path elsewhere = base / ("plrn_upload_" + std::to_string(dead) + "_Ns00Ns");
  fs::create_directories(elsewhere);
  const int lock = ::open((elsewhere / OWNER_LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  fs::path mine;
  {
    OwnedTempFolder folder("plrn_upload_");
    mine = folder.path();
    EXPECT_EQ(mine.filename().string().rfind("plrn_upload_" + std::to_string(::getpid()) + "_", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(remove_abandoned_temp_folders("plrn_upload_"), 2u);
    EXPECT_TRUE(fs::exists(mine));
  }
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(early));
  for (const fs::path& p : {older, foreign, elsewhere}) EXPECT_TRUE(fs::exists(p)) << p;
  ::close(lock);
  EXPECT_EQ(remove_abandoned_temp_folders("plrn_upload_"), 1u);
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace kestrune::platform
