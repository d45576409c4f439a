// Which tasks a resumed run submits: a task whose request may have reached the
// provider, or that was attempted once, is never sent again; a stored recovery
// record only lets its result be fetched; a valid completion ends the task.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "batch/resume_records.h"
#include "core/used_folders.h"
#include "records/result_recovery.h"
#include "batch_test_support.h"

namespace kestrune::batch {
namespace {

using testing::BatchFixture;
using testing::read_file;
using testing::write_file;

enum class Done { none, valid, file_gone, file_empty, outside_output };

struct Row {
  const char* state;
  bool attempted;
  bool retrieval;
  bool submitted;   // without a valid completion
  bool unresolved;  // without a valid completion
};

// Submission state x attempted flag x retrieval record.
const Row kRows[] = {
    {"not_sent", false, false, true, false},  {"not_sent", true, false, false, false},
    {"not_sent", false, true, true, false},   {"not_sent", true, true, true, false},
    {"unknown", false, false, false, true},   {"unknown", true, false, false, true},
    {"unknown", false, true, true, true},     {"unknown", true, true, true, true},
    {"accepted", false, false, false, true},  {"accepted", true, false, false, true},
    {"accepted", false, true, true, true},    {"accepted", true, true, true, true},
};
// Only a valid completion counts; a completion whose file is gone, empty or
// outside the output folder is as if there were none.
const Done kDone[] = {Done::none, Done::valid, Done::file_gone, Done::file_empty, Done::outside_output};

class TaskSelection : public BatchFixture {};

TEST_F(TaskSelection, OneTableOverStateAttemptRetrievalAndCompletion) {
  const size_t rows = std::size(kRows), dones = std::size(kDone);
  for (size_t i = 0; i < rows * dones; ++i) photo(fmt::format("p{:03d}.jpg", i));
  const auto first = run(false);
  ASSERT_TRUE(first.reached_tasks);
  ASSERT_EQ(first.run->all_tasks.size(), rows * dones);
  const fs::path file = batch_file(first);
  ojson record = read_json(file);

  size_t expect_valid = 0, expect_unresolved = 0, expect_fetchable = 0;
  std::vector<size_t> expect_submitted;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t d = 0; d < dones; ++d) {
      const size_t i = r * dones + d;
      const Row& row = kRows[r];
      ojson& e = record["task_snapshot"][i];
      e["_submission_state"] = row.state;
      e["_attempted_once"] = row.attempted;
      if (row.retrieval) e["_retrieval"] = {{"retrievable", true}, {"payload", {{"task_id", "t"}}}};
      fs::path saved = output / fmt::format("结果_{}.jpg", i);
      switch (kDone[d]) {
        case Done::none: break;
        case Done::valid: write_file(saved, "image"); break;
        case Done::file_gone: break;
        case Done::file_empty: write_file(saved, ""); break;
        case Done::outside_output:
          saved = tmp.path() / fmt::format("别处_{}.jpg", i);
          write_file(saved, "image");
          break;
      }
      if (kDone[d] != Done::none)
        record["completed"][e["resume_key"].get<std::string>()] = {
            {"output_path", saved.string()}, {"base_name", e["base_name"]}, {"prompt_index", 1}};
      if (kDone[d] == Done::valid) {
        ++expect_valid;
      } else {
        if (row.submitted) expect_submitted.push_back(i);
        if (row.unresolved) ++expect_unresolved;
        if (row.unresolved && row.retrieval) ++expect_fetchable;
      }
    }
  }
  write_file(file, dumps(record, compact_style()));

