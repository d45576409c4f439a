// The end of a batch run: the failure handler and the closing steps (the wait
// for every task thread, the codes of results nobody settled, the background
// counter, the leases, the collection of unfinished photos with what it must
// leave in place, the controls).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "engine_test_support.h"
#include "records/generation_outcome.h"
#include "records/run_outcome.h"
#include "records/source_leases.h"

namespace kestrune::batch::testing {
namespace {

using namespace std::chrono_literals;

// A host whose progress bar fails once, on the first move of a settled task:
// a failure of the round itself.
class FailingProgressHost : public TaskHost {
 public:
  void progress(std::optional<long long> maximum, std::optional<long long> value) override {
    if (!maximum && value && !failed_.exchange(true)) throw Error("进度条更新失败");
    TaskHost::progress(maximum, value);
  }

 private:
  std::atomic<bool> failed_{false};
};

class RunEndTest : public EngineFixture {};

TEST_F(RunEndTest, ARoundFailureStillWaitsForEveryThreadAndClosesTheRun) {
  auto failing = std::make_shared<FailingProgressHost>();
  task_host = failing;
  host = failing;
  photos(3);
  settings["concurrency"] = 2;
  FastClock clock;
  RunEngine engine;
  engine.timing = clock.timing();
  std::atomic<bool> second_done{false};
  engine.task_body = [&](BatchRun& r, std::size_t task) -> std::string {
    // Both wait until both are in background waiting; the first then ends
    // and its settlement fails; the second ends only after the failure
    // handler ran, with a result nobody settles.
    while (count_starting("转后台等待：") < 2) std::this_thread::sleep_for(1ms);
    if (task == 0) return base_of(r, task) + ".jpg";
    while (count_starting("批量任务异常：") < 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the closing steps are waiting by now
    second_done = true;
    throw Error("网关返回 502", {.code = "HTTP-502"});
  };
  auto r = run_batch(engine);
  ASSERT_TRUE(r);

  EXPECT_TRUE(second_done);
  EXPECT_TRUE(host->run_log_has("批量任务异常：进度条更新失败"));
  ASSERT_EQ(host->boxes().size(), 1u);
  EXPECT_EQ(host->boxes()[0].title, "生成任务异常");
  EXPECT_NE(progress_text().find("异常中断，下次可继续"), std::string::npos);
  // The result nobody settled still gave its task its code.
  EXPECT_EQ(r->all_tasks[1].value("_failure_code", ""), "HTTP-502");
  EXPECT_FALSE(r->all_tasks[1].contains("_attempted_once"));
  // Two moved to background, one taken, the other taken off at the end.
  EXPECT_EQ(host->background_deltas(), (std::vector<int>{1, 1, -1, -1}));
  EXPECT_EQ(host->background(), 0);
  // Nothing is leased any more; every photo was collected.
  for (const std::string name : {"p1.png", "p2.png", "p3.png"}) {
    EXPECT_EQ(source_lease_count(source_key(input / name)), 0) << name;
    EXPECT_FALSE(fs::exists(input / name)) << name;
  }
  EXPECT_TRUE(run_log_holds("本批未完成 3 项，原图已归集 3 张："));
  // The batch file carries the moves and the moved refs.
  const ojson file = read_json(r->resume_data->path());
  EXPECT_EQ(file["source_moves"].size(), 3u);
  EXPECT_EQ(file["task_snapshot"][1]["_failure_code"], "HTTP-502");
  EXPECT_EQ(file["task_snapshot"][2]["refs"][0], file["source_moves"][source_key(input / "p3.png")]);
  EXPECT_EQ(host->resets(), (std::vector<std::optional<long long>>{run_id}));
  EXPECT_FALSE(host->pause_flag().load());
  EXPECT_EQ(r->output_names.size(), 0u);  // the run's names are free again
}

TEST_F(RunEndTest, ANewerRunKeepsItsControls) {
  photos(1);
  RunEngine engine;
  engine.task_body = [&](BatchRun& r, std::size_t) -> std::string {
    // A new run was started while this one stops.
    host->active_generation_run_id() = run_id + 1;
    host->pause_flag() = true;
    r.stop_event->set();
    return "p1.jpg";
  };
  auto r = run_batch(engine);
  ASSERT_TRUE(r) << failure;
  EXPECT_TRUE(host->resets().empty());
  EXPECT_TRUE(host->pause_flag().load());
}

TEST_F(RunEndTest, AnEarlyEndOnlyHandsTheControlsBack) {
  // Nothing to resume.
  auto r = run_batch({}, /*resume=*/true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->source_claim);
  EXPECT_FALSE(r->client);
  EXPECT_EQ(host->resets().size(), 1u);
}

TEST_F(RunEndTest, ASetUpFailureLeasesNothingAndSendsNothing) {
  photos(1);
  settings["model"] = "gpt-image-2";
  settings["format"] = "gif";  // refused by the client
  settings["gif_frame_count"] = 4;
  auto r = run_batch();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->source_claim);
  EXPECT_TRUE(host->run_log_has("批量任务异常：GIF生成请选择gpt image2.6模型。"));
  EXPECT_EQ(fake.post_count(), 0u);
  EXPECT_TRUE(fs::exists(input / "p1.png"));
  EXPECT_EQ(source_lease_count(source_key(input / "p1.png")), 0);
  EXPECT_EQ(host->resets().size(), 1u);
}

// ---- The collection and what it leaves in place ----------------------------

struct KeptCase {
  const char* name;
  bool reference_mode;
  const char* fixed_reference;  // a photo, or nullptr
  const char* style_reference;  // of the second task, or nullptr
  const char* flag;             // a setting that protects every ref, or nullptr
  std::vector<std::string> stay;  // photos left in place
};

TEST_F(RunEndTest, TheCollectionLeavesProtectedPhotosInPlace) {
  const std::vector<KeptCase> cases = {
      {"plain", false, nullptr, nullptr, nullptr, {}},
      {"reference mode", true, nullptr, nullptr, nullptr, {"a1.png", "b1.png"}},
      {"fixed reference", false, "a2.png", nullptr, nullptr, {"a2.png"}},
      {"style reference", false, nullptr, "b2.png", nullptr, {"b2.png"}},
      {"transfer", false, nullptr, nullptr, "transfer_pipeline", {"a1.png", "a2.png", "b1.png", "b2.png"}},
      {"custom names", false, nullptr, nullptr, "custom_name_batch", {"a1.png", "a2.png", "b1.png", "b2.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(input);
    fs::remove_all(output);
    fs::create_directories(output);
    photos(1);
    const Outcome o = run(false);
    ASSERT_TRUE(o.reached_tasks) << failure;
    BatchRun& r = *o.run;
    for (const char* n : {"a1.png", "a2.png", "b1.png", "b2.png"}) photo(n);
    GenerationTask a = r.all_tasks[0], b = r.all_tasks[0];
    a["resume_key"] = "a";
    b["resume_key"] = "b";
    a["refs"] = ojson::array({(input / "a1.png").string(), (input / "a2.png").string()});
    b["refs"] = ojson::array({(input / "b1.png").string(), (input / "b2.png").string()});
    if (c.style_reference) b["style_reference"] = (input / c.style_reference).string();
    r.all_tasks = {a, b};
    r.reference_mode = c.reference_mode;
    if (c.fixed_reference) r.fixed_reference = input / c.fixed_reference;
    if (c.flag) r.settings[c.flag] = true;
    r.source_claim = claim_sources(r.all_tasks);
    close_run(r);

    for (const char* n : {"a1.png", "a2.png", "b1.png", "b2.png"}) {
      const bool stays = std::find(c.stay.begin(), c.stay.end(), n) != c.stay.end();
      EXPECT_EQ(fs::exists(input / n), stays) << n;
    }
    const std::size_t moved = 4 - c.stay.size();
    EXPECT_TRUE(run_log_holds(fmt::format("本批未完成 2 项，原图已归集 {} 张：", moved)));
    const ojson file = read_json(r.resume_data->path());
    EXPECT_EQ(file["source_moves"].size(), moved);
    // The snapshot follows the moves.
    for (const auto& entry : file["task_snapshot"])
      for (const auto& ref : entry["refs"]) EXPECT_TRUE(fs::exists(ref.get<std::string>())) << ref;
  }
}

TEST_F(RunEndTest, EveryTaskCompleteMakesNoCollection) {
  photos(1);
  const Outcome o = run(false);
  ASSERT_TRUE(o.reached_tasks);
  BatchRun& r = *o.run;
  r.valid_completed_keys.insert(r.all_tasks[0]["resume_key"].get<std::string>());
  r.source_claim = claim_sources(r.all_tasks);
  const std::string before = read_file(r.resume_data->path());
  close_run(r);
  EXPECT_TRUE(fs::exists(input / "p1.png"));
  EXPECT_EQ(read_file(r.resume_data->path()), before);
  EXPECT_FALSE(run_log_holds("原图已归集"));
  for (const auto& e : fs::directory_iterator(output))
    EXPECT_NE(e.path().filename().string().rfind("未完成图片_", 0), 0u) << e.path();
}


// The end of a round against the loopback provider: the window learns the
// counts, the code most failures share and the folder of the unfinished
// photos, and the bar ends on what was made.
TEST_F(RunEndTest, TheEndGivesTheCountsTheMainCodeAndTheFolder) {
  using kestrune::testing::PROVIDER_EDITS_PATH;
  using kestrune::testing::ProviderReply;
  const struct {
    const char* name;
    std::vector<ProviderReply> replies;
    std::size_t done;
    std::string code;
  } cases[] = {
      {"every request refused", {ProviderReply::error(500, "upstream failed"), ProviderReply::error(500, "again")}, 0,
       "HTTP-500"},
      {"one made, one refused", {ProviderReply::image(), ProviderReply::error(401, "bad key")}, 1, "HTTP-401"},
      {"both made", {ProviderReply::image(), ProviderReply::image()}, 2, ""},
  };
  settings["concurrency"] = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output);
    fs::create_directories(output);
    photos(2);
    fake.script(PROVIDER_EDITS_PATH, c.replies);
    const std::size_t endings_before = host->endings().size();
    auto r = run_batch();
    ASSERT_TRUE(r) << failure;
    const auto endings = host->endings();
    ASSERT_EQ(endings.size(), endings_before + 1);
    const RunOutcome& outcome = endings.back().second;
    EXPECT_EQ(endings.back().first, std::optional<long long>(run_id));
    EXPECT_EQ(outcome.done, c.done);
    EXPECT_EQ(outcome.unfinished, 2 - c.done);
    EXPECT_EQ(outcome.main_code, c.code);
    EXPECT_EQ(outcome.main_code_count, 2 - c.done);
    EXPECT_FALSE(outcome.stopped);
    EXPECT_EQ(host->progress_calls().back(),
              std::make_pair(std::optional<long long>(2), std::optional<long long>(static_cast<long long>(c.done))));
    if (c.done == 2) {
      EXPECT_FALSE(outcome.unfinished_folder);
      EXPECT_FALSE(host->window_log_has(run_end_status(outcome)));
      continue;
    }
    ASSERT_TRUE(outcome.unfinished_folder);
    EXPECT_EQ(outcome.unfinished_folder->parent_path(), output);
    EXPECT_TRUE(outcome.unfinished_folder->filename().string().starts_with("未完成图片_"));
    std::size_t photos_there = 0;
    for (const auto& e : fs::directory_iterator(*outcome.unfinished_folder))
      photos_there += e.path().extension() == ".png";
    EXPECT_EQ(photos_there, 2 - c.done);
    EXPECT_TRUE(host->window_log_has(run_end_status(outcome)));
  }
}

}  // namespace
}  // namespace kestrune::batch::testing
