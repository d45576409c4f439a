// The second half of a task against a loopback provider and a real client:
// one request at most, the save under the task's name, the order of the
// records, and what an interruption between saving and recording leaves for
// the resume path.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "batch/resume_records.h"
#include "core/output_registry.h"
#include "core/uregex.h"
#include "fakes/image_host_fake.h"
#include "generation/formats/request_format_fixture.h"
#include "imaging/image_bytes_urls.h"
#include "records/failures.h"
#include "records/generation_outcome.h"
#include "task_test_support.h"

namespace kestrune::batch {
namespace {

using kestrune::testing::ProviderFault;
using kestrune::testing::ProviderReply;
using testing::read_file;
using testing::TaskFixture;
using testing::type_of;
using testing::write_file;

class TaskRun : public TaskFixture {};

bool is_jpeg(const std::string& bytes) { return bytes.size() > 3 && bytes.rfind("\xFF\xD8\xFF", 0) == 0; }

// Places the outputs of every task in `folder` below the output folder.
void place_outputs(BatchRun& r, const std::string& folder) {
  for (size_t i = 0; i < r.all_tasks.size(); ++i) {
    GenerationTask& task = r.all_tasks[i];
    const std::string stem = task["base_name"].get<std::string>() + "_" + std::to_string(i + 1);
    task["out_path"] = (r.output_dir / fs::u8path(folder) / fs::u8path(stem + ".jpg")).string();
    task["png_out_path"] = (r.output_dir / fs::u8path(folder) / fs::u8path(stem + ".png")).string();
  }
  r.resume_data->set_snapshot(serialize_generation_tasks(r.all_tasks));
  r.resume_data->write();
}

// Makes `thread`'s next write of `file` through the atomic writer
// fail: its temporary sibling's name is taken by a folder that is not empty.
// Works for root as well, whom permissions do not stop.
fs::path block_atomic_write(const fs::path& file, pid_t thread = ::gettid()) {
  const fs::path blocker = file.parent_path() / (file.filename().string() + "." + std::to_string(::getpid()) + "." +
                                                 std::to_string(static_cast<long>(thread)) + ".tmp");
  fs::create_directories(blocker);
  write_file(blocker / "占位", "x");
  return blocker;
}

TEST_F(TaskRun, ASavedImageIsRecordedCompleteAndPreviewed) {
  picture("杯子.png");
  const auto r = start();
  ASSERT_TRUE(r);
  const auto client = make_client();

  const std::string name = run_one(*r, 0, *client);

  EXPECT_EQ(name, "杯子_1.jpg");
  const fs::path saved = output / name;
  EXPECT_TRUE(is_jpeg(read_file(saved)));
  ASSERT_EQ(fake.post_count(), 1u);
  const auto sent = fake.received(kestrune::testing::PROVIDER_EDITS_PATH).at(0);
  EXPECT_EQ(kestrune::testing::header_of(sent, "Authorization"), std::string("Bearer ") + testing::ROUTE_KEY);
  EXPECT_TRUE(list_journals().empty()) << "the journal goes once the image is saved";

  const ojson entry = disk_entry(*r, 0);
  EXPECT_EQ(entry["_submission_state"], "accepted");
  EXPECT_EQ(entry["_attempted_once"], true);
  EXPECT_EQ(entry["_failure_code"], "E-SAVE");
  EXPECT_TRUE(entry["_retrieval"].is_null());
  EXPECT_TRUE(Regex("[0-9a-f]{32}").full_match(entry["history_id"].get<std::string>())) << entry["history_id"];

  const std::string key = r->all_tasks[0]["resume_key"];
  const ojson completed = disk_completed(*r);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[key], (ojson{{"output_path", fs::canonical(saved).string()},
                                   {"base_name", "杯子"},
                                   {"prompt_index", 1},
                                   {"completed_at", "2026-05-07 14:03:09"}}));
  EXPECT_EQ(read_json(r->resume_data->path())["updated_at"], "2026-05-07 14:03:09");
  EXPECT_TRUE(r->valid_completed_keys.count(key));
  EXPECT_TRUE(load_generated_output_registry(input).count(normalized_path_key(saved)));
  const std::string progress = read_file(progress_file());
  EXPECT_NE(progress.find("状态：运行中\n"), std::string::npos) << progress;
  EXPECT_NE(progress.find("已完成：1\n"), std::string::npos) << progress;
  EXPECT_NE(progress.find("最后完成：杯子_1.jpg\n"), std::string::npos) << progress;
  EXPECT_EQ(task_host->previews(), std::vector<fs::path>{saved});

