// Which key the video relays get, from a runtime configuration as a seller
// writes it: the image route's key goes only to that route's own origin, the
// default relay has a key of its own, and without one a default-relay model
// is refused before any request leaves. Two loopback fakes stand for the
// image route's host and the video relay's host; each counts what it got.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/video_models.h"
#include "fakes/video_relay_fake.h"
#include "generation/image_client_fixture.h"
#include "generation/video/pending_video.h"
#include "generation/video/video_task_client.h"
#include "records/generation_outcome.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ActiveRouteGuard;
using testing::KeyGuard;
using testing::ManualClock;
using testing::PrivateUserFolders;
using testing::ProviderFake;
using testing::ProviderRequest;
using testing::TempDir;
using testing::VideoRelayFake;

constexpr const char* kRouteImageKey = "sk-image-route-0001";
constexpr const char* kRelayVideoKey = "sk-video-relay-0002";
constexpr const char* kRelayKeikKey = "sk-keik-relay-00003";
const std::string kRelayVideoBytes = kestrune::testing::mp4_bytes(1024);

// The same address with the host name "localhost": the same port, another host.
std::string on_localhost(std::string url) {
  const std::string loopback = "127.0.0.1";
  if (const auto at = url.find(loopback); at != std::string::npos) url.replace(at, loopback.size(), "localhost");
  return url;
}

// The OpenAI-style route of the README, its addresses at `edit` and `generation`.
ojson openai_route_config(const std::string& edit, const std::string& generation, const std::string& video_url) {
  return ojson{{"image",
                {{"active_route", "my_openai"},
                 {"routes",
                  {{"my_openai",
                    {{"name", "我的 OpenAI 线路"},
                     {"protocol", "openai_image"},
                     {"credential_key", "image"},
                     {"edit_url", edit},
                     {"generation_url", generation},
                     {"models", {{"1K", "gpt-image-1"}, {"2K", "gpt-image-1"}, {"4K", "gpt-image-1"}}}}}}}}},
               {"endpoints", {{"video_url", video_url}}}};
}

std::vector<std::string> authorizations(const std::vector<ProviderRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.header("Authorization").value_or("<none>"));
  return out;
}

bool carries(const std::vector<ProviderRequest>& requests, const std::string& key) {
  for (const auto& r : requests)
    for (const auto& [name, value] : r.headers)
      if (value.find(key) != std::string::npos) return true;
  return false;
}

class VideoKeyDestinations : public ::testing::Test {
 protected:
  PrivateUserFolders folders;
  TempDir out;
  ActiveRouteGuard service_guard;
  KeyGuard keys;
  ProviderFake image_host;  // the image route's own host
  VideoRelayFake relay;     // the default video relay, another origin
  VideoRelayFake keik;      // the KEIK relay, a third one
  ManualClock clock;
  std::shared_ptr<platform::StopEvent> stop = std::make_shared<platform::StopEvent>();

  void SetUp() override {
    keys.set(IMAGE_API_KEY_VAR, std::string(kRouteImageKey));
    keys.set(VIDEO_API_KEY_VAR, std::nullopt);
    keys.set(KEIK_VIDEO_API_KEY_VAR, std::string(kRelayKeikKey));
    ImageClientTiming t = clock.timing();
    set_video_client_timing(VideoClientTiming{t.now, t.pause});
  }
  void TearDown() override { set_video_client_timing({}); }

