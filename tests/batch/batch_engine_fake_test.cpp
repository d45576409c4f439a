// Whole batch runs against the loopback provider: the product's own task
// body, client and records. A run stopped in mid-round and then resumed sends
// every task at most once across both runs; a result that was generated but
// not fetched is fetched by GET alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/credential_env.h"
#include "engine_test_support.h"
#include "generation/client/image_client_family.h"
#include "records/client_messages.h"

namespace kestrune::batch::testing {
namespace {

using kestrune::testing::ProviderReply;

class BatchEngineFake : public EngineFixture {};

TEST_F(BatchEngineFake, AStoppedRunResumedSendsEveryTaskOnce) {
  photos(5);
  settings["concurrency"] = 2;
  // The first request's result lies at an address that is not ready in the
  // first run; every other request gets its image at once.
  const std::string slow = "/files/slow.png";
  fake.script(kestrune::testing::PROVIDER_EDITS_PATH, {ProviderReply::image_url(fake.url(slow))});
  fake.set_standing(slow, ProviderReply::error(503, "result not ready"));
  RunEngine engine;
  engine.prepare_client = [&](MultiProviderImageClient& client) { client.set_timing(clock.timing()); };
  // Stop as the first result is settled.
  std::atomic<bool> stopped{false};
  task_host->on_run_log = [&](std::string_view line) {
    if (line.rfind("完成：", 0) == 0 && !stopped.exchange(true)) stop->set();
  };
  auto first = run_batch(engine);
  ASSERT_TRUE(first) << failure;
  task_host->on_run_log = nullptr;
  EXPECT_TRUE(host->run_log_has("批量任务已停止。"));
  const std::size_t first_posts = fake.post_count();
  EXPECT_LT(first_posts, 5u);  // the stop kept the rest from being sent
  EXPECT_GE(first_posts, 2u);
  const std::size_t first_done = first->valid_completed_keys.size();
  EXPECT_LT(first_done, 5u);
  // The names the first run fixed.
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& task : first->all_tasks) names.emplace_back(task["out_path"], task["png_out_path"]);
  first.reset();