  EXPECT_TRUE(task_host->run_log_has(
      "任务输入核对：上传图片 1 张 [杯子.png]；额外垫图：无；自定义通用规范：未加载；提示词来源：管理端/用户提示词＋可见生成参数。"));
  EXPECT_TRUE(task_host->run_log_has("杯子：诊断：图片文件保存完成；耗时 0.0秒。"));
}

// Every way a request can end sends it once at most; the failure is raised in
// the class that tells the run what it may do next, and the task keeps what
// the client knew.
TEST_F(TaskRun, EveryFaultOfTheProviderSendsTheRequestOnceAtMost) {
  struct Case {
    std::string name;
    std::optional<ProviderReply> reply;  // none: the route's address refuses connections
    size_t posts;
    std::string raised;  // class of the settled failure
    std::string state;
    std::string service_task_id;
    bool journal_kept;
  };
  const std::vector<Case> cases = {
      {"reset after the request was read", ProviderReply::failing(ProviderFault::reset_after_request), 1,
       "ChargedSubmissionRetry", "unknown", "", true},
      {"read time-out", ProviderReply::failing(ProviderFault::hang), 1, "ChargedSubmissionRetry", "unknown", "", true},
      {"closed without a reply", ProviderReply::failing(ProviderFault::close_after_request), 1,
       "ChargedSubmissionRetry", "unknown", "", true},
      {"502 without a task id", ProviderReply::status_only(502), 1, "ChargedSubmissionRetry", "unknown", "", true},
      {"500 with an error and no task id", ProviderReply::error(500, "upstream failed"), 1, "SubmittedTaskError",
       "accepted", "", true},
      {"502 with a task id", ProviderReply::task("t-502", 502), 1, "SubmittedTaskError", "accepted", "t-502", true},
      {"final refusal", ProviderReply::error(400, "bad request"), 1, "SubmittedTaskError", "accepted", "", true},
      {"refused connection: nothing sent", std::nullopt, 0, "ConnectionError", "not_sent", "", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) picture("款式" + std::to_string(i + 1) + ".png");
  const auto r = start();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->all_tasks.size(), cases.size());
  const auto fake_client = make_client();

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::unique_ptr<MultiProviderImageClient> refused_client;
    if (!c.reply) {
      ojson route = kestrune::testing::fake_route(fake);
      route["edit_url"] = kestrune::testing::refused_provider_url();
      use_route(route);
      refused_client = make_client([](ImageClientSettings& s) { s.base_url = kestrune::testing::refused_provider_url(); });
    } else {
      fake.script(kestrune::testing::PROVIDER_EDITS_PATH, {*c.reply});
    }
    MultiProviderImageClient& client = refused_client ? *refused_client : *fake_client;
    const size_t posts = fake.post_count();
    const size_t journals = list_journals().size();

    const std::exception_ptr failure = failure_of([&] { run_one(*r, i, client); });

    ASSERT_TRUE(failure);
    EXPECT_EQ(fake.post_count() - posts, c.posts) << failure_text(failure);
    EXPECT_EQ(type_of(failure), c.raised) << failure_text(failure);
    const GenerationTask& task = r->all_tasks[i];
    EXPECT_EQ(task["_submission_state"], c.state);
    EXPECT_EQ(task["_service_task_id"], c.service_task_id);
    EXPECT_EQ(task["_failure_code"], error_code(failure));
    EXPECT_EQ(task["_attempted_once"], true) << "collected with the unfinished photos, never resent by a resume";
    EXPECT_EQ(list_journals().size(), journals + (c.journal_kept ? 1 : 0));
    EXPECT_TRUE(disk_completed(*r).empty());
    if (c.raised == "SubmittedTaskError") {
      try {
        std::rethrow_exception(failure);
      } catch (const SubmittedTaskError& e) {
        EXPECT_EQ(e.task_id, c.service_task_id);
      }
    }
    if (!c.reply) use_route(kestrune::testing::fake_route(fake));
  }
  EXPECT_TRUE(task_host->previews().empty());
}

