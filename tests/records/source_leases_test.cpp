/*
 * Checks how the photos of unfinished tasks are moved into a time-stamped folder with a CSV list,
 * and when a photo has to stay where it is. Most tests build JSON tasks over a temporary input
 * folder, call collect_unfinished, then compare the files on disk, the returned rows and the
 * rewritten refs. Lease counts are shared by the whole process, so a test that claims photos must
 * release them again. A batch releases its own claim before it collects, because a lease still
 * held keeps the photo in place. The remaining tests exercise the move and copy functions
 * directly.
 */
#include "records/source_leases.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/local_time.h"
#include "records/generation_outcome.h"
#include "records/records_test_support.h"
#include "records/result_recovery.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using namespace std::chrono;
// One fixed moment for every collection makes folder names predictable and lets tests force two
// collections into the same second.
const system_clock::time_point kNow = sys_days{2025y / 3 / 1} + 14h + 25min + 30s;

// The extra fields are copied last, so one called "refs" or "resume_key" would replace the value
// set here. The resume key is what the set of completed keys passed to collect_unfinished is
// matched against.
GenerationTask task(std::vector<fs::path> refs, std::string resume_key, ojson extra = ojson::object()) {
  GenerationTask t = ojson::object();
  t["refs"] = ojson::array();
  for (const auto& r : refs) t["refs"].push_back(r.string());
  t["resume_key"] = resume_key;
  for (auto it = extra.begin(); it != extra.end(); ++it) t[it.key()] = it.value();
  return t;
}

// The stamp goes through local time formatting, so the expected name holds in whatever time zone
// the tests run.
std::string folder_name(const std::string& suffix = "") {
  return "未完成图片_" + format_local_time(kNow, "%Y%m%d_%H%M%S") + suffix;
}

TEST(SourceLeases, ClaimCountsAndRelease) {
  TempDir dir;
  write_file(dir / "a.jpg", "a");
  // The link gives the same photo a second name, which must resolve to the same key as the file
  // itself.
  fs::create_symlink(dir / "a.jpg", dir / "link.jpg");
  const std::vector<GenerationTask> tasks = {
      task({dir / "a.jpg", dir / "sub" / ".." / "a.jpg"}, "k1"),
      task({dir / "link.jpg"}, "k2"),
  };
  const std::string key = source_key(dir / "a.jpg");
  EXPECT_EQ(key, fs::canonical(dir / "a.jpg").string());

  // The first task names the photo twice, once through "..", and the second names it through the
  // link. All three count as one lease, because a batch holds a photo once however often its tasks
  // use it.
  const std::set<std::string> claimed = claim_sources(tasks);
  EXPECT_EQ(claimed, std::set<std::string>{key}) << "one file, one key";
  EXPECT_EQ(source_lease_count(key), 1);
  // A second claim of the same tasks stands for another batch, so one release must not free the
  // photo yet.
  claim_sources(tasks);
  EXPECT_EQ(source_lease_count(key), 2);
  release_sources(claimed);
  EXPECT_EQ(source_lease_count(key), 1);
  release_sources(claimed);
  EXPECT_EQ(source_lease_count(key), 0);
  // Releasing more often than was claimed, or releasing an unknown key, leaves the count at zero.
  // A negative count would swallow a later claim.
  release_sources(claimed);
  release_sources({"/never/claimed.jpg"});
  EXPECT_EQ(source_lease_count(key), 0);
}

TEST(CollectUnfinished, AllCompletedTouchesNothing) {
  TempDir dir;
  write_file(dir / "in" / "a.jpg", "a");
  std::vector<GenerationTask> tasks = {task({dir / "in" / "a.jpg"}, "k1")};
  // The completed set holds the task's resume key, so nothing is unfinished and not even the
  // output folder is created.
  const auto result = collect_unfinished(tasks, {"k1"}, dir / "in", dir / "out", {}, kNow);
  EXPECT_FALSE(result.folder);
  EXPECT_TRUE(result.moved.empty());
  EXPECT_TRUE(result.rows.empty());
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_TRUE(fs::exists(dir / "in" / "a.jpg"));
}