  const auto resumed = run(true, 30);
  ASSERT_TRUE(resumed.reached_tasks);
  EXPECT_EQ(resumed.run->tasks, expect_submitted);
  EXPECT_EQ(resumed.run->resumed_count, expect_valid);
  EXPECT_EQ(resumed.run->unresolved_submissions, expect_unresolved);
  // Only the tasks with a record of their result can be fetched, and no list
  // of unfinished photos was written: the batch never reached its end.
  EXPECT_TRUE(host->run_log_has(fmt::format(
      "有 {} 项已提交或提交结果待确认，保留原任务，不自动重复生成。其中 {} 项的结果已有记录，本次只取回，不再提交。"
      "其余 {} 项在结果送达前被中断，结果无法取回。",
      expect_unresolved, expect_fetchable, expect_unresolved - expect_fetchable)))
      << ::testing::PrintToString(host->run_log());
  EXPECT_TRUE(host->run_log_has(fmt::format("断点续跑：识别到已成功保存 {} 张，本次跳过；剩余 {} 张继续。",
                                            expect_valid, expect_submitted.size())));
  EXPECT_TRUE(host->window_log_has(
      fmt::format("断点续跑：已完成 {} 张，待处理 {} 张", expect_valid, expect_submitted.size())));
  EXPECT_EQ(read_file(progress_file()),
            fmt::format("KestruneAI 断点续跑任务进度\n状态：运行中\n总任务：{}\n已完成：{}\n未完成：{}\n"
                        "最后更新：2026-05-07 14:03:30\n",
                        rows * dones, expect_valid, rows * dones - expect_valid));
}

// A result that "继续取回旧结果" saved while its batch did not run, with no
// completion recorded (a kill in between, an older build): its journal is gone
// and its fixed output file is whole, so the resumed run takes it as done and
// records it, and a new start does not count it as unconfirmed. While the
// journal is there, or the file is not, the task still fetches its result; a
// reply kept without a journal proves nothing.
TEST_F(TaskSelection, AResultTheRetrievalSavedWithoutACompletionIsDone) {
  kestrune::testing::EnvGuard env;
  env.set("APPDATA", (tmp / "roaming").string());
  const fs::path journals = recovery_root();
  struct Case {
    bool journal_kept, file_saved, journal_named, done;
  };
  const Case cases[] = {
      {false, true, true, true}, {true, true, true, false}, {false, false, true, false}, {false, true, false, false}};
  for (size_t i = 0; i < std::size(cases); ++i) photo(fmt::format("p{}.jpg", i));
  const auto first = run(false);
  ASSERT_TRUE(first.reached_tasks);
  const fs::path file = batch_file(first);
  ojson record = read_json(file);
  std::vector<size_t> expect_submitted;
  std::vector<std::string> done_keys;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ojson& e = record["task_snapshot"][i];
    e["_submission_state"] = "accepted";
    e["_attempted_once"] = true;
    e["out_path"] = (output / fmt::format("结果_{}.jpg", i)).string();
    e["png_out_path"] = (output / fmt::format("结果_{}.png", i)).string();
    const fs::path journal = journals / fmt::format("{:032x}.json", i + 1);
    e["_retrieval"] = c.journal_named ? ojson{{"recovery_file", journal.string()}, {"retrievable", true}}
                                      : ojson{{"retrievable", true}, {"payload", {{"task_id", "t"}}}};
    if (c.journal_kept) write_file(journal, R"({"retrievable": true, "payload": {"task_id": "t"}})");
    if (c.file_saved) write_file(output / fmt::format("结果_{}.png", i), "image");
    if (c.done)
      done_keys.push_back(e["resume_key"].get<std::string>());
    else
      expect_submitted.push_back(i);
  }
  write_file(file, dumps(record, compact_style()));

  std::vector<std::string> unconfirmed;
  for (const UnconfirmedTask& t : unconfirmed_tasks(output, input, settings)) unconfirmed.push_back(t.resume_key);
  EXPECT_EQ(unconfirmed.size(), std::size(cases) - done_keys.size());
  for (const std::string& key : done_keys) EXPECT_EQ(std::count(unconfirmed.begin(), unconfirmed.end(), key), 0);

  const auto resumed = run(true, 30);
  ASSERT_TRUE(resumed.reached_tasks);
  EXPECT_EQ(resumed.run->tasks, expect_submitted);
  EXPECT_EQ(resumed.run->resumed_count, done_keys.size());
  const ojson stored = read_json(file);
  for (const std::string& key : done_keys) {
    ASSERT_TRUE(stored["completed"].contains(key));
    EXPECT_EQ(stored["completed"][key]["output_path"], (output / "结果_0.png").string());
    EXPECT_EQ(stored["completed"][key]["completed_at"], "2026-05-07 14:03:30");
  }
  EXPECT_TRUE(host->run_log_has("p0 第 1/1 张：结果已由‘继续取回旧结果’保存，记为已完成：" + (output / "结果_0.png").string()));
}