TEST_F(TaskRun, AFailingRunLogNeverFailsASavedImage) {
  picture("杯子.png");
  const auto r = start();
  ASSERT_TRUE(r);
  task_host->fail_run_log = true;
  const auto client = make_client();
  EXPECT_EQ(run_one(*r, 0, *client), "杯子_1.jpg");
  EXPECT_EQ(disk_completed(*r).size(), 1u);
  EXPECT_EQ(task_host->previews().size(), 1u);
}

// The output folder refuses writes for a while: the save is tried again after
// a pause, nothing is generated again, and only a saved image lets the
// journal go.
TEST_F(TaskRun, TheSaveIsRetriedAndTheJournalStaysUntilTheImageIsSaved) {
  struct Case {
    std::string name;
    bool becomes_writable;
  };
  for (const Case& c : {Case{"writable again after the first pause", true}, Case{"never writable", false}}) {
    SCOPED_TRACE(c.name);
    picture(c.name + ".png");
    const auto r = start();
    ASSERT_TRUE(r);
    const size_t position = r->all_tasks.size() - 1;
    place_outputs(*r, "结果_" + std::to_string(c.becomes_writable));
    const fs::path folder = fs::path(r->all_tasks[position]["out_path"].get<std::string>()).parent_path();
    // Root writes through permissions, so a file holds the folder's place.
    const bool as_root = ::geteuid() == 0;
    auto block = [&] {
      if (as_root) {
        write_file(folder, "占位");
      } else {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
      }
    };
    auto unblock = [&] {
      if (as_root) {
        fs::remove(folder);
      } else {
        fs::permissions(folder, fs::perms::owner_all);
      }
    };
    block();
    clock.on_pause = [&](size_t number) {
      if (c.becomes_writable && number == 1) unblock();
    };
    const size_t posts = fake.post_count();
    const size_t pauses = clock.pauses().size();
    const auto client = make_client();

    const std::exception_ptr failure = failure_of([&] { run_one(*r, position, *client); });

    EXPECT_EQ(fake.post_count(), posts + 1) << "the image is never asked for again";
    const std::string key = r->all_tasks[position]["resume_key"];
    if (c.becomes_writable) {
      EXPECT_FALSE(failure) << failure_text(failure);
      EXPECT_EQ(clock.pauses().size(), pauses + 1);
      EXPECT_TRUE(list_journals().empty());
      EXPECT_TRUE(disk_completed(*r).contains(key));
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(type_of(failure), "GeneratedImageSaveError");
      EXPECT_EQ(error_code(failure), "E-SAVE");
      EXPECT_EQ(clock.pauses().size(), pauses + 2) << "three attempts";
      EXPECT_EQ(r->all_tasks[position]["_failure_code"], "E-SAVE");
      EXPECT_EQ(r->all_tasks[position]["_submission_state"], "accepted");
      EXPECT_EQ(list_journals().size(), 1u) << "the result can still be fetched";
      EXPECT_FALSE(disk_completed(*r).contains(key));
      EXPECT_FALSE(r->valid_completed_keys.count(key));
      EXPECT_TRUE(task_host->previews().size() == 1u) << "only the earlier case's card";
      unblock();
    }
    clock.on_pause = nullptr;
  }
  EXPECT_EQ(load_generated_output_registry(input).size(), 1u);
}