TEST(CollectUnfinished, OnlyExcludedOrOutsideSources) {
  TempDir dir;
  write_file(dir / "in" / "style.jpg", "s");
  write_file(dir / "elsewhere" / "b.jpg", "b");
  std::vector<GenerationTask> tasks = {task({dir / "in" / "style.jpg", dir / "elsewhere" / "b.jpg"}, "k1")};
  // A folder beside the input whose name starts with the input's name is outside it.
  write_file(dir / "in2" / "c.jpg", "c");
  tasks.push_back(task({dir / "in2" / "c.jpg"}, "k2"));

  // Neither task has a photo that may be moved: one is excluded and the others lie outside the
  // input. The tasks are still unfinished, so the folder is created, with its missing parents, and
  // the list holds just its header. The empty path among the exclusions must do no harm.
  const auto result = collect_unfinished(tasks, {}, dir / "in", dir / "out" / "deep", {dir / "in" / "style.jpg", ""}, kNow);
  ASSERT_TRUE(result.folder);
  EXPECT_EQ(*result.folder, dir / "out" / "deep" / folder_name());
  EXPECT_TRUE(fs::exists(*result.folder / ".qvrn_unfinished"));
  EXPECT_EQ(fs::file_size(*result.folder / ".qvrn_unfinished"), 0u);
  // The list starts with the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding, and its lines end in CRLF.
  EXPECT_EQ(read_file(*result.folder / "未完成清单.csv"),
            "\xEF\xBB\xBF原图名称,第几张,错误代码,原位置,当前位置,归集结果\r\n");
  EXPECT_TRUE(result.moved.empty());
  EXPECT_TRUE(result.rows.empty());
  EXPECT_TRUE(fs::exists(dir / "in" / "style.jpg"));
  EXPECT_TRUE(fs::exists(dir / "in2" / "c.jpg"));
}