// A new batch submits every task, even when completions of another batch name
// files that exist.
TEST_F(TaskSelection, ANewBatchSubmitsEveryTask) {
  photo("a.jpg");
  photo("b.jpg");
  const auto first = run(false);
  ASSERT_TRUE(first.reached_tasks);
  ojson record = read_json(batch_file(first));
  for (const auto& key : record["task_keys"]) {
    write_file(output / "旧结果.jpg", "image");
    record["completed"][key.get<std::string>()] = {{"output_path", (output / "旧结果.jpg").string()}};
  }
  write_file(batch_file(first), dumps(record, compact_style()));
  const auto second = run(false, 40);
  ASSERT_TRUE(second.reached_tasks);
  EXPECT_EQ(second.run->tasks, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(second.run->resumed_count, 0u);
  EXPECT_TRUE(host->run_log_has("已建立新任务：20260507_140340_123456。输出目录内的旧图片和旧文件夹不作为排除依据。"));
}

// A new start over the same input finds the tasks of the last batch that went
// out without a confirmed result; those it is told to hold back it records as
// they were and does not submit.
TEST_F(TaskSelection, ANewBatchHoldsBackTheUnconfirmedTasksOfTheLastOne) {
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}) photo(name);
  const auto first = run(false);
  ASSERT_TRUE(first.reached_tasks);
  const fs::path file = batch_file(first);
  ojson record = read_json(file);
  // a: sent, no reply; b: accepted with a recovery record; c: sent and saved;
  // d: never sent; e: sent, no reply, but its photo changed since.
  for (size_t i : {0, 1, 2, 4}) {
    record["task_snapshot"][i]["_submission_state"] = i == 1 ? "accepted" : "unknown";
    record["task_snapshot"][i]["_attempted_once"] = true;
  }
  record["task_snapshot"][1]["_retrieval"] = {{"retrievable", true}, {"payload", {{"task_id", "t"}}}};
  record["task_snapshot"][1]["_failure_code"] = "E-SUBMIT-UNCONFIRMED";
  write_file(output / "c结果.jpg", "image");
  record["completed"][record["task_snapshot"][2]["resume_key"].get<std::string>()] = {
      {"output_path", (output / "c结果.jpg").string()}};
  write_file(file, dumps(record, compact_style()));
  photo("e.jpg", "other jpeg bytes");

  const std::vector<UnconfirmedTask> held = unconfirmed_tasks(output, input, settings);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].resume_key, record["task_snapshot"][0]["resume_key"]);
  EXPECT_FALSE(held[0].fetchable);
  EXPECT_EQ(held[1].resume_key, record["task_snapshot"][1]["resume_key"]);
  EXPECT_TRUE(held[1].fetchable);
  EXPECT_EQ(held[1].submission, (ojson{{"_submission_state", "accepted"},
                                       {"_attempted_once", true},
                                       {"_failure_code", "E-SUBMIT-UNCONFIRMED"}}));
  // Another prompt or size makes other tasks: nothing of the last batch would
  // be sent again.
  for (const auto& [key, value] : {std::pair<const char*, ojson>{"user_prompts", ojson::array({"另一条提示词"})},
                                   std::pair<const char*, ojson>{"size", "2048x2048"}}) {
    ojson other = settings;
    other[key] = value;
    EXPECT_TRUE(unconfirmed_tasks(output, input, other).empty()) << key;
  }

  const auto second = run(false, 40, {}, std::nullopt, held);
  ASSERT_TRUE(second.reached_tasks);
  EXPECT_EQ(second.run->tasks, (std::vector<size_t>{2, 3, 4}));
  EXPECT_EQ(second.run->unresolved_submissions, 2u);
  const ojson again = read_json(batch_file(second));
  EXPECT_EQ(again["task_snapshot"][0]["_submission_state"], "unknown");
  EXPECT_EQ(again["task_snapshot"][1]["_submission_state"], "accepted");
  EXPECT_EQ(again["task_snapshot"][2]["_submission_state"], "not_sent");
  EXPECT_TRUE(host->run_log_has("上次已发出、结果未确认的 2 项按选择不再发送。"));
  // The new batch is the folder's active one and holds them still.
  EXPECT_EQ(unconfirmed_tasks(output, input, settings).size(), 2u);
}