// The records are written in order under the lock: a step that fails leaves
// the steps before it written and the image saved, and no card is shown.
TEST_F(TaskRun, ARecordStepThatFailsLeavesTheEarlierStepsWritten) {
  picture("杯子.png");
  const auto r = start();
  ASSERT_TRUE(r);
  // The progress text, the last of the three writes, cannot be replaced.
  fs::remove(progress_file());
  fs::create_directories(progress_file());
  write_file(progress_file() / "占位", "x");
  const auto client = make_client();

  const std::exception_ptr failure = failure_of([&] { run_one(*r, 0, *client); });

  ASSERT_TRUE(failure);
  EXPECT_EQ(r->all_tasks[0]["_failure_code"], "E-SAVE");
  const fs::path saved = output / "杯子_1.jpg";
  EXPECT_TRUE(fs::is_regular_file(saved));
  EXPECT_TRUE(list_journals().empty()) << "the image was saved before the records";
  EXPECT_EQ(disk_completed(*r).size(), 1u);
  EXPECT_TRUE(disk_entry(*r, 0)["_retrieval"].is_null());
  EXPECT_TRUE(load_generated_output_registry(input).count(normalized_path_key(saved)));
  EXPECT_TRUE(task_host->previews().empty());
  EXPECT_EQ(fake.post_count(), 1u);
}

// A kill between saving the image and recording it: the task's thread stops
// for good right after the save (what reached the disk by then is all a kill
// would leave), and a resumed run fetches the result through the journal and
// records it, without a second submission.
TEST_F(TaskRun, AKillBetweenSavingAndRecordingIsResumedWithoutASecondSubmission) {
  picture("杯子.png");
  const auto r = start();
  ASSERT_TRUE(r);
  const auto client = make_client();

  std::mutex mutex;
  std::condition_variable changed;
  bool frozen = false, released = false;
  pid_t frozen_thread = 0;
  std::atomic<bool> armed{true};
  task_host->on_run_log = [&](std::string_view line) {
    if (line.find("图片文件保存完成") == std::string_view::npos || !armed.exchange(false)) return;
    std::unique_lock lock(mutex);
    frozen = true;
    frozen_thread = ::gettid();
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  std::exception_ptr interrupted_failure;
  std::thread interrupted([&] { interrupted_failure = failure_of([&] { run_one(*r, 0, *client); }); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return frozen; });
  }

  // What the kill left: the image, its journal holding the reply, the task
  // possibly sent.
  EXPECT_TRUE(fs::is_regular_file(output / "杯子_1.jpg"));
  EXPECT_EQ(list_journals().size(), 1u);
  EXPECT_TRUE(answered_journal_for(output / "杯子_1.jpg"));
  const ojson entry = disk_entry(*r, 0);
  EXPECT_EQ(entry["_submission_state"], "unknown");
  EXPECT_TRUE(disk_completed(*r).empty());

  const auto resumed = start(std::nullopt, /*resume=*/true);
  if (resumed) {
    EXPECT_EQ(resumed->tasks, std::vector<size_t>{0});
    EXPECT_EQ(run_one(*resumed, 0, *client), "杯子_1.jpg");
    EXPECT_EQ(fake.post_count(), 1u);
    EXPECT_TRUE(list_journals().empty());
    EXPECT_EQ(disk_completed(*resumed).size(), 1u);
    EXPECT_TRUE(disk_entry(*resumed, 0)["_retrieval"].is_null());
  }

  // The stopped thread may go on only into a batch file it cannot write.
  const std::string after = read_file(r->resume_data->path());
  block_atomic_write(r->resume_data->path(), frozen_thread);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  interrupted.join();
  EXPECT_TRUE(interrupted_failure);
  EXPECT_EQ(read_file(r->resume_data->path()), after);
}