TEST(CollectUnfinished, MovesOnceListsEveryTaskAndRewritesRefs) {
  TempDir dir;
  const fs::path in = dir / "in";
  // Each file contains its own relative name, so reading a moved file shows which photo arrived
  // there.
  for (const char* name : {"p1.jpg", "sub/p2.jpg", "p3.jpg", "p5.jpg"}) write_file(in / name, name);
  // p1 is used by two unfinished tasks and by the finished "c-done", and has to move once. p3
  // belongs to the finished task alone and stays. Tasks without a prompt index are listed as
  // number 1.
  std::vector<GenerationTask> tasks = {
      task({in / "p1.jpg"}, "a1", {{"base_name", "p1"}, {"prompt_index", 1}, {"_failure_code", "HTTP-502"}}),
      task({in / "p1.jpg"}, "a2", {{"base_name", "p1"}, {"prompt_index", 2}}),
      task({in / "sub" / "p2.jpg"}, "b", {{"base_name", "=SUM(A1)"}, {"_failure_code", "E-SAVE"}}),
      task({in / "p1.jpg", in / "p3.jpg"}, "c-done", {{"base_name", "p3"}}),
      task({in / "missing.jpg"}, "d", {{"base_name", "gone, really"}, {"_failure_code", "E-DOWNLOAD"}}),
      task({in / "p5.jpg"}, "e", {{"base_name", "p5"}}),
  };
  // A task without refs has no photo to list, so seven tasks, one of them finished, give five
  // rows.
  tasks.push_back(ojson{{"resume_key", "no refs"}});
  // Another running batch holds p5.
  const auto other = claim_sources({task({in / "p5.jpg"}, "x")});

  // The other claim is released after this call, since p5 must count as in use while the
  // collection runs.
  const auto result = collect_unfinished(tasks, {"c-done"}, in, dir / "out", {}, kNow);
  release_sources(other);

  ASSERT_TRUE(result.folder);
  const fs::path folder = *result.folder;
  // By now p1 and p2 have left the input and missing.jpg was never there, so source_key must also
  // give the full path of a file that does not exist.
  const std::string k1 = source_key(in / "p1.jpg"), k2 = source_key(in / "sub" / "p2.jpg"),
                    kd = source_key(in / "missing.jpg"), k5 = source_key(in / "p5.jpg");
  // The path below the input folder is kept, so photos of the same name from different subfolders
  // do not collide.
  const std::string t1 = (folder / "p1.jpg").string(), t2 = (folder / "sub" / "p2.jpg").string();
  EXPECT_EQ(read_file(t1), "p1.jpg");
  EXPECT_EQ(read_file(t2), "sub/p2.jpg");
  EXPECT_FALSE(fs::exists(in / "p1.jpg"));
  EXPECT_TRUE(fs::exists(in / "p5.jpg"));
  EXPECT_TRUE(fs::exists(in / "p3.jpg"));
  EXPECT_EQ(result.moved, (ojson{{k1, t1}, {k2, t2}}));

  // A name starting with "=" gets an apostrophe so that a spreadsheet does not run it as a
  // formula, and a name with a comma is quoted. A task without a failure code is listed as not
  // submitted. A photo that stayed has its old place as its current one, with the reason behind
  // it.
  const std::string expected = std::string("\xEF\xBB\xBF") +
                               "原图名称,第几张,错误代码,原位置,当前位置,归集结果\r\n"
                               "p1,1,HTTP-502," + k1 + "," + t1 + ",已剪切\r\n"
                               "p1,2,E-NOT-SUBMITTED," + k1 + "," + t1 + ",已剪切\r\n"
                               "'=SUM(A1),1,E-SAVE," + k2 + "," + t2 + ",已剪切\r\n"
                               "\"gone, really\",1,E-DOWNLOAD," + kd + "," + kd + ",保留原位：E-FILE-MISSING\r\n"
                               "p5,1,E-NOT-SUBMITTED," + k5 + "," + k5 + ",保留原位：其他批次仍在使用\r\n";
  EXPECT_EQ(read_file(folder / "未完成清单.csv"), expected);
  ASSERT_EQ(result.rows.size(), 5u);
  EXPECT_EQ(result.rows[2].base_name, "=SUM(A1)") << "the guard belongs to the file, not the data";

  // Every task's refs, finished or not, follow the moves.
  EXPECT_EQ(tasks[0]["refs"], ojson::array({t1}));
  // The finished task shared p1, so that ref changes while p3 keeps its path. Without this the
  // task would point at a file that is gone.
  EXPECT_EQ(tasks[3]["refs"], ojson::array({t1, (in / "p3.jpg").string()}));
  EXPECT_EQ(tasks[4]["refs"], ojson::array({(in / "missing.jpg").string()}));
  // The task that came without refs ends up with an empty array.
  EXPECT_EQ(tasks[6]["refs"], ojson::array());
}

