// The relay mode of the provider fake, which the batch runs under faults rely
// on to tell a second submission from a first: a picture names its task the
// same way in every fake (and so in every process), every creation is counted
// against it, and the seeded plan gives each task the same faults each time,
// each of which behaves as a relay's does.
#include <gtest/gtest.h>

#include <httplib.h>

#include <map>
#include <string>

#include "fakes/provider_fake.h"

namespace kestrune {
namespace {

using testing::ProviderFake;
using testing::RelayCreationFault;
using testing::RelayPlan;

// The number keeps pictures distinct even when the padding letter repeats: 0 and 26 both pad with
// 64 times 'a', but differ in the digits before it.
std::string picture(int n) { return "picture-bytes-" + std::to_string(n) + std::string(64, static_cast<char>('a' + n % 26)); }

// Only the image bytes vary between calls; prompt and file name are fixed. The result is false
// when no HTTP reply came back, while a 502 still gives a true result, so callers check both.
httplib::Result create(ProviderFake& fake, const std::string& bytes) {
  httplib::Client client("127.0.0.1", fake.port());
  client.set_read_timeout(10, 0);
  httplib::MultipartFormDataItems items{{"prompt", "白色背景", "", ""}, {"image", bytes, "photo.png", "image/png"}};
  return client.Post(testing::PROVIDER_EDITS_PATH, items);
}

httplib::Result get(ProviderFake& fake, const std::string& path) {
  httplib::Client client("127.0.0.1", fake.port());
  client.set_read_timeout(10, 0);
  return client.Get(path);
}

// With one poll before done, the first query of a task answers "processing" and the second
// "succeeded". The zero delays keep a loop over many tasks quick.
RelayPlan quick_plan(std::uint32_t seed) {
  RelayPlan plan;
  plan.seed = seed;
  plan.reset_share = 20;
  plan.error_without_task_share = 20;
  plan.error_with_task_share = 20;
  plan.failing_download_share = 50;
  plan.slow_creation = std::chrono::milliseconds(0);
  plan.poll_delay = std::chrono::milliseconds(0);
  plan.polls_before_done = 1;
  return plan;
}

TEST(RelayFake, APictureNamesOneTaskInEveryFakeAndEachCreationIsCounted) {
  ProviderFake first, second;
  RelayPlan plan = quick_plan(7);
  // Creation faults are switched off so that every reply carries a task_id to compare. The
  // download share may stay, as nothing is downloaded here.
  plan.reset_share = plan.error_without_task_share = plan.error_with_task_share = 0;
  first.relay_mode(plan);
  second.relay_mode(plan);
  auto a = create(first, picture(1));
  auto b = create(second, picture(1));
  auto c = create(first, picture(2));
  ASSERT_TRUE(a && b && c);
  const std::string id_a = nlohmann::json::parse(a->body).at("task_id");
  EXPECT_EQ(id_a, nlohmann::json::parse(b->body).at("task_id").get<std::string>());
  EXPECT_NE(id_a, nlohmann::json::parse(c->body).at("task_id").get<std::string>());
  EXPECT_EQ(id_a, ProviderFake::relay_task_id(picture(1)));

  // Only the first fake gets this picture again, so its count goes to 2 while the second fake's
  // stays at 1: the name is shared, the count is not.
  ASSERT_TRUE(create(first, picture(1)));
  EXPECT_EQ(first.relay_tasks().at(id_a).creations, 2);
  EXPECT_EQ(second.relay_tasks().at(id_a).creations, 1);

  // A POST anywhere else is no poll nor download: it is counted apart.
  httplib::Client client("127.0.0.1", first.port());
  client.Post("/v1/images/generations/" + id_a, "{}", "application/json");
  EXPECT_EQ(first.relay_stray_requests(), 1u);
}

TEST(RelayFake, TheSeedFixesEachTasksFaultsAndEachFaultActsAsARelays) {
  ProviderFake fake, again;
  fake.relay_mode(quick_plan(42));
  again.relay_mode(quick_plan(42));
  std::map<RelayCreationFault, int> seen;
  for (int n = 0; n < 60; ++n) {
    const std::string bytes = picture(n);
    const std::string id = ProviderFake::relay_task_id(bytes);
    auto created = create(fake, bytes);
    // The reply is ignored, since the plan may reset this connection too; only the twin's record
    // is compared.
    create(again, bytes);
    // This is a copy taken before any download, and the record is there even for a creation that
    // made no task.
    const testing::RelayTask task = fake.relay_tasks().at(id);
    const testing::RelayTask twin = again.relay_tasks().at(id);
    EXPECT_EQ(task.creation_fault, twin.creation_fault) << id;
    EXPECT_EQ(task.planned_download_failures, twin.planned_download_failures) << id;
    ++seen[task.creation_fault];

    switch (task.creation_fault) {
      case RelayCreationFault::reset_after_request:
        // The request was read whole, then the connection went.
        EXPECT_FALSE(created) << id;
        // The last request on this path is this picture's, because the loop sends one creation at
        // a time to this fake.
        EXPECT_TRUE(fake.received(testing::PROVIDER_EDITS_PATH).back().body_read);
        break;
      case RelayCreationFault::error_without_task:
        ASSERT_TRUE(created);
        EXPECT_EQ(created->status, 502);
        EXPECT_FALSE(nlohmann::json::parse(created->body).contains("task_id"));
        break;
      case RelayCreationFault::error_with_task:
        ASSERT_TRUE(created);
        EXPECT_EQ(created->status, 502);
        EXPECT_EQ(nlohmann::json::parse(created->body).at("task_id").get<std::string>(), id);
        break;
      case RelayCreationFault::none:
        ASSERT_TRUE(created);
        EXPECT_EQ(created->status, 200);
        break;
    }

    const std::string query = testing::PROVIDER_GENERATIONS_PATH + std::string("/") + id;
    auto first_poll = get(fake, query);
    ASSERT_TRUE(first_poll);
    // The record decides here, not the fault, because a client whose connection was reset can't
    // tell whether its task was made.
    if (!task.created) {
      EXPECT_EQ(first_poll->status, 404) << "a task the relay never made is unknown to it";
      continue;
    }
    EXPECT_EQ(nlohmann::json::parse(first_poll->body).at("status"), "processing");
    auto done = get(fake, query);
    ASSERT_TRUE(done);
    const nlohmann::json body = nlohmann::json::parse(done->body);
    EXPECT_EQ(body.at("status"), "succeeded");
    const std::string link = body.at("data").at(0).at("url");
    // The client already has the host, so only the part from "/files/" on is requested. A link
    // without it makes substr throw, which fails the test.
    const std::string path = link.substr(link.find("/files/"));
    // Planned failures come before the file: with 2 planned, two GETs answer 503 and the third
    // 200. With none planned the loop is skipped.
    for (int i = 0; i < task.planned_download_failures; ++i) {
      auto failed = get(fake, path);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->status, 503);
    }
    auto file = get(fake, path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, testing::tiny_png_bytes());
    // Read afresh, as the earlier copy predates the downloads. The failed attempts don't count as
    // served.
    EXPECT_EQ(fake.relay_tasks().at(id).downloads_served, 1);
  }
  // Without this, a switch branch that no picture reached would pass unnoticed. A fault never seen
  // reads as 0 from the map and fails under its own name.
  for (auto fault : {RelayCreationFault::none, RelayCreationFault::reset_after_request,
                     RelayCreationFault::error_without_task, RelayCreationFault::error_with_task})
    EXPECT_GT(seen[fault], 0) << testing::relay_creation_fault_name(fault);
  // Polls of unknown tasks and failed downloads were among the requests, and none of them may
  // count as stray.
  EXPECT_EQ(fake.relay_stray_requests(), 0u);
}

}  // namespace
}  // namespace kestrune
