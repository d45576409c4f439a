// Kill trials: a child process renames 1,000 files in 20 folders and is
// killed (SIGKILL) at a random moment; recovery must then leave every file,
// with its content, under its old name or its new one, and nothing of the
// batch behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/text.h"
#include "platform/paths.h"
#include "support/test_support.h"
#include "tools/fileops/batch_rename.h"

namespace kestrune::tools {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr int FOLDERS = 20;
constexpr int PER_FOLDER = 50;
constexpr int FILES = FOLDERS * PER_FOLDER;
constexpr int RUNS = 50;

// Content -> path of every file under the root.
std::map<std::string, fs::path> files_by_content(const fs::path& root) {
  std::map<std::string, fs::path> at;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) at[read_file(e.path())] = e.path();
  return at;
}

std::size_t journal_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().extension() == ".json";
  return n;
}

// Waits, without spinning, until the batch in `child` has written its journal
// or has ended (then reaped into `status`): a watch on the journal folder
// wakes the wait at once when a file arrives there, a short poll sees the end.
bool wait_for_journal_or_end(pid_t child, int& status) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  platform::ensure_private_dir(rename_journal_dir());  // made by the batch as well, so the watch has a folder
  if (watch >= 0) ::inotify_add_watch(watch, rename_journal_dir().c_str(), IN_CREATE | IN_MOVED_TO);
  bool reaped = false;
  while (!reaped && journal_files(rename_journal_dir()) == 0) {
    reaped = waitpid(child, &status, WNOHANG) == child;
    if (reaped) break;
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 1) > 0) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  if (watch >= 0) ::close(watch);
  return reaped;
}

// The (source -> target) moves of the journals a batch left, read directly.
std::map<std::string, std::string> journal_moves(const fs::path& dir) {
  std::map<std::string, std::string> moves;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return moves;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".json") continue;
    const nlohmann::json doc = nlohmann::json::parse(read_file(e.path()));
    for (const auto& entry : doc["entries"])
      moves[entry["source"].get<std::string>()] = entry["target"].get<std::string>();
  }
  return moves;
}

// Whether every file bears the new name of a completed batch numbered from
// `start`, in its own folder.
bool all_renamed(const std::map<std::string, fs::path>& before, const std::map<std::string, fs::path>& after,
                 long long start) {
  std::set<long long> numbers;
  for (const auto& [content, old_path] : before) {
    const fs::path now = after.at(content);
    if (now.parent_path() != old_path.parent_path()) return false;
    const std::string name = now.filename().string();
    const std::string suffix = text::lower(old_path.extension().string());
    if (name.size() != 3 + 5 + suffix.size() || name.rfind("img", 0) != 0 || name.substr(8) != suffix) return false;
    numbers.insert(std::stoll(name.substr(3, 5)));
  }
  return numbers.size() == before.size() && *numbers.begin() == start &&
         *numbers.rbegin() == start + static_cast<long long>(before.size()) - 1;
}

TEST(RenameKillTrials, EveryFileKeepsItsOldOrItsNewNameAfterRecovery) {
  TempDir data, root;
  testing::EnvGuard env;
  env.set("LOCALAPPDATA", data.path().string());
  const char* suffixes[] = {".jpg", ".PNG", ".webp", ".Jpeg"};
  for (int f = 0; f < FOLDERS; ++f)
    for (int i = 0; i < PER_FOLDER; ++i) {
      const fs::path p = root / fmt::format("shop{:02}", f) / fmt::format("photo {}{}", i, suffixes[i % 4]);
      fs::create_directories(p.parent_path());
      write_file(p, fmt::format("content {} {}", f, i));
    }
  const std::random_device::result_type seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));

  std::chrono::microseconds whole_batch{0}, moves{0};
  int interrupted = 0;
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    const auto before = files_by_content(root.path());
    ASSERT_EQ(before.size(), static_cast<std::size_t>(FILES));
    std::vector<fs::path> list;
    for (const auto& [content, path] : before) list.push_back(path);
    // Starts one apart make most new names the old names of other files.
    const long long start = 1 + run % 3;

    const auto began = std::chrono::steady_clock::now();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        rename_images(list, root.path(), "img", start, 5);
        _exit(0);
      } catch (...) {
        _exit(3);
      }
    }
    // The first run is never killed: it measures how long a whole batch
    // takes, and how long its moves take once the journal is written. Even
    // runs are killed at any moment of a batch, odd ones within its moves.
    int status = 0;
    bool reaped = false;
    auto journal_seen = std::chrono::steady_clock::now();
    if (run == 0 || run % 2 == 1) {
      reaped = wait_for_journal_or_end(child, status);
      journal_seen = std::chrono::steady_clock::now();
    }
    if (run > 0 && !reaped) {
      const long long window = run % 2 ? moves.count() * 12 / 10 : whole_batch.count() * 13 / 10;
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long long>(0, window)(rng)));
      kill(child, SIGKILL);
    }
    if (!reaped) {
      ASSERT_EQ(waitpid(child, &status, 0), child);
    }
    if (run == 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      const auto now = std::chrono::steady_clock::now();
      whole_batch = std::chrono::duration_cast<std::chrono::microseconds>(now - began);
      moves = std::chrono::duration_cast<std::chrono::microseconds>(now - journal_seen);
    }
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the batch failed";

    const auto journal = journal_moves(rename_journal_dir());
    interrupted += !journal.empty();
    recover_interrupted_renames();

    const auto after = files_by_content(root.path());
    ASSERT_EQ(after.size(), before.size());  // the same contents, none lost, none doubled
    for (const auto& [content, path] : after)
      ASSERT_NE(path.filename().string().rfind(".qvrn_rename_", 0), 0u) << path;
    for (const auto& e : fs::directory_iterator(rename_journal_dir()))
      ASSERT_EQ(e.path().filename().string(), ".lock");
    if (!journal.empty()) {
      for (const auto& [content, old_path] : before) {
        const std::string now = after.at(content).string();
        ASSERT_TRUE(now == old_path.string() || now == journal.at(old_path.string())) << old_path << " -> " << now;
      }
    } else {
      // No journal: killed before it was written, so nothing moved, or the
      // batch had ended.
      bool unchanged = true;
      for (const auto& [content, old_path] : before) unchanged = unchanged && after.at(content) == old_path;
      ASSERT_TRUE(unchanged || all_renamed(before, after, start));
    }
  }
  std::printf("kill trials: %d of %d runs cut short with a journal left; whole batch %lld us, its moves %lld us\n",
              interrupted, RUNS, static_cast<long long>(whole_batch.count()), static_cast<long long>(moves.count()));
  EXPECT_GT(interrupted, 0);
}

}  // namespace
}  // namespace kestrune::tools
