// The route call: the one route's values per size level, its key from the key
// store, the consecutive-failure limit that stops a client's 1K work, the
// classes a failure is turned into, and the resumed task that uses its first
// submission's credential and addresses, only where they belong.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/credential_env.h"
#include "core/json_text.h"
#include "fakes/provider_fake.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "records/generation_outcome.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ProviderFake;
using testing::ProviderReply;

// Runs single tasks through a client wired to a fake provider and checks what each outcome does to
// its failure count, submission state and error class. A RouteSetup installs a key, publishes the
// routes and builds the client; a test then scripts replies and calls run(), which hands back a
// failure as an exception pointer or null on success. The failure count and any recovery record
// live in the client and carry over from one run() to the next, so the order of calls inside a
// test matters. The fake's request counters prove what was or wasn't sent.
constexpr const char* kGenerations = testing::PROVIDER_GENERATIONS_PATH;

// Declaration order matters here: members are destroyed in reverse, so the client goes first,
// while the clock, log, fake and guards it was wired to still exist. A new member the client
// depends on belongs above it.
struct RouteSetup {
  testing::PrivateUserFolders folders;
  testing::KeyGuard keys;
  testing::RoutesGuard routes;
  ProviderFake fake;
  testing::LogLines log;
  testing::ManualClock clock;
  std::unique_ptr<MultiProviderImageClient> client;

  // A null route stands for the fake's own standard route. Extra routes sit beside "r1"; an "r1"
  // among them would be overwritten, since the main route is stored last.
  explicit RouteSetup(long long threshold = 10, ojson route = nullptr, ojson extra_routes = ojson::object()) {
    keys.set("QVRN_IMAGE_API_KEY", "sk-route");
    ojson all = extra_routes;
    all["r1"] = route.is_null() ? testing::fake_route(fake) : route;
    routes.use(all, "r1", threshold);
    ImageClientSettings s = testing::relay_settings();
    s.log_callback = log.callback();
    client = std::make_unique<MultiProviderImageClient>(s);
    // The client gets its timing from the manual clock, so tests that reach a deadline depend on
    // this call coming before the first run().
    client->set_timing(clock.timing(std::chrono::seconds(10)));
  }

  // One task of the given size through the route call (text-to-image without
  // references).
  std::exception_ptr run(const std::string& size = "1024x1024", const std::vector<fs::path>& references = {}) {
    // The size stays set on the client between tasks, so it is given anew for every run, including
    // the default one.
    client->set_size(size);
    // Starts a new submission so that the previous task's state can't leak into this one. It
    // leaves the failure count alone, and a recovery record placed in the request context before
    // run() is still used by the call.
    client->reset_submission();
    try {
      client->call_openai_with_failover(references, "白色背景上的陶瓷杯");
      return nullptr;
    } catch (...) {
      // The pointer keeps the exception alive after the catch block, so the caller can test its
      // class, text and code later.
      return std::current_exception();
    }
  }
};