// The batch file cannot take the completion after the image was saved (what a
// kill right after the save leaves, too): the journal stays, so the resumed
// run fetches the result through it into the same file and records it,
// without a second submission and without a second file.
TEST_F(TaskRun, ARecordFailureAfterTheSaveKeepsTheJournalAndTheResumeFetchesTheResult) {
  picture("杯子.png");
  const auto r = start();
  ASSERT_TRUE(r);
  fs::path blocker;
  task_host->on_run_log = [&](std::string_view line) {
    if (line.find("图片文件保存完成") != std::string_view::npos) blocker = block_atomic_write(r->resume_data->path());
  };
  const auto client = make_client();
  EXPECT_TRUE(failure_of([&] { run_one(*r, 0, *client); }));
  task_host->on_run_log = nullptr;
  ASSERT_FALSE(blocker.empty());
  fs::remove_all(blocker);
  const fs::path saved = output / "杯子_1.jpg";
  EXPECT_TRUE(fs::is_regular_file(saved));
  EXPECT_EQ(list_journals().size(), 1u) << "the result can still be fetched";
  EXPECT_TRUE(answered_journal_for(saved));
  EXPECT_TRUE(disk_completed(*r).empty());
  EXPECT_EQ(disk_entry(*r, 0)["_submission_state"], "unknown");

  const auto resumed = start(std::nullopt, /*resume=*/true);
  ASSERT_TRUE(resumed);
  ASSERT_EQ(resumed->tasks, std::vector<size_t>{0});
  EXPECT_EQ(run_one(*resumed, 0, *client), "杯子_1.jpg");
  EXPECT_EQ(fake.post_count(), 1u);
  EXPECT_TRUE(list_journals().empty());
  EXPECT_EQ(disk_completed(*resumed).size(), 1u);
  std::vector<fs::path> results;
  for (const auto& e : fs::directory_iterator(output))
    if (e.path().extension() == ".jpg") results.push_back(e.path());
  EXPECT_EQ(results, std::vector<fs::path>{saved});
}

TEST_F(TaskRun, NoKeyReachesAnyFileTheTaskWrites) {
  picture("成功.png");
  picture("拒绝.png");
  picture("重置.png");
  const auto r = start();
  ASSERT_TRUE(r);
  const auto client = make_client();
  const std::string echo = std::string("invalid key ") + testing::ROUTE_KEY + " / " + testing::CLIENT_KEY;
  fake.script(kestrune::testing::PROVIDER_EDITS_PATH,
              {ProviderReply::image(), ProviderReply::error(400, echo), ProviderReply::failing(ProviderFault::reset_after_request)});
  for (size_t i = 0; i < r->all_tasks.size(); ++i) failure_of([&] { run_one(*r, i, *client); });
  EXPECT_EQ(disk_completed(*r).size(), 1u);
  EXPECT_FALSE(list_journals().empty());

  for (const char* key : {testing::ROUTE_KEY, testing::CLIENT_KEY}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(files_holding(key), std::vector<std::string>{});
    for (const auto& lines : {task_host->run_log(), task_host->window_log(), route_log.lines()})
      for (const auto& line : lines) EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
}

TEST_F(TaskRun, AMidjourneyResultKeepsEveryPictureAndShowsACardForEach) {
  // The Midjourney family's record of the route: its profile on the fake, over
  // the relay's tasks.
  ojson route = kestrune::testing::fake_route(fake, "ruruzode_async");
  route["families"] = {{"midjourney", kestrune::testing::fake_family_profile(fake, "midjourney-全系列")}};
  use_route(route);
  kestrune::testing::set_family_keys(keys, testing::ROUTE_KEY);
  // The relay reads the photo by its public link: one upload to the host.
  kestrune::testing::ImageHostFake image_host;
  image_host.script(kestrune::testing::ImageHostFake::links(1));
  kestrune::testing::ImageHostGuard host_setting(image_host.base_url());
  keys.set("QVRN_FREEIMAGE_API_KEY", kestrune::testing::IMAGE_HOST_FAKE_KEY);
  ojson data = ojson::array();
  for (int i = 0; i < 3; ++i) {
    const fs::path p = tmp / ("候选" + std::to_string(i) + ".png");
    write_file(p, kestrune::testing::png_of(kestrune::testing::solid(32, 32, {40.0 * i, 90, 200})));
    data.push_back(ojson{{"b64_json", image_to_base64(p)}});
  }
  fake.script(kestrune::testing::PROVIDER_EDITS_PATH, {ProviderReply::task("mj-1")});
  fake.script(std::string(kestrune::testing::PROVIDER_EDITS_PATH) + "/mj-1",
              {ProviderReply::json(ojson{{"task_id", "mj-1"}, {"status", "succeeded"}, {"data", data}})});
  picture("杯子.png");
  const auto r = start();
  ASSERT_TRUE(r);
  const auto client = make_client([](ImageClientSettings& s) { s.model = "midjourney-全系列"; });
  ASSERT_EQ(client->model_family(), "midjourney");

  EXPECT_EQ(run_one(*r, 0, *client), "杯子_1.jpg");

  const std::vector<fs::path> cards{output / "杯子_1.jpg", output / "杯子_1_mj2.jpg", output / "杯子_1_mj3.jpg"};
  EXPECT_EQ(task_host->previews(), cards);
  for (const auto& card : cards) EXPECT_TRUE(is_jpeg(read_file(card))) << card;
  EXPECT_EQ(fake.post_count(), 1u);
  EXPECT_EQ(fake.received(kestrune::testing::PROVIDER_EDITS_PATH).at(0).json().value("images", ojson()),
            ojson::array({kestrune::testing::ImageHostFake::link_url(1)}));
  EXPECT_EQ(image_host.upload_count(), 1u);
  EXPECT_EQ(disk_completed(*r).size(), 1u);
}

// The client is never called with the resume lock held: the checkpoint would
// wait on its own thread.
TEST_F(TaskRun, TheClientIsNeverCalledWhileTheResumeLockIsHeld) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds";
#endif
  picture("杯子.png");
  const auto r = start();
  ASSERT_TRUE(r);
  const auto client = make_client();
  {
    auto held = r->hold_resume_lock();
    const std::exception_ptr refused = failure_of([&] { run_one(*r, 0, *client); });
    ASSERT_TRUE(refused);
    EXPECT_NE(failure_text(refused).find("持有任务记录锁"), std::string::npos) << failure_text(refused);
    EXPECT_THROW(r->resume_lock.lock(), Error) << "not recursive, and says so instead of hanging";
  }
  EXPECT_EQ(fake.post_count(), 0u);
  EXPECT_EQ(run_one(*r, 0, *client), "杯子_1.jpg");
}

