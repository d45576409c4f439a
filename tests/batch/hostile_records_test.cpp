// Records read back from an output folder are outside input: a crafted index
// or batch file must not make a run read, rewrite or upload anything outside
// the folders the batch belongs to.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "batch/resume_records.h"
#include "batch_test_support.h"
#include "core/atomic_json.h"

namespace kestrune::batch {
namespace {

using testing::BatchFixture;
using testing::read_file;
using testing::write_file;

class HostileRecords : public BatchFixture {
 public:
  // A real batch of two photos whose file is then copied where the index
  // should never lead.
  fs::path start_batch() {
    photo("a.jpg");
    photo("b.jpg");
    const auto first = run(false);
    EXPECT_TRUE(first.reached_tasks);
    return batch_file(first);
  }
  void edit_batch(const fs::path& file, const std::function<void(ojson&)>& change) {
    ojson record = read_json(file);
    change(record);
    write_file(file, dumps(record, compact_style()));
  }
};

TEST_F(HostileRecords, AnIndexCannotLeadOutOfTheRecordFolder) {
  const fs::path batch = start_batch();
  const fs::path victim_near = output / "x.json";
  const fs::path victim_far = tmp / "victim.json";
  fs::copy_file(batch, victim_near);
  fs::copy_file(batch, victim_far);
  fs::create_symlink(victim_far, resume_dir() / "link.json");
  fs::remove(batch);
  const std::vector<std::string> names = {"../x.json", victim_far.string(), "link.json",
                                          "../../victim.json"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    host = std::make_shared<testing::RecordingHost>();
    atomic_write_json(index_file(), new_resume_index(name, "x"));
    const auto before = files();
    const auto resumed = run(true, 30);
    EXPECT_FALSE(resumed.reached_tasks);
    EXPECT_TRUE(host->run_log_has("没有找到可继续的未完成任务。"));
    EXPECT_EQ(files(), before);
  }
}

TEST_F(HostileRecords, StoredOutputPlacesOutsideTheOutputFolderCountAsAbsent) {
  const fs::path batch = start_batch();
  const fs::path elsewhere = tmp / "别处";
  fs::create_directories(elsewhere);
  const fs::path inside = output / "生成图片_20260507_140309";
  edit_batch(batch, [&](ojson& r) {
    r["batch_output_dir"] = elsewhere.string();
    r["task_snapshot"][0]["out_path"] = (elsewhere / "a_1.jpg").string();
    r["task_snapshot"][0]["png_out_path"] = (inside / "a_1.png").string();
    r["task_snapshot"][0]["custom_output_dir"] = elsewhere.string();
    r["task_snapshot"][1]["out_path"] = (inside / "b_1.jpg").string();
    r["task_snapshot"][1]["png_out_path"] = (inside / "b_1.png").string();
    r["task_snapshot"][1]["custom_output_dir"] = (output / "定制").string();
  });
  const auto before = files();
  const auto resumed = run(true, 30);
  ASSERT_TRUE(resumed.reached_tasks);
  const auto& tasks = resumed.run->all_tasks;
  EXPECT_EQ(tasks[0]["out_path"], "");  // the pair goes together: the task is named afresh
  EXPECT_EQ(tasks[0]["png_out_path"], "");
  EXPECT_EQ(tasks[0]["custom_output_dir"], "");
  EXPECT_EQ(tasks[1]["out_path"], (inside / "b_1.jpg").string());
  EXPECT_EQ(tasks[1]["png_out_path"], (inside / "b_1.png").string());
  EXPECT_EQ(tasks[1]["custom_output_dir"], (output / "定制").string());
  EXPECT_FALSE(resumed.run->batch_output_dir);
  EXPECT_EQ(resumed.run->tasks, (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(host->run_log_has("续跑记录中有 1 项任务的保存位置不在输出文件夹内，已按输出文件夹重新命名。"));
  // Only the progress text changed; nothing was made elsewhere.
  auto after = files();
  after.erase(progress_file().string());
  auto expected = before;
  expected.erase(progress_file().string());
  EXPECT_EQ(after, expected);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A stray reference fails only its own task: it is not submitted, and the
// run says why; the other tasks run.
TEST_F(HostileRecords, OneStrayReferenceFailsOnlyItsTask) {
  const fs::path batch = start_batch();
  write_file(tmp / "secret.jpg", "not a product photo");
  edit_batch(batch, [&](ojson& r) {
    r["task_snapshot"][1]["refs"] = ojson::array({(input / "b.jpg").string(), (tmp / "secret.jpg").string()});
  });
  const auto resumed = run(true, 30);
  ASSERT_TRUE(resumed.reached_tasks);
  EXPECT_EQ(resumed.run->tasks, std::vector<size_t>{0});
  ASSERT_EQ(resumed.run->refused_tasks.size(), 1u);
  EXPECT_EQ(resumed.run->refused_tasks[0].position, 1u);
  const std::string line =
      "未提交：b 第 1/1 张；续跑记录中的参考图片不在任务文件夹内：" + (tmp / "secret.jpg").string();
  EXPECT_EQ(resumed.run->refused_tasks[0].message, line.substr(line.find("续跑")));
  EXPECT_TRUE(host->run_log_has(line));
  EXPECT_TRUE(host->window_log_has(line));
}

// A later transfer stage sends its own reference photo as well, so a stored
// one is held to the same folders as the references.
TEST_F(HostileRecords, AStrayStageReferenceFailsOnlyItsTask) {
  const fs::path batch = start_batch();
  write_file(tmp / "secret.jpg", "not a reference photo");
  write_file(reference / "back.jpg", "a reference photo");
  edit_batch(batch, [&](ojson& r) {
    r["task_snapshot"][0]["pipeline_reference"] = (reference / "back.jpg").string();
    r["task_snapshot"][1]["pipeline_reference"] = (tmp / "secret.jpg").string();
  });
  ojson with_reference = settings;
  with_reference["reference_dir"] = reference.string();
  const auto resumed = run(true, 30, {}, with_reference);
  ASSERT_TRUE(resumed.reached_tasks);
  EXPECT_EQ(resumed.run->tasks, std::vector<size_t>{0});
  ASSERT_EQ(resumed.run->refused_tasks.size(), 1u);
  EXPECT_EQ(resumed.run->refused_tasks[0].position, 1u);
  EXPECT_EQ(resumed.run->refused_tasks[0].message, "续跑记录中的参考图片不在任务文件夹内：" + (tmp / "secret.jpg").string());
}

// A stray task that is already finished, or that would not be submitted
// anyway, is no failure of this run; a batch whose only remaining task is
// stray still goes on, so that the round can settle that task.
TEST_F(HostileRecords, StrayReferencesMatterOnlyForTasksThatWouldBeSubmitted) {
  const fs::path batch = start_batch();
  write_file(tmp / "secret.jpg", "x");
  write_file(output / "a_1.jpg", "image");
  edit_batch(batch, [&](ojson& r) {
    const std::string key = r["task_keys"][0];
    r["completed"][key] = {{"output_path", (output / "a_1.jpg").string()}};
    for (auto& e : r["task_snapshot"]) e["refs"].push_back((tmp / "secret.jpg").string());
  });
  const auto resumed = run(true, 30);
  ASSERT_TRUE(resumed.reached_tasks);
  EXPECT_TRUE(resumed.run->tasks.empty());
  ASSERT_EQ(resumed.run->refused_tasks.size(), 1u);
  EXPECT_EQ(resumed.run->refused_tasks[0].position, 1u);
  EXPECT_TRUE(host->boxes().empty());  // no early-end box claims the batch is done
}

TEST_F(HostileRecords, StyleAssetFoldersAndTheCustomNameBatchFolderAreReadFrom) {
  // A custom-name batch lives in its own folder: photos in "SKU原图", results
  // in "生成结果", which is the run's output folder.
  const fs::path custom = tmp / "KestruneAI定制改名_20260507_140309_3fa2c1";
  write_file(custom / "SKU原图" / "sku1.jpg", "x");
  const fs::path style = tmp / "风格素材";
  write_file(style / "s.png", "x");
  host->style_folders = {style};
  photo("a.jpg");
  settings["output_dir"] = (custom / "生成结果").string();
  output = custom / "生成结果";
  const auto first = run(false);
  ASSERT_TRUE(first.reached_tasks);
  edit_batch(batch_file(first), [&](ojson& r) {
    r["task_snapshot"][0]["refs"] =
        ojson::array({(style / "s.png").string(), (custom / "SKU原图" / "sku1.jpg").string()});
    r["task_snapshot"][0]["custom_output_dir"] = (custom / "生成结果" / "A17").string();
  });
  const auto resumed = run(true, 30);
  ASSERT_TRUE(resumed.reached_tasks);
  EXPECT_TRUE(resumed.run->refused_tasks.empty());
  EXPECT_EQ(resumed.run->tasks, std::vector<size_t>{0});
  EXPECT_EQ(resumed.run->custom_batch_dir, custom);
  EXPECT_EQ(resumed.run->all_tasks[0]["custom_output_dir"], (custom / "生成结果" / "A17").string());
}

}  // namespace
}  // namespace kestrune::batch