// A paid result that "继续取回旧结果" can still fetch is not for doing again:
// the photos of its task stay where they are, also for another task of the
// same photo, and are listed as kept. Once the journal it names is gone the
// result can no longer come, and a reply that came and failed is none to
// wait for: their photos are set aside as any other.
TEST(CollectUnfinished, ThePhotoOfAResultStillToBeFetchedStaysInPlace) {
  TempDir dir;
  testing::EnvGuard env;
  // This is set before recovery_root() is asked below, so the journal paths are formed under the
  // changed setting.
  env.set("APPDATA", (dir / "roaming").string());
  const fs::path in = dir / "in";
  for (const char* name : {"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg"}) write_file(in / name, name);
  const fs::path journals = recovery_root();
  // The absent journal used for p3 has a name of the same form, so p2 and p3 differ only in
  // whether the file exists.
  const std::string kept_journal = "0123456789abcdef0123456789abcdef.json";
  write_file(journals / kept_journal, "{}");
  // This reply carries the image data itself and needs no journal file to count as fetchable.
  const ojson inline_reply = {{"retrievable", true}, {"payload", {{"data", ojson::array({{{"b64_json", "AAAA"}}})}}}};
  // The second p1 task has nothing to fetch, yet its photo stays because the first one does. p4
  // names a journal that exists, but its failure code says the reply came and was no image, so it
  // is moved.
  std::vector<GenerationTask> tasks = {
      task({in / "p1.jpg"}, "inline", {{"base_name", "p1"}, {"_failure_code", "E-DOWNLOAD"}, {"_retrieval", inline_reply}}),
      task({in / "p1.jpg"}, "failed", {{"base_name", "p1"}, {"prompt_index", 2}, {"_failure_code", "HTTP-502"}}),
      task({in / "p2.jpg"}, "journal",
           {{"base_name", "p2"}, {"_failure_code", "E-DOWNLOAD"},
            {"_retrieval", {{"recovery_file", (journals / kept_journal).string()}}}}),
      task({in / "p3.jpg"}, "gone",
           {{"base_name", "p3"}, {"_failure_code", "E-DOWNLOAD"},
            {"_retrieval", {{"recovery_file", (journals / "fedcba9876543210fedcba9876543210.json").string()}}}}),
      task({in / "p4.jpg"}, "not a picture",
           {{"base_name", "p4"}, {"_failure_code", "E-RESULT-NOT-IMAGE"},
            {"_retrieval", {{"recovery_file", (journals / kept_journal).string()}}}}),
  };

  const auto result = collect_unfinished(tasks, {}, in, dir / "out", {}, kNow);

  ASSERT_TRUE(result.folder);
  const std::string k1 = source_key(in / "p1.jpg"), k2 = source_key(in / "p2.jpg"), k3 = source_key(in / "p3.jpg");
  const std::string k4 = source_key(in / "p4.jpg");
  const std::string t3 = (*result.folder / "p3.jpg").string(), t4 = (*result.folder / "p4.jpg").string();
  EXPECT_EQ(read_file(in / "p1.jpg"), "p1.jpg");
  EXPECT_EQ(read_file(in / "p2.jpg"), "p2.jpg");
  EXPECT_FALSE(fs::exists(in / "p3.jpg"));
  EXPECT_EQ(result.moved, (ojson{{k3, t3}, {k4, t4}}));
  const std::string kept = "保留原位：结果待取回，可点‘继续取回旧结果’取回，不会再次扣费";
  const std::string expected = std::string("\xEF\xBB\xBF") +
                               "原图名称,第几张,错误代码,原位置,当前位置,归集结果\r\n"
                               "p1,1,E-DOWNLOAD," + k1 + "," + k1 + "," + kept + "\r\n"
                               "p1,2,HTTP-502," + k1 + "," + k1 + "," + kept + "\r\n"
                               "p2,1,E-DOWNLOAD," + k2 + "," + k2 + "," + kept + "\r\n"
                               "p3,1,E-DOWNLOAD," + k3 + "," + t3 + ",已剪切\r\n"
                               "p4,1,E-RESULT-NOT-IMAGE," + k4 + "," + t4 + ",已剪切\r\n";
  EXPECT_EQ(read_file(*result.folder / "未完成清单.csv"), expected);
}

