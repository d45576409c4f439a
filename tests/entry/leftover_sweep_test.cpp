// What a killed process left is removed by the next start's sweep: its upload
// folder and the temporaries of the state files and results it was writing.
// Another process that still runs keeps everything it has, and nothing of the
// seller's own is touched.
#include "entry/leftover_sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/video_relay_fake.h"
#include "images/image_fixtures.h"
#include "core/used_folders.h"
#include "platform/process.h"
#include "support/leftover_child.h"
#include "support/test_support.h"

namespace kestrune::entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

using Child = testing::LeftoverChild;

void start(Child& child, const std::vector<std::string>& args) {
  testing::start_leftover_child(child, KESTRUNE_LEFTOVER_CHILD, args);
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

// A run killed in folders the settings no longer name (the seller chose
// others since): the sweep takes its temporaries there too, by the folders
// the runs noted, and leaves the seller's own files.
TEST_F(LeftoverSweep, AKilledRunsFilesGoAlsoInFoldersUsedBefore) {
  const fs::path old_input = root_ / "旧输入", old_output = root_ / "旧输出";
  fs::create_directories(old_input);
  note_used_folders(old_input, old_output);
  note_used_folders(input(), output());
  Child killed;
  start(killed, {"hold", photo_.string(), (old_output / "KestruneAI任务记录" / "batch_a.json").string(),
                 (old_output / "KestruneAI_任务进度.txt").string(),
                 (old_input / "KestruneAI_已生成图片记录.json").string(),
                 (old_output / "商品001" / "商品001_a.png").string()});
  ASSERT_EQ(killed.made.size(), 5u);
  const std::string killed_pid = std::to_string(killed.pid);
  killed.kill();
  const fs::path sellers = old_output / ("说明.txt." + killed_pid + ".1.tmp");
  testing::write_file(sellers, "seller");

  std::set<std::string> expected = leftovers();
  for (const std::string& path : killed.made) {
    ASSERT_TRUE(fs::exists(path)) << path;
    expected.erase(path);
  }
  sweep();
  EXPECT_EQ(leftovers(), expected);
  EXPECT_EQ(testing::read_file(sellers), "seller");
}

// A video download, a half-price batch's request list and one of its results,
// each killed while its temporary is open in the output folder: the sweep
// takes them, while the same writers' files of a process that still runs
// stay, and so do the seller's own files named like them.
TEST_F(LeftoverSweep, AKilledVideoDownloadAndHalfPriceFilesGoWhileALiveOnesStay) {
  testing::VideoRelayFake relay;
  auto held_video = [&](const std::string& name) {
    return relay.serve("/files/" + name, {testing::VideoRelayFake::with_fault(
                                             testing::VideoRelayFake::video(std::string(256 * 1024, 'v')),
                                             testing::ProviderFault::stall_inside_body)});
  };
  Child killed_video, live_video, killed_requests, live_requests, killed_result, live_result;
  start(killed_video, {"video", held_video("a.mp4"), (output() / "商品001-video.mp4").string()});
  start(live_video, {"video", held_video("b.mp4"), (output() / "商品002-video.mp4").string()});
  start(killed_requests, {"requests", output().string()});
  start(live_requests, {"requests", output().string()});
  start(killed_result, {"hold", photo_.string(), "new:" + (output() / "商品001" / "商品001_1.png").string()});
  start(live_result, {"hold", photo_.string(), "new:" + (output() / "商品002" / "商品002_1.png").string()});
  std::vector<std::string> killed, live;
  for (Child* child : {&killed_video, &killed_requests, &killed_result})
    killed.insert(killed.end(), child->made.begin(), child->made.end());
  for (Child* child : {&live_video, &live_requests, &live_result})
    live.insert(live.end(), child->made.begin(), child->made.end());
  ASSERT_EQ(killed.size(), 4u);  // the result's child has an upload folder too
  ASSERT_EQ(live.size(), 4u);
  const std::string killed_pid = std::to_string(killed_video.pid);
  for (Child* child : {&killed_video, &killed_requests, &killed_result}) child->kill();

  const std::vector<fs::path> sellers = {output() / ("宣传片.mp4." + killed_pid + ".1.part"),
                                         output() / ("_batch_requests_备份." + killed_pid + ".1.tmp"),
                                         output() / ("说明.mp4.txt." + killed_pid + ".1.part"),
                                         output() / ("说明.txt." + killed_pid + ".1.tmp")};
  for (const fs::path& p : sellers) testing::write_file(p, "seller");

  for (const std::string& path : killed) ASSERT_TRUE(fs::exists(path)) << path;
  const LeftoversRemoved removed = sweep();
  EXPECT_EQ(removed.temporaries, 3u);
  EXPECT_EQ(removed.upload_folders, 1u);
  for (const std::string& path : killed) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : live) EXPECT_TRUE(fs::exists(path)) << path;
  for (const fs::path& p : sellers) EXPECT_EQ(testing::read_file(p), "seller") << p;
}