// A new start over the input and output of a batch that ended short of its
// end finds the results it saved for this start's tasks; told to, the new
// batch takes them as its own completions and submits only the rest. A batch
// that ended normally offers nothing to take over.
TEST_F(TaskSelection, ANewBatchTakesOverWhatACutShortBatchSaved) {
  struct Ending {
    const char* progress;  // the progress text's status line; "" for none
    bool ended_short;
  };
  const Ending endings[] = {
      {"运行中", true},          {"已中断，下次可继续", true},         {"异常中断，下次可继续", true},
      {"", true},                {"已全部完成", false},                {"本轮已结束，仍有未完成任务", false},
      {"仍有未完成任务，提交结果待确认", false},
  };
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) photo(name);
  const auto first = run(false);
  ASSERT_TRUE(first.reached_tasks);
  const fs::path file = batch_file(first);
  ojson record = read_json(file);
  // a and b saved, c sent without a reply, d never sent.
  for (size_t i : {0, 1}) {
    const fs::path saved = output / fmt::format("已保存_{}.jpg", i);
    write_file(saved, "image");
    record["completed"][record["task_snapshot"][i]["resume_key"].get<std::string>()] = {
        {"output_path", saved.string()}};
  }
  record["task_snapshot"][2]["_submission_state"] = "unknown";
  record["task_snapshot"][2]["_attempted_once"] = true;
  write_file(file, dumps(record, compact_style()));

  for (const Ending& e : endings) {
    SCOPED_TRACE(e.progress);
    if (*e.progress)
      write_file(progress_file(), fmt::format("KestruneAI 断点续跑任务进度\n状态：{}\n总任务：4\n", e.progress));
    else
      fs::remove(progress_file());
    const EarlierBatch earlier = earlier_batch(output, input, settings);
    EXPECT_EQ(earlier.ended_short, e.ended_short);
    ASSERT_EQ(earlier.saved.size(), 2u);
    EXPECT_EQ(earlier.saved[0].resume_key, record["task_snapshot"][0]["resume_key"]);
    EXPECT_EQ(earlier.saved[1].completion["output_path"], (output / "已保存_1.jpg").string());
    ASSERT_EQ(earlier.unconfirmed.size(), 1u);
    EXPECT_EQ(earlier.unconfirmed[0].resume_key, record["task_snapshot"][2]["resume_key"]);
  }
  // Another prompt makes other tasks: nothing saved to take over.
  ojson other = settings;
  other["user_prompts"] = ojson::array({"另一条提示词"});
  EXPECT_TRUE(earlier_batch(output, input, other).saved.empty());

  write_file(progress_file(), "KestruneAI 断点续跑任务进度\n状态：运行中\n");
  EarlierBatch earlier = earlier_batch(output, input, settings);
  const auto second = run(false, 40, {}, std::nullopt, earlier.unconfirmed, earlier.saved);
  ASSERT_TRUE(second.reached_tasks);
  EXPECT_EQ(second.run->tasks, (std::vector<size_t>{3}));
  EXPECT_EQ(second.run->resumed_count, 2u);
  EXPECT_TRUE(host->run_log_has("上次已保存的 2 张按选择不再制作。"));
  const ojson again = read_json(batch_file(second));
  EXPECT_EQ(again["completed"].size(), 2u);
  EXPECT_EQ(again["completed"][record["task_snapshot"][0]["resume_key"].get<std::string>()]["output_path"],
            (output / "已保存_0.jpg").string());
  // The runs noted their folders for the next start's sweep.
  const UsedFolders used = used_folders();
  EXPECT_NE(std::find(used.outputs.begin(), used.outputs.end(), output.lexically_normal()), used.outputs.end());
  EXPECT_NE(std::find(used.inputs.begin(), used.inputs.end(), input.lexically_normal()), used.inputs.end());
  // Told to make them all again, the new batch submits the saved ones too.
  const auto third = run(false, 50, {}, std::nullopt, earlier.unconfirmed);
  ASSERT_TRUE(third.reached_tasks);
  EXPECT_EQ(third.run->tasks, (std::vector<size_t>{0, 1, 3}));
}

