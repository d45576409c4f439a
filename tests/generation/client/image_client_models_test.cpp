// GETs that create nothing at the provider, and the relay's own name for the
// image model, read once per relay address and client.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "fakes/provider_fake.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "net/errors.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::ProviderFake;
using testing::ProviderReply;

// The client is declared last, so it is destroyed first, while the log, clock and fake provider it
// was given still exist.
struct ModelsSetup {
  testing::PrivateUserFolders folders;
  testing::RoutesGuard routes;
  ProviderFake fake;
  testing::LogLines log;
  testing::ManualClock clock;
  std::unique_ptr<MultiProviderImageClient> client;

  ModelsSetup() {
    // The route is in place before the client is constructed, so the constructor already runs with
    // it.
    routes.use(ojson{{"r1", testing::fake_route(fake)}}, "r1");
    ImageClientSettings s = testing::relay_settings();
    s.log_callback = log.callback();
    client = std::make_unique<MultiProviderImageClient>(s);
    client->set_timing(clock.timing());
  }
};

TEST(GetStable, SendsOneGetOnAConnectionOfItsOwnAndReturnsErrorReplies) {
  ModelsSetup t;
  // A standing reply answers both GETs below, so one setting serves the bare request and the one
  // with headers.
  t.fake.set_standing("/v1/tasks/t-1", ProviderReply::status_only(500));
  net::Request plain;
  plain.url = t.fake.url("/v1/tasks/t-1");
  const net::Response reply = t.client->get_stable(plain);
  EXPECT_EQ(reply.status, 500) << "an error status is the caller's to judge";
  // get_stable sets this stage itself, and it stays set after the call returns.
  EXPECT_EQ(t.client->request_context().diagnostic_stage, "查询结果/读取模型目录");

  // The header name is in lower case on purpose: the client must find the caller's value whatever
  // its case and not put its own "close" over it.
  net::Request own = plain;
  own.headers = {{"connection", "keep-alive"}, {"Authorization", "Bearer sk-route"}};
  const net::Headers before = own.headers;
  (void)t.client->get_stable(own);
  EXPECT_EQ(own.headers, before) << "the caller's headers are never changed";

  const auto received = t.fake.received("/v1/tasks/t-1");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].header("Connection").value_or(""), "close");
  // The client adds no key of its own to a GET; a request without Authorization leaves without it.
  EXPECT_FALSE(received[0].header("Authorization"));
  EXPECT_EQ(received[1].header("Connection").value_or(""), "keep-alive");
  EXPECT_EQ(received[1].header("Authorization").value_or(""), "Bearer sk-route");
  // Two connections open from different local ports, so equal ports would mean reuse. This holds
  // even though the second request asked for keep-alive.
  EXPECT_NE(received[0].remote_port, received[1].remote_port) << "no connection is reused";
  EXPECT_TRUE(t.log.lines().empty()) << "a reply, whatever its status, logs nothing";
}

TEST(GetStable, AFailedCallIsLoggedOnceAndRethrownUnchanged) {
  ModelsSetup t;
  // A different stage is set first, so the check below shows that the call replaces it even when
  // it fails.
  t.client->request_context().diagnostic_stage = "下载图片";
  net::Request request;
  request.url = testing::refused_provider_url("/v1/tasks/t-1");
  EXPECT_THROW(t.client->get_stable(request), net::ConnectionError);
  EXPECT_EQ(t.client->request_context().diagnostic_stage, "查询结果/读取模型目录");
  EXPECT_EQ(t.log.lines().size(), 1u);
}

// One catalogue reply, the model the caller has configured, and the model the lookup must return
// for it.
struct Catalogue {
  std::string name;
  ProviderReply reply;
  std::string configured;
  std::string chosen;
  bool found;  // the catalogue named a model, which later calls get too
};

