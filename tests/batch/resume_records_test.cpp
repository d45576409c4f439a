/*
 * Pins down the text and bytes of the batch records and the rules for trusting a path stored in
 * them. Functions that stamp a time take it as an argument, so fixed_time() makes whole outputs
 * comparable as constants. The path checks depend on what is really on disk, so they build files,
 * folders and symbolic links in a temporary folder of their own. The tests share no state and can
 * run in any order.
 */
#include "batch/resume_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "batch_test_support.h"
#include "core/atomic_json.h"

namespace kestrune::batch {
namespace {

using testing::fixed_time;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ResumeRecordForms, TimesAndNames) {
  EXPECT_EQ(record_time(fixed_time()), "2026-05-07 14:03:09");
  EXPECT_EQ(batch_id_at(fixed_time()), "20260507_140309_123456");
  // 8 digits of date, 6 of time and 6 of microseconds, with two underscores: 8 + 1 + 6 + 1 + 6 =
  // 22.
  EXPECT_EQ(batch_id_at(fixed_time()).size(), 22u);
  // Taking off the 123456 microseconds leaves a whole second, whose fraction must still be padded
  // to six zeros for the length to hold.
  EXPECT_EQ(batch_id_at(fixed_time() - std::chrono::microseconds(123456)), "20260507_140309_000000");
  EXPECT_EQ(batch_file_name("20260507_140309_123456"), "任务_20260507_140309_123456.json");
}

// The index is the one readable record: indentation 2, CR LF, no final break.
TEST(ResumeRecordForms, IndexFilesAreByteExact) {
  TempDir tmp;
  atomic_write_json(tmp / "new.json", new_resume_index("任务_20260507_140309_123456.json", "20260507_140309_123456"));
  EXPECT_EQ(read_file(tmp / "new.json"),
            "{\r\n  \"version\": 2,\r\n  \"active_file\": \"任务_20260507_140309_123456.json\",\r\n"
            "  \"batch_id\": \"20260507_140309_123456\",\r\n  \"completed\": {}\r\n}");
  // A closed index keeps its members but empties the name and id. An empty active_file names no
  // batch file, as the cases of IndexedBatchFile show.
  atomic_write_json(tmp / "closed.json", closed_resume_index());
  EXPECT_EQ(read_file(tmp / "closed.json"),
            "{\r\n  \"version\": 2,\r\n  \"active_file\": \"\",\r\n  \"batch_id\": \"\",\r\n"
            "  \"status\": \"closed\",\r\n  \"completed\": {}\r\n}");
}

TEST(ProgressText, LinesAndStatusWords) {
  // The unfinished count is derived: 10 - 4 = 6.
  EXPECT_EQ(progress_text(STATUS_RUNNING, 10, 4, fixed_time()),
            "KestruneAI 断点续跑任务进度\n状态：运行中\n总任务：10\n已完成：4\n未完成：6\n最后更新：2026-05-07 14:03:09\n");
  // The optional last argument adds one line at the end; without it the line is absent, not empty.
  EXPECT_EQ(progress_text(STATUS_RUNNING, 3, 1, fixed_time(), "杯子_1.jpg"),
            "KestruneAI 断点续跑任务进度\n状态：运行中\n总任务：3\n已完成：1\n未完成：2\n最后更新：2026-05-07 14:03:09\n"
            "最后完成：杯子_1.jpg\n");
  // Two tasks sharing a key both count as done, so done may pass the total.
  EXPECT_NE(progress_text(STATUS_ALL_DONE, 2, 3, fixed_time()).find("\n未完成：0\n"), std::string::npos);
  EXPECT_EQ(closed_progress_text(fixed_time()),
            "KestruneAI 断点续跑任务进度\n状态：任务已关闭，可以建立新任务\n关闭时间：2026-05-07 14:03:09\n");
  // A status that says something is left gives way when nothing is.
  for (const std::string_view left : {STATUS_STOPPED, STATUS_FAILED, STATUS_ROUND_OVER, STATUS_AWAITING_CONFIRMATION}) {
    SCOPED_TRACE(std::string(left));
    // With 2 of 3 done one task is left, so the status stands as given.
    EXPECT_NE(progress_text(left, 3, 2, fixed_time()).find("\n状态：" + std::string(left) + "\n"), std::string::npos);
    // 3 of 3 and 4 of 3 both leave nothing, and the whole text must equal that of the all-done
    // status.
    for (const size_t done : {3u, 4u})
      EXPECT_EQ(progress_text(left, 3, done, fixed_time()), progress_text(STATUS_ALL_DONE, 3, done, fixed_time()));
    // An empty batch, 0 of 0, also has nothing left.
    EXPECT_NE(progress_text(left, 0, 0, fixed_time()).find("\n状态：已全部完成\n"), std::string::npos);
  }
  // Running is exempt from the replacement: it says nothing about tasks being left, so it stays
  // even at 3 of 3.
  EXPECT_NE(progress_text(STATUS_RUNNING, 3, 3, fixed_time()).find("\n状态：运行中\n"), std::string::npos);
  const std::vector<std::string_view> words = {STATUS_RUNNING, STATUS_AWAITING_CONFIRMATION, STATUS_ALL_DONE,
                                               STATUS_ROUND_OVER, STATUS_STOPPED, STATUS_FAILED};
  const std::vector<std::string_view> expected = {"运行中", "仍有未完成任务，提交结果待确认", "已全部完成",
                                                  "本轮已结束，仍有未完成任务", "已中断，下次可继续",
                                                  "异常中断，下次可继续"};
  EXPECT_EQ(words, expected);
}

TEST(PendingDownload, EntryMembersInOrder) {
  // The empty result address is kept as an empty string, so the entry has the same members with or
  // without one.
  const ojson e = pending_download_entry("task-9", "", "杯子", 2, fixed_time());
  EXPECT_EQ(dumps(e, compact_style()),
            R"({"task_id":"task-9","result_url":"","base_name":"杯子","prompt_index":2,)"
            R"("recorded_at":"2026-05-07 14:03:09","status":"generated_waiting_for_download"})");
}

// The index names a batch file only by a bare name in the record folder.
TEST(IndexedBatchFile, OnlyABareNameInTheRecordFolderCounts) {
  TempDir tmp;
  const fs::path resume_dir = tmp / "out" / "KestruneAI任务记录";
  fs::create_directories(resume_dir);
  write_file(tmp / "out" / "x.json", "{}");
  write_file(tmp / "victim.json", "{}");
  // The link has a bare name and lies in the record folder, so only following it shows that it
  // leads elsewhere.
  fs::create_symlink(tmp / "victim.json", resume_dir / "link.json");
  fs::create_directory(resume_dir / "sub");
  struct Case {
    // JSON rather than a string, so that null can be a case. The name with a zero byte is given
    // its length, 8, because a plain literal would end after the first letter.
    ojson active_file;
    std::optional<std::string> named;
  };
  // 任务_1.json is never created here, yet it is accepted: the function judges the name and does not
  // ask that the file exist.
  const std::vector<Case> cases = {
      {"任务_1.json", "任务_1.json"},
      {"  任务_1.json \t", "任务_1.json"},  // blanks around the name
      {"", std::nullopt},
      {"   ", std::nullopt},
      {nullptr, std::nullopt},
      {"../x.json", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"sub/任务_1.json", std::nullopt},
      {(tmp / "victim.json").string(), std::nullopt},  // absolute
      {"link.json", std::nullopt},                     // a link that leads out
      {std::string("a\0b.json", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumps(c.active_file));
    ojson index = {{"version", 2}, {"active_file", c.active_file}, {"completed", ojson::object()}};
    const auto named = indexed_batch_file(resume_dir, index);
    // Both sides must agree on having a value before either is dereferenced.
    ASSERT_EQ(named.has_value(), c.named.has_value());
    if (named) {
      // The result is the full path with the blanks trimmed off.
      EXPECT_EQ(*named, resume_dir / fs::u8path(*c.named));
    }
  }
  // An index with no active_file member is treated like one with an empty name.
  EXPECT_FALSE(indexed_batch_file(resume_dir, ojson::object()));
}

TEST(ValidCompletion, ANonEmptyRegularFileInsideTheOutputFolder) {
  TempDir tmp;
  const fs::path out = tmp / "out";
  write_file(out / "a.jpg", "image");
  write_file(out / "empty.jpg", "");
  write_file(tmp / "elsewhere.jpg", "image");
  fs::create_directories(out / "folder.jpg");
  // The link lies inside the output folder and its target is a good image, so a check of the path
  // text alone would accept it.
  fs::create_symlink(tmp / "elsewhere.jpg", out / "link.jpg");
  auto record = [](const fs::path& p) { return ojson{{"output_path", p.string()}, {"base_name", "a"}}; };
  struct Case {
    const char* what;
    ojson record;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"saved file", record(out / "a.jpg"), true},
      {"file gone", record(out / "gone.jpg"), false},
      {"empty file", record(out / "empty.jpg"), false},
      {"a folder", record(out / "folder.jpg"), false},
      {"outside the output folder", record(tmp / "elsewhere.jpg"), false},
      {"link leading out", record(out / "link.jpg"), false},
      {"no output path", ojson{{"base_name", "a"}}, false},
      {"output path not text", ojson{{"output_path", 5}}, false},
      {"not an object", ojson("a.jpg"), false},
      {"null", ojson(nullptr), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second argument is the list of folders an output may lie in.
    EXPECT_EQ(valid_completion(c.record, {out}), c.valid);
  }
  // The same file refused above counts once its own folder is listed, so the location was the
  // reason for the refusal.
  EXPECT_TRUE(valid_completion(record(tmp / "elsewhere.jpg"), {out, tmp.path()}));
}

}  // namespace
}  // namespace kestrune::batch
