// A text-to-image run of a chosen model family, with the run's own client and
// task body: the family's record of the active route decides where every
// prompt goes and with which key.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "batch/batch_test_support.h"
#include "core/credential_env.h"
#include "fakes/provider_fake.h"
#include "generation/client/image_client_family.h"
#include "generation/image_client_fixture.h"
#include "mainwindow/run/text_run.h"
#include "records/task_history.h"

namespace kestrune {
namespace {

using batch::testing::RecordingHost;
using testing::ProviderFake;
using testing::ProviderReply;

TEST(TextRunFamily, ARunOfAFamilySendsToTheFamilysEndpointsWithItsKey) {
  testing::PrivateUserFolders folders;
  testing::KeyGuard keys;
  testing::RoutesGuard routes;
  ProviderFake route_fake;
  ProviderFake family_fake;
  route_fake.set_standing(testing::PROVIDER_GENERATIONS_PATH, ProviderReply::image());
  family_fake.set_standing(testing::PROVIDER_GENERATIONS_PATH, ProviderReply::image());
  ojson route = testing::fake_route(route_fake);
  route["families"] = {{"gpt image2.6", testing::fake_family_profile(family_fake, "gpt-image-2.6-sunburst")}};
  routes.use(ojson{{"r1", route}}, "r1");
  const std::string family_key = "sk-family-text-51c0";
  keys.set("QVRN_IMAGE_API_KEY", "sk-route-text-a7e2").set(credential_env_name(SUNBURST_KEY), family_key);
  task_history::db();

  RecordingHost host_object;
  auto host = std::shared_ptr<RecordingHost>(&host_object, [](RecordingHost*) {});
  host->active_generation_run_id() = 1;
  auto run = std::make_shared<text_run::TextRun>();
  run->prompts = {"白色背景上的陶瓷杯", "木桌上的陶瓷杯"};
  run->run_id = 1;
  run->run_log_file = "run.txt";
  run->api_key = family_key;
  run->settings = {{"size", "1024x1024"},
                   {"quality", "high"},
                   {"timeout", 30},
                   {"concurrency", 2},
                   {"model", model_for_family("gpt image2.6")}};
  const fs::path out = folders / "输出";
  fs::create_directories(out);
  run->names_lease = std::make_shared<OutputReservations::Lease>();
  run->names = text_run::plan_output_names(out, run->prompts.size(), "jpg", *run->names_lease);

  text_run::run_worker(host, run);

  EXPECT_TRUE(host->run_log_has("文生图本轮结束：成功 2，未完成 0，未处理 0。"));
  for (const fs::path& saved : run->names.output_paths) EXPECT_TRUE(fs::is_regular_file(saved)) << saved;
  EXPECT_TRUE(route_fake.received().empty());
  const auto sent = family_fake.received(testing::PROVIDER_GENERATIONS_PATH);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + family_key);
    EXPECT_EQ(request.json().value("model", ""), "gpt-image-2.6-sunburst");
  }
}

}  // namespace
}  // namespace kestrune
