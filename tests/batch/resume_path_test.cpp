// Continuing the unfinished batch of an output folder: which record is read,
// how an old record is upgraded, and when the run refuses to continue.
#include <gtest/gtest.h>

#include <functional>

#include "batch/resume_records.h"
#include "batch_test_support.h"
#include "core/atomic_json.h"

namespace kestrune::batch {
namespace {

using testing::BatchFixture;
using testing::Box;
using testing::read_file;
using testing::write_file;

// Each test first calls start_batch() to leave a genuine record on disk, then edits files or
// settings by hand and calls run(true, ...), so the resume reads what an earlier run really wrote.
class ResumePath : public BatchFixture {
 public:
  // A batch of three photos, created by a first run.
  std::vector<std::string> start_batch() {
    photo("a.jpg");
    photo("b.jpg");
    photo("c.jpg");
    const auto first = run(false);
    EXPECT_TRUE(first.reached_tasks);
    // Kept for the tests, which remove, overwrite or compare this file later.
    created = batch_file(first);
    std::vector<std::string> keys;
    // The keys come from the file on disk, not from the run's memory, so they are in the stored
    // order that a resume will see.
    const ojson record = read_json(created);
    for (const auto& k : record["task_keys"]) keys.push_back(k);
    return keys;
  }
  // Writes a version 1 record, which has keys but no task_snapshot, so a resume must rebuild the
  // tasks from the photos. Without a status the member is left out altogether, and the cases below
  // treat such a record as open.
  void write_legacy(const std::vector<std::string>& keys, std::optional<std::string> status = std::nullopt) {
    ojson legacy = {{"version", 1}, {"task_keys", keys}};
    if (status) legacy["status"] = *status;
    legacy["completed"] = ojson::object();
    // A member the upgrade has no use for; a later test checks that it survives.
    legacy["extra"] = "kept";
    write_file(legacy_file(), dumps(legacy, compact_style()));
  }
  // Replaces the whole index with a fresh one that names the given file. The batch id "x" matches
  // no batch, and the case using this still expects the resume to go on.
  void point_index_at(const std::string& name) {
    atomic_write_json(index_file(), new_resume_index(name, "x"));
  }
  // Set by start_batch() and empty before it. The path stays the same after a test removes the
  // file.
  fs::path created;
};

// One altered state of the output folder and what the resume must make of it.
struct ResumeCase {
  const char* what;
  // Runs after the first batch and before the folder is recorded, so its own edits do not count as
  // writes of the resumed run.
  std::function<void(ResumePath&, const std::vector<std::string>& keys)> arrange;
  bool continues;                 // gets as far as choosing tasks
  const char* run_log_line;       // expected line ("" for none)
  // No title means that no message box may appear. Where a title is set, box_text must be set too,
  // because the test dereferences both.
  std::optional<std::string> box_title;
  std::optional<std::string> box_text;
  bool files_unchanged;           // the run wrote nothing (the progress text aside)
};

const char* const kNotFound = "没有找到可继续的未完成任务。";
const char* const kLegacyBroken = "旧任务记录缺少固定任务清单，且原始图片已移动、删除或参数确有变化。";
const char* const kLegacyText =
    "这是旧版任务记录，部分原始图片已找不到，无法安全恢复。\n\n请确认原始图片仍在原位置；若无需续跑，请在确认框点‘否’关闭旧任务。";

const std::vector<ResumeCase>& resume_cases() {
  static const std::vector<ResumeCase> cases = {
      {"the active batch file", [](ResumePath&, const auto&) {}, true, "", std::nullopt, std::nullopt, false},
      {"active name with blanks around it",
       [](ResumePath& t, const auto&) { t.point_index_at("  " + t.created.filename().string() + " "); }, true, "",
       std::nullopt, std::nullopt, false},
      {"batch file missing, legacy file open",
       [](ResumePath& t, const auto& keys) {
         // The index still names the removed file, so this case shows the fallback from a dangling
         // name to the legacy file.
         fs::remove(t.created);
         t.write_legacy(keys);
       },
       true, "旧版断点记录已自动升级为固定任务清单。", std::nullopt, std::nullopt, false},
      {"batch file missing, legacy file closed",
       [](ResumePath& t, const auto& keys) {
         // Same fallback as above, but the closed status turns the record into nothing to
         // continue, with an info box and not a warning.
         fs::remove(t.created);
         t.write_legacy(keys, "closed");
       },
       false, kNotFound, "继续未完成", "当前输出文件夹没有可继续的任务。", true},
      {"index without completed names nothing",
       [](ResumePath& t, const auto&) {
         // The batch file itself is intact here. The index alone decides: lacking its completed
         // member, it counts as naming no file.
         write_file(t.index_file(), dumps(ojson{{"active_file", t.created.filename().string()}}));
       },
       false, kNotFound, "继续未完成", "当前输出文件夹没有可继续的任务。", true},
      {"broken index, open legacy file",
       [](ResumePath& t, const auto& keys) {
         // The batch file is still on disk, yet with an unreadable index the legacy record is the
         // one continued.
         write_file(t.index_file(), "{not json");
         t.write_legacy(keys);
       },
       true, "旧版断点记录已自动升级为固定任务清单。", std::nullopt, std::nullopt, false},
      {"batch file that is not JSON",
       [](ResumePath& t, const auto&) { write_file(t.created, "{\"task_snapshot\": ["); }, false, kLegacyBroken,
       "无法继续", kLegacyText, true},
      {"legacy record with a key no photo gives",
       [](ResumePath& t, const auto& keys) {
         fs::remove(t.created);
         auto changed = keys;
         // Two of the three keys still match their photos. One that matches none refuses the whole
         // resume, so a batch is not continued in part.
         changed[1] = std::string(64, 'a');
         t.write_legacy(changed);
       },
       false, kLegacyBroken, "无法继续", kLegacyText, true},
      {"legacy record after a source photo changed",
       [](ResumePath& t, const auto& keys) {
         fs::remove(t.created);
         t.write_legacy(keys);
         // The photo keeps its name and place but not its content, so the key rebuilt from it no
         // longer equals the stored one.
         t.photo("b.jpg", "other bytes of another size");
       },
       false, kLegacyBroken, "无法继续", kLegacyText, true},
      {"a source photo moved away",
       [](ResumePath& t, const auto&) { fs::rename(t.input / "b.jpg", t.tmp / "b.jpg"); }, false,
       "无法继续：有 1 张原始图片已移动或删除。", "无法继续", "有 1 张原始图片已移动或删除，请恢复到原位置后重试。",
       true},
  };
  return cases;
}

TEST_F(ResumePath, WhichRecordIsReadAndWhenTheRunEndsEarly) {
  for (const auto& c : resume_cases()) {
    SCOPED_TRACE(c.what);
    // Both folders are emptied so that no record or changed photo of one case reaches the next.
    fs::remove_all(output);
    fs::remove_all(input);
    fs::create_directories(output);
    // A new host starts with no boxes, log lines or resets. The two resets expected at the end are
    // therefore one from the first run and one from the resumed run.
    host = std::make_shared<testing::RecordingHost>();
    const auto keys = start_batch();
    c.arrange(*this, keys);
    // With the first run's progress file gone, finding one at the end proves that the resumed run
    // wrote it.
    fs::remove(progress_file());
    const auto before = files();
    const auto resumed = run(true, 30);
    EXPECT_EQ(resumed.reached_tasks, c.continues);
    EXPECT_EQ(failure, "");
    // An empty string skips this check; it does not assert that the log is empty.
    if (*c.run_log_line) {
      EXPECT_TRUE(host->run_log_has(c.run_log_line));
    }
    const auto boxes = host->boxes();
    if (c.box_title) {
      // ASSERT rather than EXPECT, since boxes[0] is read next and must exist.
      ASSERT_EQ(boxes.size(), 1u);
      // Having nothing to continue is information; a record that exists but cannot be continued is
      // a warning.
      EXPECT_EQ(boxes[0].kind, *c.box_title == "继续未完成" ? MessageKind::info : MessageKind::warning);
      EXPECT_EQ(boxes[0].title, *c.box_title);
      EXPECT_EQ(boxes[0].text, *c.box_text);
    } else {
      EXPECT_TRUE(boxes.empty());
    }
    if (c.files_unchanged) {
      EXPECT_EQ(files(), before);
    }
    if (c.continues) {
      // The batch's three tasks, in their stored order, all still to submit.
      EXPECT_EQ(resumed.run->all_tasks.size(), 3u);
      // These are positions in all_tasks, not keys.
      EXPECT_EQ(resumed.run->tasks, (std::vector<size_t>{0, 1, 2}));
      EXPECT_TRUE(fs::exists(progress_file()));
    }
    // Every way out hands the controls back.
    EXPECT_EQ(host->resets().size(), 2u);
  }
}

TEST_F(ResumePath, TheActiveBatchKeepsItsIdentity) {
  const auto keys = start_batch();
  // Read before the resume, so a rewritten record cannot supply its own expected value.
  const std::string first_id = read_json(created)["batch_id"];
  const auto resumed = run(true, 30);
  ASSERT_TRUE(resumed.reached_tasks);
  EXPECT_EQ(resumed.run->batch_id, first_id);
  EXPECT_EQ(host->active_resume_batch_id(), first_id);
  EXPECT_EQ(resumed.run->resume_data->path(), created);
  // The folder name carries the first run's time, 14:03:09, although the resume happens later.
  EXPECT_EQ(*resumed.run->batch_output_dir, fs::canonical(output) / "生成图片_20260507_140309");
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(resumed.run->all_tasks[i]["resume_key"], keys[i]);
  // Nothing of a new batch: no new batch file, no new batch folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(resume_dir()), {}), 2);
  EXPECT_FALSE(fs::exists(output / "生成图片_20260507_140330"));
}

TEST_F(ResumePath, AnUpgradedLegacyRecordKeepsItsMembersAndIsReadAsABatchFileNextTime) {
  const auto keys = start_batch();
  fs::remove(created);
  // Keys of c.jpg and a.jpg, in that order. b.jpg is still in the input folder but must get no
  // task, so two tasks are expected, not three.
  write_legacy({keys[2], keys[0]});  // stored order decides the task order
  const std::string index_before = read_file(index_file());
  const auto resumed = run(true, 30);
  ASSERT_TRUE(resumed.reached_tasks);
  // The legacy record holds no batch id, so a fixed word stands in for one.
  EXPECT_EQ(resumed.run->batch_id, "历史任务");
  // The upgrade is written in place, with no new batch file.
  EXPECT_EQ(resumed.run->resume_data->path(), legacy_file());
  ASSERT_EQ(resumed.run->all_tasks.size(), 2u);
  EXPECT_EQ(resumed.run->all_tasks[0]["resume_key"], keys[2]);
  const ojson upgraded = read_json(legacy_file());
  EXPECT_EQ(upgraded["version"], 3);
  EXPECT_EQ(upgraded["extra"], "kept");
  EXPECT_EQ(upgraded["task_keys"], ojson({keys[2], keys[0]}));
  ASSERT_EQ(upgraded["task_snapshot"].size(), 2u);
  // Parsing and dumping again must give the same bytes, which rules out indentation and trailing
  // line breaks.
  EXPECT_EQ(read_file(legacy_file()), dumps(upgraded, compact_style()));  // compact
  EXPECT_EQ(read_file(index_file()), index_before);

  // The second resume reads the snapshot: even with the photos regrouped it
  // does not rebuild.
  settings["group_mode"] = "递归扫描全部图片";
  const auto again = run(true, 40);
  ASSERT_TRUE(again.reached_tasks);
  const auto lines = host->run_log();
  // The same host logged both resumes, so a second upgrade would make this count 2.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "旧版断点记录已自动升级为固定任务清单。"), 1);
}

TEST_F(ResumePath, MovedSourcesOfFinishedTasksStillStopTheResume) {
  start_batch();
  const auto record = read_json(created);
  const std::string key = record["task_keys"][0];
  // The first task is complete; only its photo is gone.
  write_file(output / "done.jpg", "image");
  ojson data = record;
  // The output is a non-empty file inside the output folder, so the completion itself holds up and
  // the missing photo is the sole obstacle.
  data["completed"][key] = {{"output_path", (output / "done.jpg").string()}};
  write_file(created, dumps(data, compact_style()));
  fs::remove(input / "a.jpg");
  const auto resumed = run(true, 30);
  EXPECT_FALSE(resumed.reached_tasks);
  EXPECT_TRUE(host->run_log_has("无法继续：有 1 张原始图片已移动或删除。"));
}

TEST_F(ResumePath, ACustomNameSettingIsNotPreparedAgainOnResume) {
  start_batch();
  // Switched on only after the batch was created, so just the resume sees it.
  settings["custom_name_batch"] = true;
  WorkflowSeams seams;
  int prepared = 0;
  // Counting as well as throwing matters: the run may turn an exception into a log line, but the
  // counter would still show the call.
  seams.prepare_batch = [&](const CustomNameRequest&) -> CustomNameBatch {
    ++prepared;
    throw Error("not expected");
  };
  const auto resumed = run(true, 30, seams);
  EXPECT_TRUE(resumed.reached_tasks);
  EXPECT_EQ(prepared, 0);
}

}  // namespace
}  // namespace kestrune::batch
