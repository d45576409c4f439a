// Which host receives which key, for every keyed request of the generation
// library, under the OpenAI-style image route of the README: the route lives on
// one loopback fake ("the route's host"), the built-in services (chat model,
// public image host, video relays) on another ("the services' host"). Each
// fake records what it got; the route's key may reach the route's host alone,
// and each service's key its own service alone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "core/credential_env.h"
#include "core/error.h"
#include "fakes/chat_completions_fake.h"
#include "fakes/video_relay_fake.h"
#include "generation/formats/image_host.h"
#include "generation/image_client_fixture.h"
#include "generation/video/builtin_chat.h"
#include "generation/video/video_task_client.h"
#include "records/client_messages.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::KeyGuard;
using testing::ManualClock;
using testing::PrivateUserFolders;
using testing::ProviderFake;
using testing::ProviderReply;
using testing::ProviderRequest;
using testing::TempDir;
using testing::VideoRelayFake;

// The five values differ, and none is contained in another, so a plain substring search in
// foreign_keys can tell exactly which key a request leaked.
constexpr const char* kImageKey = "sk-image-route-0001";
constexpr const char* kChatKey = "sk-chat-model-00002";
constexpr const char* kHostKey = "host-upload-key-003";
constexpr const char* kKeikKey = "sk-keik-relay-00004";
constexpr const char* kVideoKey = "sk-video-relay-0005";
// foreign_keys searches only for the values listed here. A key constant left out of this list
// could reach the wrong host without failing the foreign-key check.
const std::vector<std::string> kAllKeys = {kImageKey, kChatKey, kHostKey, kKeikKey, kVideoKey};

// The request and the credential it carried: "<method> <path> " and its
// Authorization header, else its "key" form field, else "-".
std::string credential_of(const ProviderRequest& r) {
  // The expected lists in the cases are spelled in exactly this layout, for instance "GET
  // /files/result.png -" for a fetch without a key, so a change to the spacing here breaks all of
  // them.
  const std::string head = r.method + " " + r.path + " ";
  // A header wins over a form field, so a request carrying both is described by its header alone.
  if (auto auth = r.header("Authorization")) return head + *auth;
  for (const auto& field : r.fields)
    if (field.name == "key") return head + "form key=" + field.data;
  // The dash makes a missing credential visible in the comparison: a download that must go out
  // bare is listed with it, and a key turning up there changes the string.
  return head + "-";
}

// Every key of kAllKeys found anywhere in what a request sent but `own`.
std::vector<std::string> foreign_keys(const ProviderRequest& r, const std::string& own) {
  // With an empty `own` every key of the list counts as foreign, which is what the refused video
  // case relies on.
  std::vector<std::string> found;
  // The parts are joined with line breaks so that the end of one and the start of the next cannot
  // form a key together. Target, body, header values and form fields are all searched, because a
  // key could leak in a query string as easily as in a header.
  std::string sent = r.target + "\n" + r.body;
  for (const auto& [name, value] : r.headers) sent += "\n" + value;
  for (const auto& field : r.fields) sent += "\n" + field.data;
  for (const std::string& key : kAllKeys)
    if (key != own && sent.find(key) != std::string::npos) found.push_back(key);
  return found;
}

// One fixture instance serves the whole table of cases, so the lists of received requests keep
// growing and the built-in service keeps whatever the last configure() gave it. Members are
// destroyed in reverse order, so both fake hosts go before the clock, the keys and the service
// guard.
class KeyDestinations : public ::testing::Test {
 protected:
  PrivateUserFolders folders;
  TempDir out;
  testing::ActiveRouteGuard service_guard;
  KeyGuard keys;
  ManualClock clock;
  ProviderFake route_host;
  VideoRelayFake services;  // its relay() is the services' host

