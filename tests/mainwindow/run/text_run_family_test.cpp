// A text-to-image run of a chosen model family, with the run's own client and
// task body: the family's record of the active route decides where every
// prompt goes and with which key.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "batch/batch_test_support.h"
#include "core/credential_env.h"
#include "fakes/provider_fake.h"
#include "generation/client/image_client_family.h"
#include "generation/image_client_fixture.h"
#include "mainwindow/run/start_flow.h"
#include "mainwindow/run/text_run.h"
#include "records/result_recovery.h"
#include "records/task_history.h"

namespace kestrune {
namespace {

using batch::testing::RecordingHost;
using testing::ProviderFake;
using testing::ProviderReply;

// A run of two prompts with `key` and `settings`, its names planned in `out`.
std::shared_ptr<text_run::TextRun> two_prompt_run(const std::string& key, ojson settings, const fs::path& out) {
  // Builds the run by hand and so skips the questions and checks of start_text_run.
  auto run = std::make_shared<text_run::TextRun>();
  run->prompts = {"白色背景上的陶瓷杯", "木桌上的陶瓷杯"};
  // The tests give their host the same number as its active run.
  run->run_id = 1;
  run->run_log_file = "run.txt";
  run->api_key = key;
  run->settings = std::move(settings);
  // The folder is made before the names are planned in it.
  fs::create_directories(out);
  // The lease is stored in the run, so the planned names stay reserved for as long as the run
  // exists.
  run->names_lease = std::make_shared<OutputReservations::Lease>();
  // One name is planned per prompt, so the prompts must be filled in first.
  run->names = text_run::plan_output_names(out, run->prompts.size(), "jpg", *run->names_lease);
  return run;
}

TEST(TextRunFamily, ARunOfAFamilySendsToTheFamilysEndpointsWithItsKey) {
  testing::PrivateUserFolders folders;
  testing::KeyGuard keys;
  testing::RoutesGuard routes;
  // Both providers answer with a picture. A request sent to the wrong one would succeed as well,
  // so what each has received is the real evidence.
  ProviderFake route_fake;
  ProviderFake family_fake;
  route_fake.set_standing(testing::PROVIDER_GENERATIONS_PATH, ProviderReply::image());
  family_fake.set_standing(testing::PROVIDER_GENERATIONS_PATH, ProviderReply::image());
  ojson route = testing::fake_route(route_fake);
  // The family's record sits inside the route and points at the other provider, with its own model
  // name.
  route["families"] = {{"gpt image2.6", testing::fake_family_profile(family_fake, "gpt-image-2.6-sunburst")}};
  routes.use(ojson{{"r1", route}}, "r1");
  const std::string family_key = "sk-family-text-51c0";
  // The two keys differ, so the header of a request shows which one was used.
  keys.set("QVRN_IMAGE_API_KEY", "sk-route-text-a7e2").set(credential_env_name(SUNBURST_KEY), family_key);
  task_history::db();

  RecordingHost host_object;
  // The host is a local object, so the shared pointer gets a deleter that does nothing; no copy of
  // it may be used after the test ends.
  auto host = std::shared_ptr<RecordingHost>(&host_object, [](RecordingHost*) {});
  // Equal to the run's own number, so the worker is working for the active run.
  host->active_generation_run_id() = 1;
  auto run = two_prompt_run(family_key,
                            {{"size", "1024x1024"},
                             {"quality", "high"},
                             {"timeout", 30},
                             {"concurrency", 2},
                             {"model", model_for_family("gpt image2.6")}},
                            folders / "输出");
  // Called directly on the test's thread, so the results can be checked as soon as it returns.
  text_run::run_worker(host, run);

  EXPECT_TRUE(host->run_log_has("文生图本轮结束：成功 2，未完成 0，未处理 0。"));
  for (const fs::path& saved : run->names.output_paths) EXPECT_TRUE(fs::is_regular_file(saved)) << saved;
  EXPECT_TRUE(route_fake.received().empty());
  const auto sent = family_fake.received(testing::PROVIDER_GENERATIONS_PATH);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + family_key);
    // The settings carry the model chosen for the family; the request has to carry the name from
    // the family's record.
    EXPECT_EQ(request.json().value("model", ""), "gpt-image-2.6-sunburst");
  }
}

