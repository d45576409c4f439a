#pragma once
// Shared set-up of the Gemini and Volcengine Ark request tests: a client of
// that provider pointed at the loopback provider, per-user folders inside a
// private temporary folder (so everything the client records can be searched
// afterwards), reference files on disk, the run log and a hand-moved clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"
#include "fakes/provider_fake.h"
#include "fakes/provider_replies.h"
#include "imaging/image_bytes_urls.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "generation/image_client_test_support.h"
#include "support/test_support.h"

namespace kestrune::testing {

struct ProviderRequestSetup {
  TempDir home;
  EnvGuard env;
  // No active image route: a route's edit address would stand in for the
  // provider address the user configured.
  ActiveRouteGuard route;
  ProviderFake fake;
  LogLines log;
  ManualClock clock;
  int encoded_ = 0;

  ProviderRequestSetup() {
    env.set("APPDATA", (home / "roaming").string())
        .set("LOCALAPPDATA", (home / "local").string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_DATA_HOME", (home / "data").string())
        .set("HOME", (home / "home").string())
        .set("TMPDIR", (home / "tmp").string());
    std::filesystem::create_directories(home / "tmp");
    std::filesystem::create_directories(home / "refs");
    route.use(ojson::object());
  }

  std::unique_ptr<MultiProviderImageClient> client(const std::string& provider, const std::string& key,
                                                   const std::string& base_url, const std::string& model,
                                                   const std::string& size = "1024x1024",
                                                   std::function<bool()> stop = {}) {
    ImageClientSettings s;
    s.provider = provider;
    s.api_key = key;
    s.base_url = base_url;
    s.model = model;
    s.size = size;
    s.quality = "high";
    s.output_format = "png";
    s.timeout = 30;
    s.log_callback = log.callback();
    s.stop_event = std::move(stop);
    auto made = std::make_unique<MultiProviderImageClient>(s);
    made->set_timing(clock.timing());
    return made;
  }

  // A reference file with these bytes.
  std::filesystem::path reference(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = home / "refs" / name;
    write_file(path, bytes);
    return path;
  }

  // Standard base64 of `bytes`, through the file encoder the requests use.
  std::string base64(const std::string& bytes) {
    return image_to_base64(reference("encoded_" + std::to_string(encoded_++) + ".bin", bytes));
  }

  // Files under the private per-user folders whose bytes hold `needle`.
  std::vector<std::string> files_holding(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(needle) != std::string::npos) out.push_back(entry.path().string());
    }
    return out;
  }
};

// A reply that ends the task, and the failure text the caller gets: exact, or
// only its beginning when `prefix` is set.
struct FailureCase {
  std::string name;
  ProviderReply reply;
  std::string failure;
  bool prefix = false;
};

// For each case: the reply scripted on `path`, one call on a fresh client
// (`make_client`, then `call` with it), the failure text, exactly one POST,
// and a second call for the same task refused without a request.
template <class MakeClient, class Call>
void expect_failures_after_one_post(ProviderRequestSetup& t, const std::string& path,
                                    const std::vector<FailureCase>& cases, MakeClient make_client, Call call) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    t.fake.script(path, {c.reply});
    auto client = make_client();
    const std::size_t posts = t.fake.post_count();
    const std::string failure = failure_text(failure_of([&] { call(*client); }));
    if (c.prefix) {
      EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
    } else {
      EXPECT_EQ(failure, c.failure);
    }
    EXPECT_EQ(t.fake.post_count(), posts + 1);
    EXPECT_EQ(failure_text(failure_of([&] { call(*client); })), "本次生成已停止提交");
    EXPECT_EQ(t.fake.post_count(), posts + 1);
  }
}

}  // namespace kestrune::testing