// Tells whether the stored exception is a T or derives from it, by throwing it again and seeing
// which handler takes it. The pointer must not be null, because rethrowing a null one is
// undefined; check for success first.
template <class T>
bool is_a(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const T&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST(RouteCall, TheFirstCounted1KFailureAtThresholdOneStopsLater1KWork) {
  // With a threshold of one, the very first counted failure is also the one that trips the limit.
  RouteSetup t(1);
  t.fake.script(kGenerations, {ProviderReply::status_only(500)});
  const std::exception_ptr tripped = t.run();
  ASSERT_TRUE(is_a<PrimaryRouteFailureLimitReached>(tripped)) << failure_text(tripped);
  // The call that trips the limit did reach the provider, so its text carries both the limit
  // notice and the route's own failure. The later refusal below has a different text, without a
  // cause.
  EXPECT_EQ(failure_text(tripped), "1K服务连续失败 1 次，已停止本批。服务请求失败 [错误代码：HTTP-500]");
  EXPECT_EQ(error_code(tripped), "HTTP-500") << "the route's failure stays reachable as the cause";
  EXPECT_TRUE(t.client->primary_failure_limit_reached());
  EXPECT_EQ(t.fake.post_count(), 1u);

  // No reply is scripted, because this call must be turned away before sending: the POST count
  // stays at 1 and the fresh submission stays "not_sent".
  const std::exception_ptr refused = t.run();
  ASSERT_TRUE(is_a<PrimaryRouteFailureLimitReached>(refused));
  EXPECT_EQ(failure_text(refused), "1K主线路已连续失败 1 次，已停止本批测试。");
  EXPECT_EQ(t.fake.post_count(), 1u) << "a refused 1K task reaches no provider";
  EXPECT_EQ(t.client->submission_state(), "not_sent");

  // A null exception pointer converts to false, so this expects success. The limit blocks only 1K
  // calls, and the POST count moves from 1 to 2.
  EXPECT_FALSE(t.run("2048x2048")) << "2K work goes on";
  EXPECT_EQ(t.fake.post_count(), 2u);
}

// Failures at every level add to one shared count, but only a failing 1K call can trip the limit.
// Each case plays a list of calls and looks at the last failure and the final count.
TEST(RouteCall, CountsAcrossLevelsAndResetsOnAnySuccess) {
  struct Case {
    std::string name;
    std::vector<std::string> sizes;  // "!" before a size: that call succeeds
    bool trips;
    long long count_after;
  };
  // With the limit at 10, nine 2K failures give 9 and the failed 1K call makes 10 and trips. In
  // the second case nine 1K failures give 9, the 4K success sets 0, and the last failure leaves 1.
  // Ten 2K failures reach 10 without tripping.
  const std::vector<Case> cases = {
      {"nine 2K failures then a failed 1K call", {"2048x2048", "2048x2048", "2048x2048", "2048x2048", "2048x2048",
                                                   "2048x2048", "2048x2048", "2048x2048", "2048x2048", "1024x1024"},
       true, 10},
      {"a 4K success between", {"1024x1024", "1024x1024", "1024x1024", "1024x1024", "1024x1024", "1024x1024",
                                "1024x1024", "1024x1024", "1024x1024", "!3840x2160", "1024x1024"},
       false, 1},
      {"ten failures at 2K never trip", {"2048x2048", "2048x2048", "2048x2048", "2048x2048", "2048x2048",
                                         "2048x2048", "2048x2048", "2048x2048", "2048x2048", "2048x2048"},
       false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new setup for each case starts the count at zero again; a shared client would carry the
    // previous case's failures along.
    RouteSetup t(10);
    t.fake.set_standing(kGenerations, ProviderReply::status_only(500));
    std::exception_ptr last;
    for (const std::string& size : c.sizes) {
      const bool succeed = size.front() == '!';
      // A scripted reply is used once and takes precedence over the standing 500, so just this
      // call succeeds and the next one fails again.
      if (succeed) t.fake.script(kGenerations, {ProviderReply::image()});
      // Drops the "!" marker so that only the real size reaches the client.
      last = t.run(succeed ? size.substr(1) : size);
      EXPECT_EQ(static_cast<bool>(last), !succeed) << failure_text(last);
    }
    EXPECT_EQ(is_a<PrimaryRouteFailureLimitReached>(last), c.trips) << failure_text(last);
    EXPECT_EQ(t.client->primary_failure_limit_reached(), c.trips);
    EXPECT_EQ(t.client->consecutive_failures(), c.count_after);
  }
}

TEST(RouteCall, APendingResultNeitherCountsNorResets) {
  RouteSetup t(10);
  t.fake.set_standing(kGenerations, ProviderReply::status_only(500));
  // Nine failures leave the count at 9, one short of the limit. From here a wrongly counted
  // pending result would trip at once, and a wrongly reset one would keep the next failure from
  // tripping.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(t.run());
  // The provider made the image but its address keeps answering 404 until the
  // download deadline.
  t.fake.script(kGenerations, {ProviderReply::image_url(t.fake.url("/files/gone.png"))});
  const std::exception_ptr pending = t.run();
  ASSERT_TRUE(is_a<CompletedResultPending>(pending)) << failure_text(pending);
  EXPECT_EQ(t.client->consecutive_failures(), 9);
  // The standing 500 answers again, taking the count from 9 to 10. That the limit trips here
  // proves the pending result left the count as it was.
  const std::exception_ptr tripped = t.run();
  EXPECT_TRUE(is_a<PrimaryRouteFailureLimitReached>(tripped)) << failure_text(tripped);
}

TEST(RouteCall, ContentAndQuotaFailuresAreClassifiedAndNotCounted) {
  // The threshold of one makes the check strict: if either failure were counted, the limit would
  // be reached immediately. Both cases share this client, so the count must still be zero after
  // the second.
  RouteSetup t(1);
  struct Case {
    std::string name;
    ProviderReply reply;
    bool content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"safety system", ProviderReply::error(400, "Your request was rejected by the safety system"), true,
       "E-CONTENT"},
      {"quota", ProviderReply::error(429, "insufficient_quota: please top up"), false, "E-SERVICE-QUOTA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.fake.script(kGenerations, {c.reply});
    const std::exception_ptr failure = t.run();
    // Only the safety refusal belongs to the content class; the quota failure must stay outside it
    // even though neither is counted.
    EXPECT_EQ(is_a<ContentSafetyRejected>(failure), c.content);
    EXPECT_EQ(failure_text(failure), c.message);
    EXPECT_EQ(t.client->consecutive_failures(), 0);
    EXPECT_FALSE(t.client->primary_failure_limit_reached());
  }
}

TEST(RouteCall, AContentRefusalToldOnlyByItsTextIsClassifiedToo) {
  RouteSetup t(1);
  // A gateway page names the block; the reply's body holds no error code.
  t.fake.script(kGenerations, {ProviderReply{502, "upstream: output_moderation image blocked", "text/plain"}});
  // The class comes from the words in the body, not from the 502 status. Unlike the coded refusal
  // in the previous test, the message keeps the HTTP status and the provider's text instead of
  // becoming E-CONTENT.
  const std::exception_ptr failure = t.run();
  EXPECT_TRUE(is_a<ContentSafetyRejected>(failure));
  EXPECT_EQ(failure_text(failure), "原生文生图失败 HTTP 502: upstream: output_moderation image blocked");
  EXPECT_EQ(t.client->consecutive_failures(), 0);
  EXPECT_EQ(t.fake.post_count(), 1u);
}

TEST(RouteCall, AMissingRouteKeyIsRefusedBeforeAnythingIsSent) {
  RouteSetup t(1);
  // Removes the key the setup installed, after the client was built. The refusal therefore depends
  // on the key being looked up when the task runs, not when the client is made.
  t.keys.set("QVRN_IMAGE_API_KEY", std::nullopt);
  const std::exception_ptr failure = t.run();
  EXPECT_EQ(failure_text(failure), "所选图片模型的服务器凭证未配置，请联系管理员。");
  // Told as never sent, not as a failed submission.
  EXPECT_EQ(error_code(failure), "E-NOT-SUBMITTED");
  EXPECT_EQ(not_submitted_reason(failure), "所选图片模型的服务器凭证未配置，请联系管理员。");
  EXPECT_EQ(t.fake.post_count(), 0u);
  // A missing key says nothing about the route's health, so it must not use up the limit, which is
  // a single failure here.
  EXPECT_EQ(t.client->consecutive_failures(), 0);
}

TEST(RouteCall, LevelOverridesPickTheRequestsRouteValues) {
  ProviderFake main;  // the route
  ProviderFake big;   // the 4K override's base address
  testing::TempDir files;
  const fs::path reference = files / "ref.png";
  testing::write_file(reference, testing::tiny_png_bytes());
  const std::string route_generations = "/route/images/generations";
  // Builds a route on one fake whose 4K override leads to another. The override's address is
  // padded with blanks, as is the 2K model, to show that both are trimmed; the 2K generation
  // address is empty to show the fallback.
  auto make_route = [&](const ProviderFake& fake) {
    return ojson{{"protocol", "openai_image"},
                 {"credential_key", "image"},
                 {"edit_url", fake.edit_url()},
                 {"generation_url", fake.url(route_generations)},
                 {"models", {{"1K", "gpt-image-2"}, {"2K", "gpt-image-2-2k"}, {"4K", "gpt-image-2-4k"}}},
                 {"level_overrides",
                  {{"4K", {{"edit_url", "  " + big.edit_url() + "  "}, {"protocol", "ruruzode_async"}}},
                   {"2K",
                    {{"protocol", "ruruzode_tier_async"},
                     {"generation_url", ""},
                     {"model", "  GPT-Image-Wide "},
                     {"credential_key", "image_2k"}}}}}};
  };
  // Route "r1" is built on main here, so the setup's own fake takes no part and the counters of
  // main and big tell the two addresses apart.
  RouteSetup t(10, make_route(main));
  t.keys.set(credential_env_name("image_2k"), "sk-2k");
  main.script(route_generations, {ProviderReply::image()});

  // 4K: the override's base address and protocol, the route's key and model.
  ASSERT_FALSE(t.run("3840x2160", {reference}));
  // The reference image turns the task into an edit, which is why the request is looked for under
  // the edits path of the override's host.
  const std::vector<testing::ProviderRequest> edits = big.received(testing::PROVIDER_EDITS_PATH);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].header("Authorization"), "Bearer sk-route");
  const auto fields = testing::plain_fields(edits[0]);
  EXPECT_EQ(fields.front(), (std::pair<std::string, std::string>{"model", "gpt-image-2-4k"}));
  EXPECT_NE(std::find(fields.begin(), fields.end(), std::pair<std::string, std::string>{"async", "true"}),
            fields.end())
      << "the relay protocol of the override";
  EXPECT_EQ(t.client->last_request_model(), "gpt-image-2-4k");
  EXPECT_EQ(main.post_count(), 0u);

  // 2K: the override's protocol, model and key; an empty generation address
  // gives way to the route's.
  ASSERT_FALSE(t.run("2048x2048"));
  const std::vector<testing::ProviderRequest> generations = main.received(route_generations);
  ASSERT_EQ(generations.size(), 1u);
  EXPECT_EQ(generations[0].header("Authorization"), "Bearer sk-2k");
  const ojson body = generations[0].json();
  // The provider gets the model trimmed but with its capitals kept, while the client's record of
  // the last model, checked below, is in lower case.
  EXPECT_EQ(body.value("model", ""), "GPT-Image-Wide");
  EXPECT_EQ(body.value("tier", ""), "2k") << "the tiered protocol of the override";
  EXPECT_EQ(t.client->last_request_model(), "gpt-image-wide");
  EXPECT_EQ(main.post_count(), 1u);
  EXPECT_EQ(big.post_count(), 1u);

  // After the call, protocol and generation address read empty in the context although the call
  // used the tiered protocol. The key name is still the 2K one, and the base address is the
  // route's, so nothing of the earlier 4K address remains.
  const ImageRequestContext& context = t.client->request_context();
  EXPECT_EQ(context.protocol, "");
  EXPECT_EQ(context.generation_url, "");
  EXPECT_EQ(context.credential_key, "image_2k");
  EXPECT_EQ(context.base_url, main.edit_url());
}