TEST(ModelDiscovery, PicksTheRelaysImageModelOnceAndRemembersIt) {
  // The first case gives gpt-image-2 although gpt-image-1 is listed before it, so the catalogue's
  // order does not decide, and gpt-image-2.6 is passed over. In "nothing suitable", ids containing
  // "image" still lose when they are embedding, vision or 2.6 models, in upper or lower case. When
  // nothing is found, the configured model comes back unchanged.
  const std::vector<Catalogue> cases = {
      {"the fixed order wins", ProviderReply::model_list({"gpt-image-1", "gpt-image-2", "gpt-image-2.6"}),
       "gpt-image-1.5", "gpt-image-2", true},
      {"configured itself listed", ProviderReply::model_list({"gpt-image-1", "relay-IMAGE-x"}), "relay-IMAGE-x",
       "relay-IMAGE-x", true},
      {"the relay's own id", ProviderReply::model_list({"text-embedding-3", "Relay-Image-Pro"}), "gpt-image-2",
       "Relay-Image-Pro", true},
      {"nothing suitable",
       ProviderReply::model_list({"gpt-4o", "gpt-image-2.6", "image-embedding", "Image-Vision", "Gpt-IMAGE-2.6-HD"}),
       "gpt-image-2", "gpt-image-2", false},
      {"refused catalogue", ProviderReply::model_list({"gpt-image-1"}, 401), "gpt-image-2", "gpt-image-2", false},
      {"an array body", ProviderReply::json(ojson::array({{{"id", "gpt-image-1"}}})), "gpt-image-2", "gpt-image-2",
       false},
      {"data not an array", ProviderReply::json({{"data", {{"id", "gpt-image-1"}}}}), "gpt-image-2", "gpt-image-2",
       false},
      {"not JSON", ProviderReply::html_page(200), "gpt-image-2", "gpt-image-2", false},
  };
  for (const Catalogue& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client and provider for each case, so that no remembered lookup carries over.
    ModelsSetup t;
    t.fake.set_standing("/v1/models", c.reply);
    EXPECT_EQ(t.client->discover_openai_image_model(t.fake.edit_url(), "sk-route", c.configured), c.chosen);
    // Another model for the same relay gets what the first lookup found.
    const std::string later = c.found ? c.chosen : "gpt-image-1-mini";
    // The base address with a trailing "/" must share the entry made through the edit address.
    // After a failed lookup this call gets its own gpt-image-1-mini back, not the first caller's
    // model: what is remembered is that nothing was found, not the fallback.
    EXPECT_EQ(t.client->discover_openai_image_model(t.fake.base_url() + "/", "sk-route", "gpt-image-1-mini"), later);
    // This also covers the 401 and the unusable bodies: a failed read is not tried again.
    EXPECT_EQ(t.fake.get_count("/v1/models"), 1u) << "one catalogue read per relay address";
    const auto received = t.fake.received("/v1/models");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].header("Authorization").value_or(""), "Bearer sk-route");
  }
}

TEST(ModelDiscovery, TheRelayAddressIsTheLowerCasedRootBeforeImages) {
  ModelsSetup t;
  // Only this path offers a model, so getting gpt-image-1 back proves which root was read.
  t.fake.set_standing("/v1/models", ProviderReply::model_list({"gpt-image-1"}));
  // Upper-case letters, an endpoint and a trailing "/": the catalogue is read
  // at the lower-cased root.
  const std::string shouting = "HTTP://127.0.0.1:" + std::to_string(t.fake.port()) + "/V1/IMAGES/edits/";
  EXPECT_EQ(t.client->discover_openai_image_model(shouting, "sk-route", "gpt-image-2"), "gpt-image-1");
  EXPECT_EQ(t.fake.get_count("/v1/models"), 1u);

  // "/images" without a "/" after it is not cut.
  EXPECT_EQ(t.client->discover_openai_image_model(t.fake.url("/v1/images"), "sk-route", "gpt-image-2"),
            "gpt-image-2");
  // The whole address was taken as the root, so the read went to /v1/images/models, where no
  // catalogue was set.
  EXPECT_EQ(t.fake.get_count("/v1/images/models"), 1u);

  // An empty address reads "/models", fails, and is remembered as found nothing.
  EXPECT_EQ(t.client->discover_openai_image_model("", "sk-route", "gpt-image-2"), "gpt-image-2");
  EXPECT_EQ(t.client->discover_openai_image_model("", "sk-route", "gpt-image-1"), "gpt-image-1");
}

// The configured name is checked before any read, in upper or lower case, and returned in the
// caller's spelling.
TEST(ModelDiscovery, AGptImage26ModelIsNeverLookedUp) {
  ModelsSetup t;
  t.fake.set_standing("/v1/models", ProviderReply::model_list({"gpt-image-1"}));
  EXPECT_EQ(t.client->discover_openai_image_model(t.fake.edit_url(), "sk-route", "GPT-Image-2.6-hd"),
            "GPT-Image-2.6-hd");
  EXPECT_EQ(t.fake.get_count(), 0u);
  EXPECT_EQ(t.client->discover_openai_image_model(t.fake.edit_url(), "sk-route", "gpt-image-2"), "gpt-image-1")
      << "nothing was stored for the marker";
}

TEST(ModelDiscovery, ConcurrentCallersShareOneCatalogueRead) {
  ModelsSetup t;
  ProviderReply slow = ProviderReply::model_list({"relay-image-v2"});
  // The delay keeps the first read under way while the other threads arrive, so they meet a lookup
  // that is not finished yet.
  slow.delay = std::chrono::milliseconds(200);
  t.fake.set_standing("/v1/models", slow);
  constexpr int kCallers = 12;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and the vector never moves.
  std::vector<std::string> chosen(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop changes it; the rest is by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      chosen[i] = t.client->discover_openai_image_model(t.fake.edit_url(), "sk-route", "gpt-image-2");
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& id : chosen) EXPECT_EQ(id, "relay-image-v2");
  EXPECT_EQ(t.fake.get_count("/v1/models"), 1u);
}

}  // namespace
}  // namespace kestrune