  fake.set_standing(slow, ProviderReply::image_file());
  const std::size_t bar_before = host->progress_calls().size();
  auto second = run_batch(engine, /*resume=*/true, 10);
  ASSERT_TRUE(second) << failure;
  // The bar starts at the whole batch, with what the first run completed.
  EXPECT_EQ(host->progress_calls().at(bar_before),
            std::make_pair(std::optional<long long>(5), std::optional<long long>(first_done)));
  EXPECT_TRUE(host->run_log_has("批量任务结束。"));
  EXPECT_EQ(second->valid_completed_keys.size(), 5u);
  EXPECT_NE(progress_text().find("已全部完成"), std::string::npos);
  // Across both runs: one POST per task; the unfetched result came by GET.
  EXPECT_EQ(fake.post_count(), 5u);
  EXPECT_GE(fake.get_count(slow), 1u);
  for (const auto& r : fake.received()) {
    if (r.path == slow) {
      EXPECT_EQ(r.method, "GET");
    }
  }
  // Every task kept the names the first run fixed, and its image is there.
  for (std::size_t i = 0; i < second->all_tasks.size(); ++i) {
    const GenerationTask& task = second->all_tasks[i];
    EXPECT_EQ(task["out_path"], names[i].first) << i;
    EXPECT_EQ(task["png_out_path"], names[i].second) << i;
  }
  const ojson completed = read_json(second->resume_data->path())["completed"];
  for (const auto& [key, record] : completed.items())
    EXPECT_TRUE(fs::is_regular_file(record["output_path"].get<std::string>())) << key;
  EXPECT_EQ(host->resets().size(), 2u);  // the controls came back after each run
}

// A stop that comes after the last result was saved leaves nothing to
// continue: the progress file says so, not "下次可继续" beside "未完成：0".
TEST_F(BatchEngineFake, AStopAfterTheLastResultLeavesAProgressFileOfAFinishedBatch) {
  photos(2);
  settings["concurrency"] = 1;
  RunEngine engine;
  engine.prepare_client = [&](MultiProviderImageClient& client) { client.set_timing(clock.timing()); };
  std::atomic<int> saved{0};
  task_host->on_run_log = [&](std::string_view line) {
    if (line.rfind("完成：", 0) == 0 && ++saved == 2) stop->set();
  };
  auto r = run_batch(engine);
  ASSERT_TRUE(r) << failure;
  task_host->on_run_log = nullptr;
  EXPECT_TRUE(host->run_log_has("批量任务已停止。"));
  EXPECT_EQ(r->valid_completed_keys.size(), 2u);
  const std::string progress = progress_text();
  EXPECT_NE(progress.find("\n状态：已全部完成\n"), std::string::npos) << progress;
  EXPECT_NE(progress.find("\n未完成：0\n"), std::string::npos) << progress;
  EXPECT_EQ(progress.find("下次可继续"), std::string::npos) << progress;
}

TEST_F(BatchEngineFake, AStartedRunEndsOnItsOwnThread) {
  photos(2);
  RunRequest request;
  request.settings = settings;
  request.run_id = ++run_id;
  host->active_generation_run_id() = run_id;
  const BatchRunHandle handle = start_batch_run(host, request, test_hooks(seams));
  for (int i = 0; i < 6000 && handle.alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(handle.alive());
  EXPECT_TRUE(host->run_log_has("批量任务结束。"));
  EXPECT_EQ(fake.post_count(), 2u);
  EXPECT_EQ(host->resets(), (std::vector<std::optional<long long>>{run_id}));
}

// Files that are no pictures never reach the provider: their tasks send
// nothing and are listed unfinished with the reason naming the file, while the
// other tasks go on; a picture that decodes but cannot be copied is still sent
// as the seller's own file.
TEST_F(BatchEngineFake, TasksWhoseReferencesAreNoPicturesSendNothingAndAreListedUnfinished) {
  photos(2);
  const std::vector<kestrune::testing::NotAPicture> bad = kestrune::testing::not_pictures();
  for (const auto& file : bad) photo(file.file_name, file.bytes);
  const std::string wide = kestrune::testing::picture_too_wide_for_jpeg();
  photo("wide.png", wide);
  settings["concurrency"] = 3;

  auto run = run_batch();
  ASSERT_TRUE(run) << failure;
  EXPECT_TRUE(host->run_log_has("批量任务结束。"));
  EXPECT_EQ(run->valid_completed_keys.size(), 3u);
  const auto sent = fake.received(kestrune::testing::PROVIDER_EDITS_PATH);
  ASSERT_EQ(sent.size(), 3u) << "one request for each picture, none for the others";
  std::size_t unchanged = 0;
  for (const auto& request : sent)
    for (const auto& field : request.fields) unchanged += field.is_file() && field.data == wide ? 1 : 0;
  EXPECT_EQ(unchanged, 1u);

  std::map<std::string, std::string> codes;  // stem -> code of the unfinished list
  for (const auto& entry : fs::recursive_directory_iterator(output))
    if (entry.path().filename() == "未完成清单.csv") {
      const std::string list = read_file(entry.path());
      for (const auto& file : bad) {
        const std::string stem = fs::path(file.file_name).stem().string();
        if (list.find(stem + ",1,E-REF-NOT-IMAGE,") != std::string::npos) codes[stem] = "E-REF-NOT-IMAGE";
      }
    }
  const std::vector<std::string> own = task_host->own_lines();
  for (const auto& file : bad) {
    SCOPED_TRACE(file.name);
    const std::string stem = fs::path(file.file_name).stem().string();
    // One of the run's own lines: the public wording keeps its reason and the file.
    const std::string line =
        fmt::format("未完成：{} 第 1 张；未提交。参考图无法读取为图片：{}（错误代码：E-REF-NOT-IMAGE）", stem, file.file_name);
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const std::string& l) { return public_status_text(l) == line; }))
        << line;
    EXPECT_EQ(count_starting("完成：" + stem), 0u);
    EXPECT_EQ(codes[stem], "E-REF-NOT-IMAGE");
  }
}