// The spare files a killed run's recovery journals leave in the recovery
// folder go; a live run's spares, which it writes its next journals into,
// stay, also the old file of a journal an earlier process wrote and the live
// run wrote over; the journals themselves stay.
TEST_F(LeftoverSweep, AKilledRunsJournalSparesGoWhileALiveRunsStay) {
  const fs::path recovery = root_ / "roaming" / "KestruneAI" / "待下载任务0501";
  fs::create_directories(recovery);
  Child killed, live;
  std::vector<fs::path> earlier;
  for (const char* name : {"journal_earlier_1.json", "journal_earlier_2.json"}) {
    earlier.push_back(recovery / name);
    testing::write_file(earlier.back(), "{\"state\": \"attempted\"}");
    fs::last_write_time(earlier.back(), fs::file_time_type::clock::now() - 2h);
  }
  start(killed, {"journals", recovery.string(), earlier[0].string()});
  start(live, {"journals", recovery.string(), earlier[1].string()});
  ASSERT_EQ(killed.made.size(), 2u);
  ASSERT_EQ(live.made.size(), 2u);
  killed.kill();
  std::vector<fs::path> journals;
  for (const auto& entry : fs::directory_iterator(recovery))
    if (entry.path().extension() == ".json") journals.push_back(entry.path());
  ASSERT_EQ(journals.size(), 4u);  // the third of each child and the two written over

  sweep();
  for (const std::string& path : killed.made) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : live.made) EXPECT_TRUE(fs::exists(path)) << path;
  for (const fs::path& journal : journals) EXPECT_TRUE(fs::exists(journal)) << journal;

  live.kill();
  sweep();
  for (const std::string& path : live.made) EXPECT_FALSE(fs::exists(path)) << path;
}

// A template package's download or import cut by a kill, in the per-user
// template folder and in a template's own folder under it.
TEST_F(LeftoverSweep, AKilledTemplateDownloadGoesWhileALiveOneStays) {
  const fs::path templates = root_ / "local" / "KestruneAI" / "模版";
  fs::create_directories(templates / "custom");
  Child killed_top, killed_nested, live;
  start(killed_top, {"template", templates.string()});
  start(killed_nested, {"template", (templates / "custom").string()});
  start(live, {"template", templates.string()});
  ASSERT_EQ(killed_top.made.size(), 1u);
  ASSERT_EQ(killed_nested.made.size(), 1u);
  ASSERT_EQ(live.made.size(), 1u);
  killed_top.kill();
  killed_nested.kill();
  const LeftoversRemoved removed = sweep();
  EXPECT_EQ(removed.temporaries, 2u);
  EXPECT_FALSE(fs::exists(killed_top.made[0]));
  EXPECT_FALSE(fs::exists(killed_nested.made[0]));
  EXPECT_TRUE(fs::exists(live.made[0]));
}

// The status file of a template host, with its temporary, in the template
// folder: a program killed while its host ran leaves both to the next start's
// sweep, one still running keeps its own.
TEST_F(LeftoverSweep, AKilledProgramsHostStatusFileGoesWhileALiveOnesStays) {
  const fs::path templates = root_ / "local" / "KestruneAI" / "模版";
  fs::create_directories(templates);
  Child killed, live;
  start(killed, {"status", templates.string()});
  start(live, {"status", templates.string()});
  ASSERT_EQ(killed.made.size(), 2u);
  ASSERT_EQ(live.made.size(), 2u);
  killed.kill();
  const LeftoversRemoved removed = sweep();
  EXPECT_EQ(removed.temporaries, 2u);
  for (const std::string& file : killed.made) EXPECT_FALSE(fs::exists(file)) << file;
  for (const std::string& file : live.made) EXPECT_TRUE(fs::exists(file)) << file;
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

// The template host saving a result into the seller's folder, killed at
// chosen moments: whatever the kill interrupts, after the sweep no hidden
// temporary of a save is left and the result saved last is whole. A kill
// inside a save is what the test is about: at least one of them must fall
// there.
TEST_F(LeftoverSweep, ATemplateSaveKilledAtAnyMomentLeavesNothingInTheSellersFolder) {
  const fs::path results = output() / "单线转换结果";
  auto hidden_temporaries = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(results, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") && name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  };
  int cut_inside_a_save = 0;
  for (const auto after : {0ms, 3ms, 10ms, 25ms, 60ms, 150ms}) {
    SCOPED_TRACE(after.count());
    Child child;
    start(child, {"saves", output().string()});
    std::this_thread::sleep_for(after);
    child.kill();
    if (!hidden_temporaries().empty()) ++cut_inside_a_save;
    sweep();
    EXPECT_EQ(hidden_temporaries(), std::vector<std::string>{});
    EXPECT_EQ(fs::file_size(results / "商品001.jpg"), std::uintmax_t{4} << 20);
  }
  EXPECT_GT(cut_inside_a_save, 0);
  // The ledgers of the ended hosts went with what they named.
  EXPECT_TRUE(fs::is_empty(root_ / "local" / "KestruneAI" / "template_saves"));
}

// A renaming killed halfway: 40 photos of the first folder carry their new
// names, the rest of the batch lies under hidden temporary names. The start's
// sweep gives every photo a visible name (forward where its old name is now
// another photo's new one, back elsewhere) and says in words how many went
// back into which folder, and how many had their new names before the kill.
TEST_F(LeftoverSweep, ARenamingKilledHalfwayIsPutBackAndSaidInWords) {
  const testing::HalfRenamedPhotos photos(input() / "店铺主图", 100, input() / "赠品图", 20, 40);
  {
    Child child;
    start(child, photos.child_args);
    child.kill();
  }
  ASSERT_EQ(photos.hidden(), 80u);

  const LeftoversRemoved removed = sweep();
  EXPECT_EQ(photos.hidden(), 0u);
  EXPECT_EQ(photos.on_disk(), photos.expected);
  EXPECT_EQ(removed.notices, (std::vector<std::string>{testing::HalfRenamedPhotos::line(photos.shop, 0, 60, 100, 40),
                                                       testing::HalfRenamedPhotos::line(photos.gifts, 20, 0)}));
  EXPECT_TRUE(sweep().notices.empty());
}

}  // namespace
}  // namespace kestrune::entry