  void SetUp() override {
    // The keys are in place before configure() derives the service. The default video relay starts
    // without one, because a case expects its refusal; a later case sets the key and calls
    // configure() again.
    keys.set(IMAGE_API_KEY_VAR, std::string(kImageKey))
        .set(CHAT_API_KEY_VAR, std::string(kChatKey))
        .set(FREEIMAGE_API_KEY_VAR, std::string(kHostKey))
        .set(KEIK_VIDEO_API_KEY_VAR, std::string(kKeikKey))
        .set(VIDEO_API_KEY_VAR, std::nullopt);
    ImageClientTiming t = clock.timing();
    // This timing is set through a free function rather than on a client object, so it outlives
    // the call and TearDown has to put the default back. Time and pauses come from the same manual
    // clock the image client uses.
    set_video_client_timing(VideoClientTiming{t.now, t.pause});
    configure();
  }
  void TearDown() override { set_video_client_timing({}); }

  // The README's route on the route's host (or a Midjourney route there),
  // under the seller's credential key; every service on the other one.
  void configure(const std::string& protocol = "openai_image", const std::string& model = "gpt-image-1",
                 const std::string& credential = "image", const ojson& families = ojson::object()) {
    // All three size levels name the same model, so the level picked for a size cannot change
    // which model is requested. The image route points at route_host, while the video, chat and
    // image host addresses point at the relay of `services`.
    ojson config = {
        {"image",
         {{"active_route", "my_openai"},
          {"routes",
           {{"my_openai",
             {{"name", "我的 OpenAI 线路"},
              {"protocol", protocol},
              {"credential_key", credential},
              {"edit_url", route_host.edit_url()},
              {"generation_url", route_host.generation_url()},
              {"models", {{"1K", model}, {"2K", model}, {"4K", model}}}}}}}}},
        {"video", {{"default_url", services.video_url()}}},
        {"endpoints",
         {{"video_url", services.video_url()},
          {"chat_url", services.relay().url(testing::CHAT_COMPLETIONS_PATH)},
          {"image_host_url", services.relay().url("")}}}};
    // The families block is added only when a case passes one. Without it the route has no
    // addresses of its own for a family, which is the difference between the refused and the
    // accepted "gpt image2-3" case.
    if (!families.empty()) config["image"]["routes"]["my_openai"]["families"] = families;
    // This replaces the service for all later calls, not just the current case. A case that passes
    // other arguments must therefore call configure() without any before it returns, or the next
    // case would run on its route.
    replace_builtin_service(derive_builtin_service([&] { return config; }));
  }

