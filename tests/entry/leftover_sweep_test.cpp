// What a killed process left is removed by the next start's sweep: its upload
// folder and the temporaries of the state files and results it was writing.
// Another process that still runs keeps everything it has, and nothing of the
// seller's own is touched.
#include "entry/leftover_sweep.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "images/image_fixtures.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace kestrune::entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

// A running leftover_child and the lines it printed up to "ready".
struct Child {
  int pid = -1;
  std::vector<std::string> made;

  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    platform::wait_process(pid);
    pid = -1;
  }
  ~Child() { kill(); }
};

// Reads lines until "ready" (false when the child ends or is silent for long).
bool read_until_ready(int fd, std::vector<std::string>& lines) {
  std::string pending;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "ready") return true;
      lines.push_back(line);
    }
  }
  return false;
}

void start(Child& child, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.pipe_stdout = true;
  std::vector<std::string> argv = {KESTRUNE_LEFTOVER_CHILD};
  argv.insert(argv.end(), args.begin(), args.end());
  const platform::ChildProcess started = platform::spawn_process(argv, options);
  child.pid = started.pid;
  ASSERT_TRUE(read_until_ready(started.stdout_fd, child.made)) << "the child never got ready";
  ::close(started.stdout_fd);
}

class LeftoverSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"tmp", "roaming", "local", "runtime", "输入", "输出"}) fs::create_directories(root_ / name);
    env_.set("TMPDIR", (root_ / "tmp").string());
    env_.set("APPDATA", (root_ / "roaming").string());
    env_.set("LOCALAPPDATA", (root_ / "local").string());
    testing::write_file(runtime() / "settings.json",
                        nlohmann::json{{"input_dir", input().string()}, {"output_dir", output().string()}}.dump(2));
    photo_ = input() / "商品001.jpg";
    testing::write_file(photo_, testing::jpeg_of(testing::textured(96, 72, 3)));
  }

  fs::path runtime() const { return root_ / "runtime"; }
  fs::path input() const { return root_ / "输入"; }
  fs::path output() const { return root_ / "输出"; }

  // Every kind of file a run has open at once, in every folder it writes.
  std::vector<std::string> state_files(const std::string& tag) const {
    return {(root_ / "roaming/KestruneAI/待下载任务0501" / (tag + "0123456789abcdef0123456789abcde.json")).string(),
            (root_ / "roaming/Pelorin_Auth/task_sync_status.json").string(),
            (output() / "KestruneAI任务记录" / ("batch_" + tag + ".json")).string(),
            (output() / "KestruneAI_任务进度.txt").string(),
            (input() / "KestruneAI_已生成图片记录.json").string(),
            (output() / "商品001" / ("商品001_" + tag + ".png")).string(),
            (runtime() / "settings.json").string()};
  }

  LeftoversRemoved sweep() const { return remove_leftovers(leftover_folders(runtime())); }

  // Every temporary sibling and upload folder under the root.
  std::set<std::string> leftovers() const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root_.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("plrn_upload_") || name.ends_with(".tmp") || name.ends_with(".part"))
        out.insert(it->path().string());
      if (name.starts_with("plrn_upload_")) it.disable_recursion_pending();
    }
    return out;
  }

  TempDir root_;
  EnvGuard env_;
  fs::path photo_;
};

TEST_F(LeftoverSweep, TheKilledChildsFilesGoAndTheLiveChildsStay) {
  Child killed, live;
  std::vector<std::string> args = {"hold", photo_.string()};
  for (const auto& f : state_files("a")) args.push_back(f);
  start(killed, args);
  args = {"hold", photo_.string()};
  for (const auto& f : state_files("b")) args.push_back(f);
  start(live, args);
  ASSERT_EQ(killed.made.size(), 8u);
  ASSERT_EQ(live.made.size(), 8u);
  const std::string killed_pid = std::to_string(killed.pid);
  killed.kill();

  // Named like temporaries of a dead process, but the seller's own files, and
  // an upload folder of an older build that names no owner.
  const std::vector<fs::path> sellers = {input() / ("商品001.jpg." + killed_pid + ".1.tmp"),
                                         output() / ("说明.txt." + killed_pid + ".1.tmp"),
                                         output() / ("备注.doc." + killed_pid + ".1.part")};
  for (const fs::path& p : sellers) testing::write_file(p, "seller");
  const fs::path older_upload = root_ / "tmp" / "plrn_upload_Ab12Cd";
  fs::create_directories(older_upload);

  std::set<std::string> expected = leftovers();
  for (const std::string& path : killed.made) {
    ASSERT_TRUE(fs::exists(path)) << path;
    expected.erase(path);
  }
  const LeftoversRemoved removed = sweep();
  EXPECT_EQ(removed.upload_folders, 1u);
  EXPECT_EQ(removed.temporaries, 7u);
  EXPECT_EQ(leftovers(), expected);
  for (const std::string& path : live.made) EXPECT_TRUE(fs::exists(path)) << path;
  for (const fs::path& p : sellers) EXPECT_EQ(testing::read_file(p), "seller") << p;
  EXPECT_TRUE(fs::exists(older_upload));

  // Once the second child is gone too, the next sweep takes its files.
  live.kill();
  const LeftoversRemoved second = sweep();
  EXPECT_EQ(second.upload_folders, 1u);
  EXPECT_EQ(second.temporaries, 7u);
  for (const std::string& path : live.made) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& p : sellers) EXPECT_TRUE(fs::exists(p)) << p;
}

// A writer replacing a journal from four threads, killed at chosen moments:
// whatever the kill interrupts, after the sweep the journal is whole and no
// temporary is left.
TEST_F(LeftoverSweep, AWriterKilledAtAnyMomentLeavesNothingAfterTheSweep) {
  const fs::path journals = root_ / "roaming/KestruneAI/待下载任务0501";
  const fs::path journal = journals / "0123456789abcdef0123456789abcdef.json";
  for (const auto after : {0ms, 3ms, 10ms, 25ms, 60ms, 150ms}) {
    SCOPED_TRACE(after.count());
    Child child;
    start(child, {"churn", journal.string()});
    std::this_thread::sleep_for(after);
    child.kill();
    sweep();
    for (const auto& entry : fs::directory_iterator(journals))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    const auto parsed = nlohmann::json::parse(testing::read_file(journal), nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.contains("round"));
  }
}

}  // namespace
}  // namespace kestrune::entry