// Twenty tasks of one run on twenty threads, all inside the client at once:
// every checkpoint and completion reaches the one batch file.
TEST_F(TaskRun, TwentyTasksAtOnceAllReachTheBatchFile) {
  constexpr size_t kTasks = 20;
  for (size_t i = 0; i < kTasks; ++i) picture("款式" + std::to_string(100 + i) + ".png");
  const auto r = start();
  ASSERT_TRUE(r);
  ProviderReply gathered = ProviderReply::image();
  gathered.gather = kTasks;  // every request waits until all are in flight
  fake.set_standing(kestrune::testing::PROVIDER_EDITS_PATH, gathered);
  // The first request waits for the last to be sent, which on a loaded
  // machine takes longer than the fixture's two seconds.
  const auto client = make_client([](ImageClientSettings& s) { s.timeout = 120; });
  std::vector<std::exception_ptr> failures(kTasks);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kTasks; ++i)
    threads.emplace_back([&, i] { failures[i] = failure_of([&] { run_one(*r, i, *client); }); });
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_FALSE(f) << failure_text(f);

  EXPECT_EQ(fake.post_count(), kTasks);
  EXPECT_EQ(fake.max_in_flight(kestrune::testing::PROVIDER_EDITS_PATH), kTasks);
  EXPECT_EQ(disk_completed(*r).size(), kTasks);
  for (size_t i = 0; i < kTasks; ++i) EXPECT_EQ(disk_entry(*r, i)["_submission_state"], "accepted");
  EXPECT_EQ(read_file(r->resume_data->path()), dumps(r->resume_data->data(), compact_style()));
  EXPECT_EQ(load_generated_output_registry(input).size(), kTasks);
  EXPECT_TRUE(list_journals().empty());
  EXPECT_EQ(task_host->previews().size(), kTasks);
}

}  // namespace
}  // namespace kestrune::batch