  // The configuration taken as at start, with the keys the store holds now.
  void configure(const ojson& config) {
    BuiltinServiceValues v = derive_builtin_service([&] { return config; });
    v.keik_video_url = keik.video_url();
    replace_builtin_service(std::move(v));
  }
  static void serve_one(VideoRelayFake& fake, const std::string& task_id) {
    fake.accept(task_id);
    fake.script_task(task_id, {VideoRelayFake::done(task_id)});
    fake.script_content(task_id, {VideoRelayFake::video(kRelayVideoBytes)});
  }
  std::exception_ptr run(const std::string& model) {
    try {
      create_poll_download_video(ojson{{"model", model}, {"prompt", "旋转展示"}}, out / "商品一-video.mp4", {}, stop,
                                 "job-" + model);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
};

TEST_F(VideoKeyDestinations, EachRelayGetsOnlyTheKeyOfItsOwnOrigin) {
  const std::string default_model(BUILTIN_VIDEO_MODELS.front());
  struct Case {
    const char* name;
    bool route_on_relay;               // the image route's addresses on the relay's origin
    bool route_on_relay_other_host;    // same port, host name "localhost"
    std::optional<std::string> video_key;
    std::string model;
    std::optional<std::string> relay_key;  // nullopt: refused, nothing sent
  };
  const std::vector<Case> cases = {
      {"OpenAI route elsewhere, no video key: refused", false, false, std::nullopt, default_model, std::nullopt},
      {"OpenAI route elsewhere, video key set", false, false, std::string(kRelayVideoKey), default_model, kRelayVideoKey},
      {"route on the relay's own origin", true, false, std::nullopt, default_model, kRouteImageKey},
      {"route on the relay's port under another host name", false, true, std::nullopt, default_model, std::nullopt},
      {"route on the relay, its own key set too", true, false, std::string(kRelayVideoKey), default_model, kRelayVideoKey},
      {"an empty video key counts as none", false, false, std::string(), "sora-2", std::nullopt},
      {"KEIK model: its own relay key only", false, false, std::nullopt, "sd2-900", kRelayKeikKey},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys.set(VIDEO_API_KEY_VAR, c.video_key);
    std::string edit = image_host.edit_url(), generation = image_host.generation_url();
    if (c.route_on_relay) {
      edit = relay.relay().url(testing::PROVIDER_EDITS_PATH);
      generation = relay.relay().url(testing::PROVIDER_GENERATIONS_PATH);
    } else if (c.route_on_relay_other_host) {
      edit = on_localhost(relay.relay().url(testing::PROVIDER_EDITS_PATH));
      generation = on_localhost(relay.relay().url(testing::PROVIDER_GENERATIONS_PATH));
    }
    configure(openai_route_config(edit, generation, relay.video_url()));
    VideoRelayFake& target = is_keik_video_model(c.model) ? keik : relay;
    VideoRelayFake& bystander = &target == &keik ? relay : keik;
    const std::size_t target_before = target.requests().size();
    const std::size_t bystander_before = bystander.requests().size();
    const std::size_t host_before = image_host.received().size();
    const std::string task_id = "t" + std::to_string(++n);
    if (c.relay_key) serve_one(target, task_id);

    const std::exception_ptr failure = run(c.model);
    std::vector<ProviderRequest> seen = target.requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(target_before));
    EXPECT_EQ(image_host.received().size(), host_before) << "the image route's host is no video relay";
    EXPECT_EQ(bystander.requests().size(), bystander_before) << "a relay that serves another model";
    if (!c.relay_key) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(error_code(failure), VIDEO_KEY_REFUSED_CODE);
      EXPECT_NE(failure_text(failure).find("QVRN_VIDEO_API_KEY"), std::string::npos) << failure_text(failure);
      EXPECT_TRUE(seen.empty()) << "refused before anything was sent";
      EXPECT_TRUE(video_key_refusal(c.model));
      continue;
    }
    EXPECT_FALSE(failure) << failure_text(failure);
    EXPECT_FALSE(video_key_refusal(c.model));
    // The POST, the poll and the content download, each with the relay's key.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(authorizations(seen), std::vector<std::string>(3, "Bearer " + *c.relay_key));
    for (const char* other : {kRouteImageKey, kRelayVideoKey, kRelayKeikKey})
      if (*c.relay_key != other) {
        EXPECT_FALSE(carries(seen, other)) << other;
      }
    fs::remove(out / "商品一-video.mp4");
  }
}

TEST_F(VideoKeyDestinations, APendingVideoWithoutAKeyOfItsRelayIsKeptAndNothingIsSent) {
  configure(openai_route_config(image_host.edit_url(), image_host.generation_url(), relay.video_url()));
  const PendingVideo record =
      write_pending_video("t9", "seedance-2.0", relay.video_url() + "/t9", (out / "old.mp4").string(), "job-9");
  std::exception_ptr failure;
  bool submitted = false;
  try {
    resume_pending_video(record, out / "old.mp4", {}, stop);
  } catch (const SubmittedTaskError&) {
    submitted = true;  // a paid task is never sent again
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  EXPECT_TRUE(submitted) << failure_text(failure);
  EXPECT_EQ(error_code(failure), VIDEO_KEY_REFUSED_CODE);
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(image_host.received().empty());
  EXPECT_TRUE(find_pending_video("job-9"));

  // With the relay's own key the same record is fetched with it, by GET alone.
  keys.set(VIDEO_API_KEY_VAR, std::string(kRelayVideoKey));
  configure(openai_route_config(image_host.edit_url(), image_host.generation_url(), relay.video_url()));
  relay.script_task("t9", {VideoRelayFake::done("t9")});
  relay.script_content("t9", {VideoRelayFake::video(kRelayVideoBytes)});
  EXPECT_EQ(resume_pending_video(record, out / "old.mp4", {}, stop), out / "old.mp4");
  EXPECT_EQ(relay.post_count(), 0u);
  EXPECT_EQ(authorizations(relay.requests()), std::vector<std::string>(2, std::string("Bearer ") + kRelayVideoKey));
  EXPECT_FALSE(find_pending_video("job-9"));
}

}  // namespace
}  // namespace kestrune