// A route whose key the seller never set: each prompt is refused before a
// byte leaves, and its line says it was not submitted, with the real reason.
TEST(TextRunFamily, ARouteKeyNotSetSendsNothingAndEveryPromptSaysItWasNotSubmitted) {
  testing::PrivateUserFolders folders;
  testing::KeyGuard keys;
  testing::RoutesGuard routes;
  ProviderFake route_fake;
  // The provider would answer, so an empty list of requests means that nothing was sent.
  route_fake.set_standing(testing::PROVIDER_GENERATIONS_PATH, ProviderReply::image());
  routes.use(ojson{{"r1", testing::fake_route(route_fake, "openai_image", "seller_own_unset")}}, "r1");
  // This sets the common key, not the one the route names. The run below carries the common key
  // too, and it must not stand in for the missing one.
  keys.set("QVRN_IMAGE_API_KEY", "sk-route-text-a7e2");
  task_history::db();

  RecordingHost host_object;
  auto host = std::shared_ptr<RecordingHost>(&host_object, [](RecordingHost*) {});
  host->active_generation_run_id() = 1;
  auto run = two_prompt_run("sk-route-text-a7e2",
                            {{"size", "1024x1024"}, {"quality", "high"}, {"timeout", 30}, {"concurrency", 1}},
                            folders / "输出");
  text_run::run_worker(host, run);

  EXPECT_TRUE(route_fake.received().empty());
  for (int prompt : {1, 2})
    EXPECT_TRUE(host->run_log_has(fmt::format(
        "文生图第 {} 条未完成；未提交。原因：所选图片模型的服务器凭证未配置，请联系管理员。（错误代码：E-NOT-SUBMITTED）",
        prompt)));
  // A line saying that the prompt was submitted once would contradict the refusal.
  for (const std::string& line : host->run_log()) EXPECT_EQ(line.find("仅提交一次"), std::string::npos) << line;
}

// A run whose requests went out and were cut off before any reply, then a
// start of the same prompts: the question comes before anything is sent, and
// "否" sends only the prompt that never went out.
TEST(TextRunFamily, PromptsCutOffAfterSendingAreNotSentAgainByTheNextStartUnlessAsked) {
  testing::PrivateUserFolders folders;
  testing::KeyGuard keys;
  testing::RoutesGuard routes;
  ProviderFake fake;
  // The provider takes the request and closes the connection without a reply, so the client cannot
  // know whether the picture was made.
  fake.set_standing(testing::PROVIDER_GENERATIONS_PATH, ProviderReply::failing(testing::ProviderFault::close_after_request));
  routes.use(ojson{{"r1", testing::fake_route(fake)}}, "r1");
  keys.set("QVRN_IMAGE_API_KEY", "sk-route-text-a7e2");
  task_history::db();
  const fs::path out = folders / "输出";
  // One record serves both the first run and the later start, so the two agree on folder, size and
  // quality.
  const ojson settings = {{"output_dir", out.string()}, {"format", "jpg"},  {"size", "1024x1024"}, {"quality", "high"},
                          {"timeout", 30},              {"concurrency", 2}, {"model", model_for_family("gpt image2")}};

  RecordingHost host_object;
  auto host = std::shared_ptr<RecordingHost>(&host_object, [](RecordingHost*) {});
  host->active_generation_run_id() = 1;
  text_run::run_worker(host, two_prompt_run("sk-route-text-a7e2", settings, out));
  ASSERT_TRUE(host->run_log_has("文生图本轮结束：成功 0，未完成 2，未处理 0。"));
  // Two prompts, two requests: a cut-off request is not repeated within the run.
  ASSERT_EQ(fake.post_count(testing::PROVIDER_GENERATIONS_PATH), 2u);

  std::atomic<bool> stop_flag{false}, pause_flag{false};
  std::atomic<long long> run_id{1};
  std::shared_ptr<platform::StopEvent> stop_event;
  bool preflight_ready = false;
  start_flow::RunState state{stop_flag, pause_flag, run_id, stop_event, preflight_ready};
  std::vector<std::string> asked;
  std::shared_ptr<const text_run::TextRun> started;
  text_run::StartSteps steps;
  // Blank lines separate the prompts. The first two are those of the run above, and the third is
  // new.
  steps.prompt_text = [] { return std::string("白色背景上的陶瓷杯\n\n木桌上的陶瓷杯\n\n草地上的陶瓷杯"); };
  steps.prompt_count = [] { return std::string("3"); };
  // No warning is expected, so one that appears fails the test with its text.
  steps.warn = [](std::string_view, std::string_view text) { ADD_FAILURE() << text; };
  steps.ask_default_no = [&](std::string_view title, std::string_view text) {
    asked.push_back(std::string(title) + "/" + std::string(text));
    // The answer "否", which leaves out the prompts that may already have been charged.
    return false;
  };
  steps.save_settings = [](const ojson&) {};
  steps.show_running = [](long long) {};
  steps.new_run_log = [] { return fs::path("run2.txt"); };
  steps.image_key = [] { return std::string("sk-route-text-a7e2"); };
  // The run is kept and not carried out, so this start itself sends nothing.
  steps.start_worker = [&](std::shared_ptr<const text_run::TextRun> r) { started = std::move(r); };
  steps.log = [](std::string_view) {};
  steps.hand_back = [](long long) {};
  text_run::start_text_run(state, steps, settings);
  // One question covers both prompts; the count of 2 is in its text.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].starts_with("可能重复扣费/这次要生成的任务中，有2项上次已经发出")) << asked[0];
  ASSERT_TRUE(started);
  // Three prompts less the two already sent leaves the new one.
  EXPECT_EQ(started->prompts, std::vector<std::string>{"草地上的陶瓷杯"});
  // Still the two requests of the first run.
  EXPECT_EQ(fake.post_count(testing::PROVIDER_GENERATIONS_PATH), 2u);
}

}  // namespace
}  // namespace kestrune
