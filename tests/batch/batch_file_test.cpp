/*
 * Checks that a batch record kept as prepared pieces of text is written as exactly the bytes a
 * plain dump of the same record would give. The first tests drive one record through its setters,
 * writing and comparing after each kind of change, and then feed it malformed records. The later
 * ones start a real batch run, let many threads update its shared record under the resume lock,
 * and compare the files on disk with memory. The last shows that the progress text demands that
 * very lock, actually held.
 */
#include "batch/batch_file.h"

#include <gtest/gtest.h>

#include <thread>

#include "batch/resume_records.h"
#include "batch_test_support.h"
#include "core/atomic_json.h"
#include "core/error.h"
#include "core/task_snapshot.h"

namespace kestrune::batch {
namespace {

using testing::BatchFixture;
using testing::fixed_time;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The quote, backslash, newline and non-ASCII text make the byte comparison cover JSON escaping,
// not just structure.
ojson element(int i, std::string_view state = "not_sent") {
  ojson e = ojson::object();
  e["refs"] = ojson::array({"/图/" + std::to_string(i) + ".jpg"});
  e["base_name"] = "款式\"" + std::to_string(i) + "\\";
  e["base_prompt"] = "主图\n第二行";
  e["_submission_state"] = std::string(state);
  e["_retrieval"] = nullptr;
  e["resume_key"] = "k" + std::to_string(i);
  return e;
}

// Task i gets key "k<i>" both in task_keys and in its snapshot element, so three tasks give k0, k1
// and k2.
ojson record_with(int tasks) {
  ojson data = ojson::object();
  data["version"] = 3;
  data["batch_id"] = "20260507_140309_123456";
  data["task_keys"] = ojson::array();
  data["task_snapshot"] = ojson::array();
  for (int i = 0; i < tasks; ++i) {
    data["task_keys"].push_back("k" + std::to_string(i));
    data["task_snapshot"].push_back(element(i));
  }
  data["storage_mode"] = "总文件夹";
  data["completed"] = ojson::object();
  return data;
}

// The kept texts must give exactly the bytes the plain writer gives for the
// same record, after every kind of change.
TEST(BatchFile, WrittenBytesEqualTheCompactFormAfterEveryChange) {
  TempDir tmp;
  const fs::path path = tmp / "任务_x.json";
  BatchFile file(path, record_with(3));
  // Compares the file with two references, the plain writer's file and a direct compact dump, both
  // made from file.data(). A kept text left stale by a setter would therefore show as a
  // difference; the step name tells which change caused it.
  auto same_as_plain_writer = [&](const char* step) {
    SCOPED_TRACE(step);
    file.write();
    const fs::path plain = tmp / "plain.json";
    atomic_write_json(plain, file.data());
    EXPECT_EQ(read_file(path), read_file(plain));
    EXPECT_EQ(read_file(path), dumps(file.data(), compact_style()));
  };
  same_as_plain_writer("as created");
  file.set_task(1, element(1, "accepted"));
  same_as_plain_writer("one task");
  file.set_completion("k1", ojson{{"output_path", "/出/1.jpg"}, {"base_name", "款式1"}, {"prompt_index", 1}});
  file.set_completion("k0", ojson{{"output_path", "/出/0.jpg"}});
  file.set_completion("k1", ojson{{"output_path", "/出/1_2.jpg"}});  // replaced in place
  same_as_plain_writer("completions");
  // One new member and one overwrite: updated_at is absent from the record so far, while version
  // goes from 3 to 4.
  file.set("updated_at", "2026-05-07 14:03:09");
  file.set("version", 4);
  same_as_plain_writer("members");
  // The record starts without pending downloads, so the first append has to create their place and
  // the second extends it.
  file.append_pending_download(pending_download_entry("task-1", "", "款式1", 1, fixed_time()));
  file.append_pending_download(pending_download_entry("task-2", "https://r/x", "款式2", 2, fixed_time()));
  same_as_plain_writer("pending downloads");
  ojson snapshot = ojson::array({element(7)});
  file.set_snapshot(snapshot);
  same_as_plain_writer("whole snapshot");

  // Three calls leave two entries, and k1 stays first because replacing its value keeps its
  // original position.
  EXPECT_EQ(file.data()["completed"].size(), 2u);
  EXPECT_EQ(file.data()["completed"].begin().key(), "k1");
  EXPECT_THROW(file.set_task(1, element(1)), Error);  // the new snapshot holds one task
}

TEST(BatchFile, RecordsThatAreNotObjectsOrHoldNoListStillWriteTheirCompactForm) {
  TempDir tmp;
  // A record that is an array is dropped in favour of an object holding only an empty completed.
  BatchFile not_object(tmp / "a.json", ojson::array({1, 2}));
  EXPECT_EQ(not_object.text(), R"({"completed":{}})");
  ojson odd = ojson::object();
  odd["task_snapshot"] = "not a list";
  odd["completed"] = ojson::object();
  BatchFile file(tmp / "b.json", odd);
  EXPECT_EQ(file.text(), R"({"task_snapshot":"not a list","completed":{}})");
  EXPECT_THROW(file.set_task(0, element(0)), Error);
}

// Worker threads change the record and write it under the run's lock; the
// file on disk ends up holding every change, and so does the progress text.
class ConcurrentWriters : public BatchFixture {};

TEST_F(ConcurrentWriters, EveryUpdateMadeUnderTheResumeLockReachesTheFiles) {
  // 8 × 12 gives 96 photos and tasks, the number the progress text must report at the end.
  constexpr int kThreads = 8, kPerThread = 12;
  for (int i = 0; i < kThreads * kPerThread; ++i) photo("p" + std::to_string(100 + i) + ".jpg");
  const auto outcome = run(false);
  ASSERT_TRUE(outcome.reached_tasks);
  BatchRun& r = *outcome.run;
  ASSERT_EQ(r.all_tasks.size(), static_cast<size_t>(kThreads * kPerThread));

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) {
        // Each thread owns its own block of twelve positions: thread 2 at n = 5 takes 29. No task
        // is updated twice.
        const size_t position = static_cast<size_t>(t * kPerThread + n);
        const fs::path saved = output / ("结果_" + std::to_string(position) + ".jpg");
        write_file(saved, "image");
        // Held until the end of the iteration, so the task, the completed keys, the record and
        // both files change as one step, and write_resume_status receives the proof of ownership
        // it checks.
        auto held = r.hold_resume_lock();
        GenerationTask& task = r.all_tasks[position];
        task["_submission_state"] = "accepted";
        const std::string key = task["resume_key"];
        r.resume_data->set_completion(key, ojson{{"output_path", saved.string()},
                                                 {"base_name", task["base_name"]},
                                                 {"prompt_index", 1},
                                                 {"completed_at", "2026-05-07 14:03:09"}});
        r.valid_completed_keys.insert(key);
        // Serialized after the state was set to accepted; taken earlier, the snapshot would keep
        // the old state and the check on disk would fail.
        r.resume_data->set_task(position, serialize_generation_tasks({task})[0]);
        r.resume_data->set("updated_at", "2026-05-07 14:03:09");
        r.resume_data->write();
        r.write_resume_status(held, STATUS_RUNNING, saved.filename().string());
      }
    });
  }
  for (auto& w : workers) w.join();

  const ojson on_disk = read_json(batch_file(outcome));
  EXPECT_EQ(on_disk["completed"].size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& e : on_disk["task_snapshot"]) EXPECT_EQ(e["_submission_state"], "accepted");
  // Holds because every change was followed by a write under the same lock, so the last write saw
  // them all.
  EXPECT_EQ(read_file(batch_file(outcome)), dumps(r.resume_data->data(), compact_style()));
  const std::string progress = read_file(progress_file());
  EXPECT_NE(progress.find("\n已完成：96\n未完成：0\n"), std::string::npos) << progress;
  // No temporary file is left beside the records.
  for (const auto& e : fs::directory_iterator(resume_dir())) EXPECT_EQ(e.path().extension(), ".json");
}

TEST_F(ConcurrentWriters, TheProgressTextRefusesACallerThatDoesNotHoldTheRunsLock) {
  photo("a.jpg");
  const auto outcome = run(false);
  ASSERT_TRUE(outcome.reached_tasks);
  ResumeLock other;
  // This one does own a mutex, but not the run's.
  BatchRun::ResumeHeld foreign(other);
  EXPECT_THROW(outcome.run->write_resume_status(foreign, STATUS_RUNNING), Error);
  // Here the mutex is the right one, but defer_lock leaves it unlocked.
  BatchRun::ResumeHeld released(outcome.run->resume_lock, std::defer_lock);
  EXPECT_THROW(outcome.run->write_resume_status(released, STATUS_RUNNING), Error);
}

}  // namespace
}  // namespace kestrune::batch
