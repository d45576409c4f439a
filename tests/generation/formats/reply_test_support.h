#pragma once
// Shared set-up of the reply reader and task polling tests: a client whose
// route is a loopback provider, the values of one OpenAI-kind call made by
// hand.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base64_lenient.h"
#include "core/error.h"
#include "fakes/provider_fake.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "generation/formats/openai_call.h"

namespace kestrune::testing {

// A client on a route of `protocol` served by `fake`, with a hand-moved clock,
// the run's stop and log, and one call whose route address is the fake's and
// whose key is "sk-route".
struct ReplyCallSetup {
  PrivateUserFolders folders;
  RoutesGuard routes;
  ProviderFake fake;
  LogLines log;
  ManualClock clock;
  std::atomic<bool> stop{false};
  std::unique_ptr<MultiProviderImageClient> client;
  std::vector<std::filesystem::path> image_paths;
  std::string prompt = "白色背景上的陶瓷杯";
  std::unique_ptr<OpenAiCall> call;

  explicit ReplyCallSetup(const std::string& protocol = "openai_image", long long timeout = 180) {
    routes.use(ojson{{"r1", fake_route(fake, protocol)}}, "r1");
    ImageClientSettings s = relay_settings();
    s.base_url = fake.edit_url();
    s.timeout = timeout;
    s.log_callback = log.callback();
    s.stop_event = [this] { return stop.load(); };
    client = std::make_unique<MultiProviderImageClient>(s);
    client->set_timing(clock.timing());
    call.reset(new OpenAiCall{.client = *client, .image_paths = image_paths, .prompt = prompt});
    call->request_api_key = "sk-route";
    call->route_base_url = fake.base_url();
    call->request_protocol = protocol;
    call->request_model = "gpt-image-2";
    call->headers = {{"Authorization", "Bearer sk-route"}};
  }
};

}  // namespace kestrune::testing