// ---- Resumed tasks ---------------------------------------------------------

// The query of task "t-1" under the generations entry of a fake.
constexpr const char* kTaskQuery = "/v1/images/generations/t-1";

TEST(RouteCall, AResumedTaskUsesItsFirstSubmissionsCredentialAndAddresses) {
  // The first submission went out over a second route of the same relay host,
  // under its own credential and path.
  RouteSetup t(1);
  ojson second_route = testing::fake_route(t.fake, "rozuza_image", "image_rozuza");
  second_route["edit_url"] = t.fake.url("/r2/v1/images/edits");
  second_route["generation_url"] = t.fake.url("/r2/v1/images/generations");
  // Replaces the table the setup published. "r1" stays the selected route, so the resumed task has
  // to find the second route through its record.
  t.routes.use(ojson{{"r1", testing::fake_route(t.fake)}, {"r2", second_route}}, "r1");
  // With the selected route's key gone and only the second one installed, the task can succeed
  // only with the credential named in the record.
  t.keys.set("QVRN_IMAGE_API_KEY", std::nullopt).set("QVRN_ROZUZA_IMAGE_API_KEY", "sk-rozuza");
  // The query address is the record's create_url plus the task id, so it keeps the second route's
  // "/r2" prefix.
  const std::string query = "/r2/v1/images/generations/t-1";
  t.fake.script(query, {testing::finished_task_reply()});

  const ojson record{{"protocol", "rozuza_image"},
                     {"model_family", "gpt image2"},
                     {"create_url", t.fake.url("/r2/v1/images/generations")},
                     {"payload", {{"task_id", "t-1"}}},
                     {"base_url", t.fake.url("/r2/v1")},
                     {"model", "gpt-image-2"},
                     {"credential_key", "image_rozuza"}};
  // Setting the record on the request context is what makes the next run() a resume instead of a
  // new submission.
  t.client->request_context().recovery = record;
  const std::exception_ptr failure = t.run();
  EXPECT_FALSE(failure) << "the route's own key is not needed to resume: " << failure_text(failure);
  const std::vector<testing::ProviderRequest> queries = t.fake.received(query);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].header("Authorization"), "Bearer sk-rozuza");
  EXPECT_EQ(t.fake.post_count(), 0u) << "nothing is submitted again";
  // Every GET is accounted for by the task query and the model list under "/r2", so none went to
  // the selected route's paths.
  EXPECT_EQ(t.fake.get_count(), t.fake.get_count(query) + t.fake.get_count("/r2/v1/models"));
  EXPECT_EQ(t.client->consecutive_failures(), 0);
}