  // A client that refuses to be made is a failure too: nothing was sent.
  std::exception_ptr generate_image(const std::string& model = "gpt-image-1") {
    // Failures come back as values, so the loop can compare "failed" with the plan of each case
    // and still read the message afterwards.
    try {
      MultiProviderImageClient client(testing::relay_settings(model));
      client.set_timing(clock.timing(std::chrono::seconds(10)));
      client.set_size("1024x1024");
      client.reset_submission();
      // The empty first argument means no reference pictures, so the request goes to the
      // generations path and not to the edit path.
      client.call_openai_with_failover({}, "白色背景上的陶瓷杯");
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  // A relay that would be sent the task finishes it at once.
  std::exception_ptr video(const std::string& model, const std::string& task_id, bool served = true) {
    // A task that should be refused gets no script, as the relay is expected to receive nothing
    // for it. A served one reports done on its first poll, which is why the cases expect a single
    // poll between creation and download.
    if (served) {
      services.accept(task_id);
      services.script_task(task_id, {VideoRelayFake::done(task_id)});
      services.script_content(task_id, {VideoRelayFake::video(std::string(64, 'v'))});
    }
    try {
      // The task id also names the output file and the job, so the video cases do not share
      // either.
      create_poll_download_video(ojson{{"model", model}, {"prompt", "旋转展示"}}, out / (task_id + ".mp4"), {},
                                 std::make_shared<platform::StopEvent>(), "job-" + task_id);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
};

// Each case sends through one client, then the loop compares the credentials that arrived at each
// host, in order, with the planned lists and searches every new request for keys other than the
// case's own. Refused cases plan two empty lists: it is not enough that the call fails, nothing
// may have been sent.
TEST_F(KeyDestinations, EveryKeyedRequestReachesOnlyTheHostItsKeyBelongsTo) {
  struct Case {
    const char* kind;
    std::function<std::exception_ptr()> send;
    bool fails;                                // refused or failed, as planned
    std::vector<std::string> at_route_host;    // credentials, in order
    std::vector<std::string> at_services_host;
    std::string own_key;                       // the one key these requests may carry
    std::vector<std::string> refusal = {};     // what the failure must say, when refused
  };
  const std::string bearer = "Bearer ";
  // A video task's creation, poll and content download, each with `key`.
  auto video_requests = [&](const std::string& id, const std::string& key) {
    // For id "k1" this gives the creation POST, one GET on the task path and one GET on the same
    // path with "/content" appended, all with the same bearer key.
    const std::string task = VideoRelayFake::task_path(id);
    return std::vector<std::string>{"POST /v1/videos " + bearer + key, "GET " + task + " " + bearer + key,
                                    "GET " + task + "/content " + bearer + key};
  };
  // The seller's route on the route's host under the key variable of a
  // family's own route, that variable holding the seller's key, and one text
  // to image of the family's model. A family whose profile names a built-in
  // host must not take the seller's key there.
  auto seller_route_under_family_key = [&](const std::string& family, const std::string& protocol,
                                           const std::string& route_model, const std::string& model, bool served) {
    // The variable name is derived from the family's credential key, the same key that configure()
    // gets below, so the route and the variable meet on one credential.
    const std::string variable = credential_env_name(*family_route_credential_key(family));
    // The variable is filled before configure() and cleared before the second configure(), so the
    // restored service does not keep the seller's key under the family's name.
    keys.set(variable, std::string(kImageKey));
    configure(protocol, route_model, std::string(*family_route_credential_key(family)));
    // Only the family that is expected to send gets a scripted reply; the refused ones should
    // never ask for it.
    if (served) route_host.script(testing::PROVIDER_GENERATIONS_PATH, {ProviderReply::image()});
    // The result is held back rather than returned at once, because the variable and the route
    // have to be restored whether the call failed or not.
    const std::exception_ptr failure = generate_image(model);
    keys.set(variable, std::nullopt);
    configure();
    return failure;
  };
  // Both phrases must appear in the text shown to the seller: the first names the route and says
  // its key goes only to its own address, the second says that no request was sent.
  const std::vector<std::string> refused = {"“我的 OpenAI 线路”的密钥只发往它自己的地址", "没有发送任何请求"};
  // The cases run in this order on shared fakes and shared keys. The refused default relay has to
  // come before the last case, which sets that relay's key and leaves it set.
  const std::vector<Case> cases = {
      {"image: text to image on the route",
       [&] {
         // Only the generation reply is scripted, yet the plan lists a GET of /v1/models first:
         // the client asks for the model list before it generates. The Midjourney and "gpt
         // image2.6" cases that send plan the POST alone.
         route_host.script(testing::PROVIDER_GENERATIONS_PATH, {ProviderReply::image()});
         return generate_image();
       },
       false, {"GET /v1/models " + bearer + kImageKey, "POST /v1/images/generations " + bearer + kImageKey}, {},
       kImageKey},
      {"image: a result link on the services' host is fetched without the key",
       [&] {
         // The picture lives on the other host, so its download is planned in the services' list
         // with a dash, while both earlier requests carry the key to the route's host.
         const std::string link = services.relay().serve_result("/files/result.png");
         route_host.script(testing::PROVIDER_GENERATIONS_PATH, {ProviderReply::image_url(link)});
         return generate_image();
       },
       false, {"GET /v1/models " + bearer + kImageKey, "POST /v1/images/generations " + bearer + kImageKey},
       {"GET /files/result.png -"}, kImageKey},
      {"image: a result on the route's host that redirects to the services' host loses the key on the way",
       [&] {
         // The first hop is on the route's host and may carry its key; the 302 then leads to the
         // other host. The key has to be dropped between the two hops, so checking the first
         // address alone would not be enough.
         const std::string target = services.relay().serve_result("/files/moved.png");
         ProviderReply moved{302, "", "text/plain", {{"Location", target}}};
         const std::string link = route_host.serve_result("/files/hop.png", moved);
         route_host.script(testing::PROVIDER_GENERATIONS_PATH, {ProviderReply::image_url(link)});
         return generate_image();
       },
       false,
       {"GET /v1/models " + bearer + kImageKey, "POST /v1/images/generations " + bearer + kImageKey,
        "GET /files/hop.png " + bearer + kImageKey},
       {"GET /files/moved.png -"}, kImageKey},
      {"Midjourney: a route of its own, its pictures on the services' host fetched without the key",
       [&] {
         configure("midjourney_image", "Midjourney-全系列");
         const std::string link = services.relay().serve_result("/files/mj.png");
         route_host.script(testing::PROVIDER_GENERATIONS_PATH, {ProviderReply::image_url(link)});
         const std::exception_ptr failure = generate_image("gpt-image-2");
         // The request body shows that the route's protocol decided the format, although the model
         // asked for was "gpt-image-2". The download went to the other host, so the last request
         // here is the generation itself.
         EXPECT_EQ(route_host.received().back().json().value("operation", ""), "imagine") << "a Midjourney request";
         configure();
         return failure;
       },
       false, {"POST /v1/images/generations " + bearer + kImageKey}, {"GET /files/mj.png -"}, kImageKey},
      {"Midjourney: the seller's route under the Midjourney key, its model as the window sends it",
       [&] {
         return seller_route_under_family_key("midjourney", "midjourney_image", "Midjourney-全系列",
                                              "Midjourney-全系列", false);
       },
       true, {}, {}, kImageKey, refused},
      {"Midjourney: the seller's route under its own key; the family's key is not set",
       [&] {
         // Here the route keeps its default credential "image", so the family's own variable stays
         // empty. The call fails for a missing credential instead of falling back to the seller's
         // key, and again neither host sees a request.
         configure("midjourney_image", "Midjourney-全系列");
         const std::exception_ptr failure = generate_image("Midjourney-全系列");
         configure();
         return failure;
       },
       true, {}, {}, kImageKey, {"凭证未配置"}},
      {"gpt image2-2: the seller's route under the family's key",
       [&] { return seller_route_under_family_key("gpt image2-2", "openai_image", "gpt-image-1", "gpt image2-2", false); },
       true, {}, {}, kImageKey, refused},
      {"gpt image2-3: the seller's route under the family's key",
       [&] { return seller_route_under_family_key("gpt image2-3", "openai_image", "gpt-image-1", "gpt image2-3", false); },
       true, {}, {}, kImageKey, refused},
      {"gpt image2-3: the seller's route under the family's key, with its own addresses for the family",
       [&] {
         const std::string variable = credential_env_name(*family_route_credential_key("gpt image2-3"));
         keys.set(variable, std::string(kImageKey));
         // With addresses of its own for the family, all on the route's host, the same key under
         // the same variable may be used. The case before it differs by lacking this block and is
         // refused.
         const ojson own = {{"gpt image2-3",
                             {{"protocol", "openai_image"},
                              {"edit_url", route_host.edit_url()},
                              {"generation_url", route_host.generation_url()},
                              {"models", {{"1K", "gpt-image-1"}, {"2K", "gpt-image-1"}, {"4K", "gpt-image-1"}}}}}};
         configure("openai_image", "gpt-image-1", "route_image2_3", own);
         route_host.script(testing::PROVIDER_GENERATIONS_PATH, {ProviderReply::image()});
         const std::exception_ptr failure = generate_image("gpt image2-3");
         keys.set(variable, std::nullopt);
         configure();
         return failure;
       },
       false, {"GET /v1/models " + bearer + kImageKey, "POST /v1/images/generations " + bearer + kImageKey}, {},
       kImageKey},
      {"gpt image2.6: the seller's route under the family's key keeps its own addresses",
       [&] {
         // The family name picks the credential and the model name goes to the client; here the
         // two are spelled differently.
         return seller_route_under_family_key("gpt image2.6", "openai_image", "gpt-image-1", "gpt-image-2.6-sunburst",
                                              true);
       },
       false, {"POST /v1/images/generations " + bearer + kImageKey}, {}, kImageKey},
      {"chat: the prompt assistant",
       [&] {
         services.relay().script(testing::CHAT_COMPLETIONS_PATH,
                                 {ProviderReply::json({{"choices", {{{"message", {{"content", "好"}}}}}}})});
         try {
           post_builtin_chat(ojson::array({{{"role", "user"}, {"content", "写一句"}}}), {"写词", "写词", {}});
         } catch (...) {
           return std::current_exception();
         }
         // An explicit exception_ptr instead of nullptr keeps both returns of the lambda the same
         // type, which its deduced return type requires.
         return std::exception_ptr();
       },
       false, {}, {"POST /v1/chat/completions " + bearer + kChatKey}, kChatKey},
      {"image host: the reference photo upload",
       [&] {
         services.relay().script("/api/1/upload", {ProviderReply::json({{"status_code", 200}})});
         try {
           // The key is read from the derived service rather than from the constant, so the case
           // also covers its way from the variable into the service. It travels as a form field,
           // hence "form key=" in the plan.
           upload_to_image_host({builtin_service()->freeimage_api_key, "jpeg-bytes", "a.jpg", {}});
         } catch (...) {
           return std::current_exception();
         }
         return std::exception_ptr();
       },
       false, {}, {std::string("POST /api/1/upload form key=") + kHostKey}, kHostKey},
      {"video: default relay without a key of its own is refused",
       [&] { return video("seedance-2.0", "v1", false); }, true, {}, {}, ""},
      {"video: KEIK relay with its own key", [&] { return video("sd2-900", "k1"); }, false, {},
       video_requests("k1", kKeikKey), kKeikKey},
      {"video: default relay with its own key",
       [&] {
         // The key alone is not enough: configure() has to run again so that the service is
         // derived with it.
         keys.set(VIDEO_API_KEY_VAR, std::string(kVideoKey));
         configure();
         return video("seedance-2.0", "v2");
       },
       false, {}, video_requests("v2", kVideoKey), kVideoKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The fakes are never emptied between cases, so the counts taken before sending mark where
    // this case's requests begin.
    const std::size_t route_before = route_host.received().size();
    const std::size_t services_before = services.relay().received().size();
    const std::exception_ptr failure = c.send();
    EXPECT_EQ(failure != nullptr, c.fails) << failure_text(failure);
    // As the seller reads it, too.
    for (const std::string& words : c.refusal)
      EXPECT_NE(public_display_text(failure).find(words), std::string::npos) << public_display_text(failure);

    std::vector<ProviderRequest> at_route = route_host.received();
    // Cutting off the earlier requests leaves only those of this case. If 5 had arrived before and
    // 7 are there now, the last 2 remain.
    at_route.erase(at_route.begin(), at_route.begin() + static_cast<long>(route_before));
    std::vector<ProviderRequest> at_services = services.relay().received();
    at_services.erase(at_services.begin(), at_services.begin() + static_cast<long>(services_before));
    std::vector<std::string> route_credentials, services_credentials;
    for (const auto& r : at_route) {
      route_credentials.push_back(credential_of(r));
      EXPECT_EQ(foreign_keys(r, c.own_key), std::vector<std::string>()) << "at the route's host: " << r.path;
    }
    for (const auto& r : at_services) {
      services_credentials.push_back(credential_of(r));
      EXPECT_EQ(foreign_keys(r, c.own_key), std::vector<std::string>()) << "at the services' host: " << r.path;
    }
    // Whole lists are compared, so an additional request, a missing one or a changed order fails
    // just as a wrong key does.
    EXPECT_EQ(route_credentials, c.at_route_host);
    EXPECT_EQ(services_credentials, c.at_services_host);
  }
  // Checked once after the loop, so it covers the requests of all cases together.
  EXPECT_TRUE(services.elsewhere_requests().empty());
}

}  // namespace
}  // namespace kestrune