// A task whose request may have left is listed as an unconfirmed submission,
// never as one that was not sent: read as "not sent" it would be sent again.
TEST(CollectUnfinished, ASentTaskWithoutOutcomeIsListedAsUnconfirmedNeverAsNotSubmitted) {
  struct Case {
    ojson fields;
    std::string code;
  };
  // A specific failure code wins over the submission state. Without one, or with "not submitted",
  // the state decides: "unknown" and "accepted" give the unconfirmed code, even against a recorded
  // E-NOT-SUBMITTED.
  const std::vector<Case> cases = {
      {ojson::object(), "E-NOT-SUBMITTED"},
      {{{"_submission_state", "not_sent"}}, "E-NOT-SUBMITTED"},
      {{{"_submission_state", "unknown"}}, "E-SUBMIT-UNCONFIRMED"},
      {{{"_submission_state", "accepted"}, {"_failure_code", "E-NOT-SUBMITTED"}}, "E-SUBMIT-UNCONFIRMED"},
      {{{"_submission_state", "accepted"}, {"_failure_code", "E-DOWNLOAD"}}, "E-DOWNLOAD"},
      {{{"_submission_state", "not_sent"}, {"_failure_code", "HTTP-502"}}, "HTTP-502"},
  };
  TempDir dir;
  std::vector<GenerationTask> tasks;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case has its own photo, so no case can affect another, and rows are compared with cases
    // by index.
    const fs::path photo = dir / "in" / ("p" + std::to_string(i) + ".jpg");
    write_file(photo, "p");
    tasks.push_back(task({photo}, "k" + std::to_string(i), cases[i].fields));
  }
  const UnfinishedCollection result = collect_unfinished(tasks, {}, dir / "in", dir / "out", {}, kNow);
  ASSERT_EQ(result.rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(result.rows[i].failure_code, cases[i].code) << cases[i].fields.dump();
    // The function called on its own must agree with the code written to the list.
    EXPECT_EQ(unfinished_failure_code(tasks[i]), cases[i].code) << cases[i].fields.dump();
  }
  EXPECT_EQ(error_summary(std::string_view("E-SUBMIT-UNCONFIRMED")),
            "已提交，结果待确认，请勿重复提交 [错误代码：E-SUBMIT-UNCONFIRMED]");
}

TEST(CollectUnfinished, SameSecondGetsTheNextNumber) {
  TempDir dir;
  std::vector<fs::path> folders;
  // Each round needs a new photo because the previous one has been moved away. The first folder
  // has no number, and the next ones in the same second get _2 and _3.
  for (int i = 0; i < 3; ++i) {
    write_file(dir / "in" / ("a" + std::to_string(i) + ".jpg"), "a");
    std::vector<GenerationTask> tasks = {task({dir / "in" / ("a" + std::to_string(i) + ".jpg")}, "k")};
    folders.push_back(*collect_unfinished(tasks, {}, dir / "in", dir / "out", {}, kNow).folder);
  }
  EXPECT_EQ(folders, (std::vector<fs::path>{dir / "out" / folder_name(), dir / "out" / folder_name("_2"),
                                            dir / "out" / folder_name("_3")}));
}

// Two batches share a photo: the first to finish leaves it for the other,
// which still holds it; the second one moves it.
TEST(CollectUnfinished, SharedPhotoStaysWhileAnotherBatchRuns) {
  TempDir dir;
  write_file(dir / "in" / "shared.jpg", "s");
  std::vector<GenerationTask> batch_a = {task({dir / "in" / "shared.jpg"}, "a")};
  std::vector<GenerationTask> batch_b = {task({dir / "in" / "shared.jpg"}, "b")};
  const auto claim_a = claim_sources(batch_a);
  const auto claim_b = claim_sources(batch_b);

  // Batch A gives up its own lease first, which leaves the count at 1 for batch B. Had A kept its
  // claim, it could not be told from a foreign one.
  release_sources(claim_a);
  const auto first = collect_unfinished(batch_a, {}, dir / "in", dir / "out", {}, kNow);
  ASSERT_EQ(first.rows.size(), 1u);
  EXPECT_EQ(first.rows[0].outcome, "保留原位：其他批次仍在使用");
  EXPECT_EQ(first.rows[0].current, source_key(dir / "in" / "shared.jpg"));
  EXPECT_TRUE(fs::exists(dir / "in" / "shared.jpg"));
  EXPECT_EQ(batch_a[0]["refs"][0], (dir / "in" / "shared.jpg").string());

  release_sources(claim_b);
  const auto second = collect_unfinished(batch_b, {}, dir / "in", dir / "out", {}, kNow);
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(second.rows[0].outcome, "已剪切");
  // The first collection moved nothing but still created its folder, so this one gets the next
  // number.
  EXPECT_EQ(*second.folder, dir / "out" / folder_name("_2"));
  EXPECT_TRUE(fs::exists(*second.folder / "shared.jpg"));
}