struct EarlyEnd {
  const char* what;
  const char* state;  // of every task
  bool complete;      // every task has a valid completion
  const char* status;
  const char* box_title;
  const char* box_text;
  bool listed = false;  // the batch's end listed its unfinished photos
};

// The box names the unfinished list only where one was written (a batch a
// kill ended wrote none), and says that what has no record cannot be fetched.
TEST_F(TaskSelection, NothingLeftToSubmitEndsTheResumeEarly) {
  const EarlyEnd cases[] = {
      {"every task saved", "accepted", true, "已全部完成", "任务已结束", "上次任务已经全部完成，没有未完成项。"},
      {"only submitted tasks left, cut off by a kill", "accepted", false, "仍有未完成任务，提交结果待确认",
       "继续未完成", "剩余任务已提交或提交结果待确认，未重复生成。这些任务在结果送达前被中断，结果无法取回。"},
      {"only tasks of unknown outcome left, cut off by a kill", "unknown", false, "仍有未完成任务，提交结果待确认",
       "继续未完成", "剩余任务已提交或提交结果待确认，未重复生成。这些任务在结果送达前被中断，结果无法取回。"},
      {"after an end that listed them", "accepted", false, "仍有未完成任务，提交结果待确认", "继续未完成",
       "剩余任务已提交或提交结果待确认，未重复生成。这些任务在结果送达前被中断，结果无法取回。详见未完成清单。", true},
  };
  photo("a.jpg");
  photo("b.jpg");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host = std::make_shared<testing::RecordingHost>();
    const auto first = run(false);
    ASSERT_TRUE(first.reached_tasks);
    ojson record = read_json(batch_file(first));
    if (c.listed) record["source_moves"] = ojson::object();
    for (auto& e : record["task_snapshot"]) {
      e["_submission_state"] = c.state;
      if (c.complete) {
        const fs::path saved = output / (e["base_name"].get<std::string>() + "_1.jpg");
        write_file(saved, "image");
        record["completed"][e["resume_key"].get<std::string>()] = {{"output_path", saved.string()}};
      }
    }
    write_file(batch_file(first), dumps(record, compact_style()));
    const auto resumed = run(true, 30);
    EXPECT_FALSE(resumed.reached_tasks);
    EXPECT_TRUE(resumed.run->tasks.empty());
    const std::string progress = read_file(progress_file());
    EXPECT_EQ(progress.substr(0, progress.find("最后更新")),
              fmt::format("KestruneAI 断点续跑任务进度\n状态：{}\n总任务：2\n已完成：{}\n未完成：{}\n", c.status,
                          c.complete ? 2 : 0, c.complete ? 0 : 2));
    const auto boxes = host->boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, MessageKind::info);
    EXPECT_EQ(boxes[0].title, c.box_title);
    EXPECT_EQ(boxes[0].text, c.box_text);
    const auto progress_calls = host->progress_calls();
    if (c.complete) {
      EXPECT_TRUE(host->run_log_has("断点续跑检查完成：所有任务均已成功保存，无需重复生成。"));
      ASSERT_EQ(progress_calls.size(), 1u);
      EXPECT_EQ(progress_calls[0].first, 2);
      EXPECT_EQ(progress_calls[0].second, 2);
    } else {
      EXPECT_TRUE(progress_calls.empty());
    }
  }
}

// The progress text belongs to the window's active batch: a run of a batch
// that is no longer active leaves it alone; a window with no active batch yet
// lets every run write it.
TEST_F(TaskSelection, TheProgressTextIsWrittenOnlyForTheActiveBatch) {
  photo("a.jpg");
  const auto first = run(false);
  ASSERT_TRUE(first.reached_tasks);
  BatchRun& r = *first.run;
  write_file(progress_file(), "another batch's text");
  host->set_active_resume_batch_id("20990101_000000_000000");
  {
    auto held = r.hold_resume_lock();
    r.write_resume_status(held, STATUS_RUNNING, "a_1.jpg");
  }
  EXPECT_EQ(read_file(progress_file()), "another batch's text");
  host->set_active_resume_batch_id(r.batch_id);
  {
    auto held = r.hold_resume_lock();
    r.write_resume_status(held, STATUS_RUNNING, "a_1.jpg");
  }
  const std::string text = read_file(progress_file());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
  EXPECT_NE(text.find("最后完成：a_1.jpg\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::batch