TEST(RouteCall, AResumedTaskIsRefusedWhereItsRecordPointsElsewhere) {
  testing::TempDir elsewhere;
  ProviderFake other;
  ojson plain = testing::fake_route(other, "rozuza_image", "image_plain");
  // This route really names a plain http address, so the second case below matches a configured
  // host and must still be refused.
  plain["edit_url"] = "http://plain.example.test/v1/images/edits";
  RouteSetup t(1, nullptr,
               ojson{{"r2", testing::fake_route(other, "rozuza_image", "image_rozuza")}, {"r3", plain}});
  // All three keys are installed at the start, so the earlier cases can't fail merely because a
  // key is missing; the refusal must come from the address, the credential's owner or the
  // journal's location.
  t.keys.set("QVRN_ROZUZA_IMAGE_API_KEY", "sk-rozuza")
      .set(credential_env_name("image_plain"), "sk-plain")
      .set(credential_env_name("image_stray"), "sk-stray");

  // Makes a record that is complete except for what a case varies: the base address, from which
  // create_url is derived, and the credential name.
  auto record = [&](std::string base_url, std::string credential) {
    return ojson{{"protocol", "rozuza_image"},  {"create_url", base_url + "/images/generations"},
                 {"payload", {{"task_id", "t-1"}}}, {"base_url", base_url},
                 {"model", "gpt-image-2"},     {"credential_key", std::move(credential)}};
  };
  struct Case {
    std::string name;
    ojson recovery;
    std::string message;
  };
  // An empty message marks the case whose key is removed first. It has to stay last, because the
  // key isn't put back and a later case would run without it.
  const std::vector<Case> cases = {
      {"a host of no route", record("https://stranger.example.test/v1", "image_rozuza"),
       "原任务记录的服务地址不属于当前线路配置，禁止重新提交生成"},
      {"plain http to a route host", record("http://plain.example.test/v1", "image_plain"),
       "原任务记录的服务地址不属于当前线路配置，禁止重新提交生成"},
      {"a key no route names", record(other.base_url(), "image_stray"),
       "原任务所用的图片凭证不属于该线路，禁止重新提交生成"},
      {"a journal outside the recovery folder",
       ojson{{"recovery_file", (elsewhere / "0123456789abcdef0123456789abcdef.json").string()},
             {"retrievable", true}},
       "原任务恢复记录位置无效，禁止重新提交生成"},
      {"its key is not installed", record(other.base_url(), "image_rozuza"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) t.keys.set("QVRN_ROZUZA_IMAGE_API_KEY", std::nullopt);
    t.client->request_context().recovery = c.recovery;
    const std::exception_ptr failure = t.run();
    EXPECT_EQ(failure_text(failure), c.message.empty() ? "原任务所用的图片凭证未配置。" : c.message);
  }
  EXPECT_EQ(t.fake.post_count() + other.post_count(), 0u);
  // Both counters are summed so that a request to either host is noticed. A query would carry the
  // key, so the refusal has to come before it.
  EXPECT_EQ(t.fake.get_count() + other.get_count(), 0u) << "not even a task query goes out";
}

TEST(RouteCall, AResumedTaskPassesTheTripped1KLimit) {
  RouteSetup t(1);
  t.fake.script(kGenerations, {ProviderReply::status_only(500)});
  // Trips the limit with the first 1K failure, which also accounts for the single POST expected at
  // the end.
  ASSERT_TRUE(is_a<PrimaryRouteFailureLimitReached>(t.run()));
  t.fake.script(kTaskQuery, {testing::finished_task_reply()});
  t.client->request_context().recovery =
      ojson{{"protocol", "ruruzode_async"},  {"base_url", t.fake.base_url()},
            {"credential_key", "image"},     {"create_url", t.fake.generation_url()},
            {"payload", {{"task_id", "t-1"}}}};
  // This is a 1K task too, yet it passes the limit because it only asks for a result already
  // ordered and submits nothing.
  const std::exception_ptr resumed = t.run();
  EXPECT_FALSE(resumed) << failure_text(resumed);
  EXPECT_EQ(t.fake.get_count(kTaskQuery), 1u);
  EXPECT_EQ(t.fake.post_count(), 1u) << "only the first task's submission";
  // The record outlives the run, so without clearing it the next call would resume the same task
  // again instead of being refused as new work.
  t.client->request_context().recovery = nullptr;
  EXPECT_TRUE(is_a<PrimaryRouteFailureLimitReached>(t.run())) << "a new 1K task is still refused";
  EXPECT_EQ(t.fake.post_count(), 1u);
}

}  // namespace
}  // namespace kestrune