// Batches on their own threads all holding one photo, then ending together:
// whoever collects while another still holds it leaves it; exactly one moves it.
TEST(CollectUnfinished, ConcurrentBatchesMoveASharedPhotoOnce) {
  TempDir dir;
  write_file(dir / "in" / "shared.jpg", "s");
  constexpr int kBatches = 6;
  // No thread may release before all six have claimed. Otherwise an early batch could claim,
  // release and move the photo before the others held it.
  std::barrier all_claimed(kBatches);
  std::mutex m;
  std::vector<std::string> outcomes;
  std::vector<fs::path> folders;
  std::vector<std::thread> threads;
  for (int i = 0; i < kBatches; ++i) {
    threads.emplace_back([&, i] {
      std::vector<GenerationTask> tasks = {task({dir / "in" / "shared.jpg"}, "k" + std::to_string(i))};
      const auto claimed = claim_sources(tasks);
      all_claimed.arrive_and_wait();
      release_sources(claimed);
      const auto result = collect_unfinished(tasks, {}, dir / "in", dir / "out", {}, kNow);
      // The lock covers the two result vectors only; the collections themselves run side by side.
      std::lock_guard lock(m);
      outcomes.push_back(result.rows.at(0).outcome);
      folders.push_back(*result.folder);
    });
  }
  for (auto& t : threads) t.join();

  int moved = 0;
  for (const auto& o : outcomes) {
    if (o == "已剪切") {
      ++moved;
    } else {
      // A batch that did not move the photo either saw a lease still held or came after the move
      // and found the file gone. Both are proper outcomes, depending on timing.
      EXPECT_TRUE(o == "保留原位：其他批次仍在使用" || o == "保留原位：E-FILE-MISSING") << o;
    }
  }
  // At least one batch succeeds, because the last to release finds no lease left.
  EXPECT_EQ(moved, 1);
  int copies = 0;
  for (const auto& f : folders) copies += fs::exists(f / "shared.jpg") ? 1 : 0;
  EXPECT_EQ(copies, 1);
  EXPECT_FALSE(fs::exists(dir / "in" / "shared.jpg"));
  // Six collections with the same time stamp must end in six different folders, so picking a free
  // name and creating it has to hold up between threads.
  EXPECT_EQ(std::set<fs::path>(folders.begin(), folders.end()).size(), static_cast<size_t>(kBatches));
  EXPECT_EQ(source_lease_count(source_key(dir / "in" / "shared.jpg")), 0);
}

// The list cannot be written (here: the file size limit), yet the photo moved
// before it stays on record in the failure and in the tasks.
TEST(CollectUnfinished, FailurePartWayKeepsTheMoves) {
  TempDir dir;
  write_file(dir / "in" / "a.jpg", "a");
  std::vector<GenerationTask> tasks = {task({dir / "in" / "a.jpg"}, "k")};

  // This stays empty if nothing is thrown, and the check after the block then fails the test.
  std::optional<UnfinishedCollection> partial;
  {
    // The marker file is empty and the photo holds one byte, so the list is the first thing too
    // large to write. The inner block confines the limit to the collection.
    testing::FileSizeLimit limit(1);
    ASSERT_TRUE(limit.ok());
    try {
      collect_unfinished(tasks, {}, dir / "in", dir / "out", {}, kNow);
    } catch (const UnfinishedCollectionError& e) {
      partial = e.partial;
      EXPECT_NE(e.message().find("未完成图片归集未全部完成"), std::string::npos);
    }
  }
  ASSERT_TRUE(partial);
  const fs::path target = dir / "out" / folder_name() / "a.jpg";
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(partial->folder, dir / "out" / folder_name());
  EXPECT_EQ(partial->moved, (ojson{{source_key(dir / "in" / "a.jpg"), target.string()}}));
  ASSERT_EQ(partial->rows.size(), 1u);
  // The caller's tasks follow the move although the call threw, so they still lead to the photo.
  EXPECT_EQ(tasks[0]["refs"], ojson::array({target.string()}));
}