// The chosen family reaches its own service: the run's client takes the
// family's record of the active route, so the family profile's provider gets
// every task with the family's key and the active route's provider nothing.
TEST_F(BatchEngineFake, ARunOfAFamilySendsToTheFamilysEndpointsWithItsKey) {
  kestrune::testing::ProviderFake family_fake;
  family_fake.set_standing(kestrune::testing::PROVIDER_EDITS_PATH, ProviderReply::image());
  ojson route = kestrune::testing::fake_route(fake);
  route["families"] = {{"gpt image2.6", kestrune::testing::fake_family_profile(family_fake, "gpt-image-2.6-sunburst")}};
  use_route(route);
  const std::string family_key = "sk-family-9b2d";
  keys.set(credential_env_name(SUNBURST_KEY), family_key);
  settings["model"] = model_for_family("gpt image2.6");
  photos(2);

  auto run = run_batch();
  ASSERT_TRUE(run) << failure;
  EXPECT_TRUE(host->run_log_has("批量任务结束。"));
  EXPECT_EQ(run->valid_completed_keys.size(), 2u);
  EXPECT_TRUE(fake.received().empty());
  const auto sent = family_fake.received(kestrune::testing::PROVIDER_EDITS_PATH);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + family_key);
    std::string model;
    for (const auto& field : request.fields)
      if (field.name == "model") model = field.data;
    EXPECT_EQ(model, "gpt-image-2.6-sunburst");
  }
}

// A route whose key the seller never set: every photo is refused before a
// byte leaves, and its line says it was not submitted, with the real reason.
TEST_F(BatchEngineFake, ARouteKeyNotSetSendsNothingAndEveryPhotoSaysItWasNotSubmitted) {
  use_route(kestrune::testing::fake_route(fake, "openai_image", "seller_own_unset"));
  photos(2);

  auto run = run_batch();
  ASSERT_TRUE(run) << failure;
  EXPECT_TRUE(fake.received().empty());
  const std::vector<std::string> own = task_host->own_lines();
  std::size_t refused = 0;
  for (const std::string& line : own) {
    EXPECT_EQ(line.find("仅提交一次"), std::string::npos) << line;
    refused += public_status_text(line).ends_with(
        "；未提交。原因：所选图片模型的服务器凭证未配置，请联系管理员。（错误代码：E-NOT-SUBMITTED）");
  }
  EXPECT_EQ(refused, 2u);
  for (const std::string& line : task_host->run_log()) EXPECT_EQ(line.find("E-GENERATION"), std::string::npos) << line;
}

}  // namespace
}  // namespace kestrune::batch::testing

namespace kestrune::batch::testing {
namespace {

// Photos whose names hold words of failure, provider names, dots and
// full-width characters, all made: every task is told done under its own
// name in the window and the run log, its progress lines keep the name, and
// the task history stores the name, never a worded code.
TEST_F(BatchEngineFake, NamesOfSavedPicturesStayAsTheyAreInEveryLineAndRecord) {
  const std::vector<std::string> bases = {"失败500_01", "错误_01", "OpenAI_01", "photo.final", "Ｇｅｍｉｎｉ（全角）_01"};
  for (const std::string& base : bases) picture(base + ".png");
  auto r = run_batch();
  ASSERT_TRUE(r) << failure;
  ASSERT_EQ(r->all_tasks.size(), bases.size());
  const std::vector<std::string> window = host->window_shown();
  const std::vector<std::string> run_log = host->run_log_shown();
  auto holds = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  auto starts = [](const std::vector<std::string>& lines, const std::string& head) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  };
  for (const GenerationTask& task : r->all_tasks) {
    const std::string base = task["base_name"].get<std::string>();
    const std::string saved = fs::u8path(task["out_path"].get<std::string>()).filename().string();
    SCOPED_TRACE(base);
    EXPECT_TRUE(fs::is_regular_file(fs::u8path(task["out_path"].get<std::string>())));
    EXPECT_TRUE(holds(window, "完成：" + saved));
    EXPECT_TRUE(holds(run_log, "完成：" + saved));
    EXPECT_TRUE(starts(window, "发送任务：" + base + " 第 1/1 张"));
    EXPECT_TRUE(starts(run_log, base + " 第 1 张：软件任务编号："));
  }
  for (const std::string& line : window) EXPECT_EQ(line.find("错误代码"), std::string::npos) << line;
  for (const std::string& line : run_log) EXPECT_EQ(line.find("图片服务"), std::string::npos) << line;

  ASSERT_TRUE(task_history::flush(std::chrono::seconds(10)));
  std::vector<std::string> stored;
  auto db = task_history::db();
  auto select = db->prepare("SELECT payload FROM tasks");
  while (select.step()) {
    const ojson payload = ojson::parse(select.text(0));
    if (payload.contains("file_name")) stored.push_back(payload["file_name"].get<std::string>());
  }
  for (const std::string& base : bases) EXPECT_TRUE(holds(stored, base + " 第 1 张")) << base;
}

}  // namespace
}  // namespace kestrune::batch::testing