TEST(MoveFile, NeverReplacesAndKeepsTheSource) {
  TempDir dir;
  write_file(dir / "a.jpg", "new");
  write_file(dir / "b.jpg", "old");
  std::exception_ptr failure;
  try {
    // The target exists, so the move must be refused with both files intact; a plain rename would
    // replace it silently.
    move_file_no_replace(dir / "a.jpg", dir / "b.jpg");
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(error_code(failure), "E-GENERATION");
  EXPECT_EQ(read_file(dir / "a.jpg"), "new");
  EXPECT_EQ(read_file(dir / "b.jpg"), "old");

  try {
    copy_then_remove(dir / "a.jpg", dir / "b.jpg");
    // Reached only when nothing was thrown. It records a failure without throwing, so the handler
    // below does not hide it.
    ADD_FAILURE();
  } catch (const Error&) {
  }
  EXPECT_EQ(read_file(dir / "a.jpg"), "new");
  EXPECT_EQ(read_file(dir / "b.jpg"), "old");

  try {
    move_file_no_replace(dir / "none.jpg", dir / "c.jpg");
    ADD_FAILURE();
  } catch (...) {
    EXPECT_EQ(error_code(std::current_exception()), "E-FILE-MISSING");
  }
}

// Seconds and nanoseconds are both compared, so times cut to whole seconds would show. Access time
// is left out, since callers read the target first and that may change it. The first argument is
// the source, which must be gone.
void expect_copied_with_times(const fs::path& from_stat_of, const struct stat& before, const fs::path& target) {
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The mask drops the file type and keeps the permission, set-ID and sticky bits.
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_FALSE(fs::exists(from_stat_of));
}

struct stat dated_file(const fs::path& p, const std::string& bytes) {
  write_file(p, bytes);
  // This is mode 0640, which a copy would be unlikely to get by default under a common umask.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The first entry is the access time and the second the modification time. Their nanoseconds
  // differ, so mixing them up would be noticed.
  const struct timespec times[2] = {{1600000000, 123456789}, {1600000000, 987654321}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  // Reading the values back takes what the file system really stored, which may be coarser than
  // what was asked for.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

TEST(MoveFile, CopyKeepsTimesAndPermissions) {
  TempDir dir;
  // Read in blocks of 65536 bytes this takes five reads, so a copy that ended after its first
  // block would show.
  const std::string bytes(300000, 'x');
  const struct stat before = dated_file(dir / "a.jpg", bytes);
  copy_then_remove(dir / "a.jpg", dir / "b.jpg");
  EXPECT_EQ(read_file(dir / "b.jpg"), bytes);
  expect_copied_with_times(dir / "a.jpg", before, dir / "b.jpg");
}

// A collection from one file system into another (RAM-backed /dev/shm against
// the temporary folder) copies with times and then removes the source.
TEST(CollectUnfinished, AcrossFileSystems) {
  TempDir out;
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path in = fs::path("/dev/shm") / ("kestrune-move-" + std::to_string(::getpid()));
  fs::create_directories(in);
  // This folder lies outside the TempDir, so it needs its own removal. The destructor also runs
  // when a skip or a failed assertion leaves the test early, and the error code keeps it from
  // throwing.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{in};
  struct stat in_dev {}, out_dev {};
  ::stat(in.c_str(), &in_dev);
  ::stat(out.path().c_str(), &out_dev);
  // On one file system a rename would do, and the copying path would not be tested.
  if (in_dev.st_dev == out_dev.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system here";

  // The times and mode are recorded before the collection, because the source no longer exists
  // afterwards.
  const struct stat before = dated_file(in / "sub" / "a.jpg", "photo");
  std::vector<GenerationTask> tasks = {task({in / "sub" / "a.jpg"}, "k")};
  const auto result = collect_unfinished(tasks, {}, in, out.path(), {}, kNow);
  const fs::path target = *result.folder / "sub" / "a.jpg";
  ASSERT_EQ(result.rows.size(), 1u);
  // The list uses the same word as for a move within one file system.
  EXPECT_EQ(result.rows[0].outcome, "已剪切");
  EXPECT_EQ(read_file(target), "photo");
  expect_copied_with_times(in / "sub" / "a.jpg", before, target);
}

}  // namespace
}  // namespace kestrune
