#pragma once
// Shared set-up of the request-format tests of the compatibility chain, the
// Midjourney requests and the retrieval of earlier submissions: an image client
// whose one route points at a loopback provider, reference images on disk (with
// their public-address side files when asked), the journal of the thread's
// request, and the reading of what the provider received.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base64_decode.h"
#include "core/failure_is.h"
#include "core/json_text.h"
#include "fakes/provider_fake.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "generation/image_client_test_support.h"
#include "generation/formats/openai_call.h"
#include "records/result_recovery.h"
#include "support/test_support.h"

namespace kestrune::testing {

inline constexpr const char* CALL_KEY = "sk-call-key";
// The route's key in the key store, which the route layer hands to a call.
inline constexpr const char* ROUTE_KEY = "sk-route-key";
// The route hint of the final failure on every relay protocol the tests use.
inline constexpr const char* STANDARD_ROUTE_HINT =
    "提示：当前使用苍原标准图片线路；有参考图走images/edits，无参考图走images/generations。";

// A gateway's "not found" page: an answer, not a refusal of the job.
inline ProviderReply not_found_page() {
  ProviderReply r;
  r.status = 404;
  r.body = "404 page not found";
  r.content_type = "text/plain";
  return r;
}

inline std::string header_of(const ProviderRequest& r, const std::string& name) {
  return r.header(name).value_or("<none>");
}

// One multipart field as the provider should receive it; an empty type is
// not checked.
struct ExpectedField {
  std::string name, data, filename, type;
};

inline void expect_form(const ProviderRequest& sent, const std::vector<ExpectedField>& expected) {
  ASSERT_EQ(sent.fields.size(), expected.size()) << ::testing::PrintToString(sent.field_names());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name + " #" + std::to_string(i));
    EXPECT_EQ(sent.fields[i].name, expected[i].name);
    EXPECT_EQ(sent.fields[i].data, expected[i].data);
    EXPECT_EQ(sent.fields[i].filename, expected[i].filename);
    if (!expected[i].type.empty()) {
      EXPECT_EQ(sent.fields[i].content_type, expected[i].type);
    }
  }
}

struct RequestFormatOptions {
  std::string protocol = "ruruzode_async";
  std::string model = "flux-kontext-pro";
  // The route's address; empty: the fake's edit endpoint.
  std::string base_url;
  std::string quality = "high";
  std::string size = "1024x1024";
  long long timeout = 180;
  std::string credential_key = "image";
  // The model the client is built with; empty: `model`. A Midjourney id makes
  // the client's family "midjourney", whose record always takes the relay
  // protocol; a route of another protocol needs a client of another family.
  std::string client_model;
};

struct RequestFormatSetup {
  PrivateUserFolders folders;
  KeyGuard keys;
  RoutesGuard routes;
  ProviderFake fake;
  LogLines log;
  ManualClock clock;
  std::unique_ptr<MultiProviderImageClient> client;
  fs::path refs = folders / "参考图";
  fs::path out = folders / "输出";

  explicit RequestFormatSetup(const RequestFormatOptions& o = {}) { start(o); }

  // The route record the client is built on (the active route of the runtime
  // configuration) and the client itself.
  void start(const RequestFormatOptions& o, ojson extra_routes = ojson::object()) {
    ojson route = fake_route(fake, o.protocol, o.credential_key);
    if (!o.base_url.empty()) route["edit_url"] = o.base_url;
    route["models"] = ojson{{"1K", o.model}, {"2K", o.model}, {"4K", o.model}};
    route["families"] = families_like(route);
    ojson all = ojson::object();
    all["r1"] = route;
    for (auto it = extra_routes.begin(); it != extra_routes.end(); ++it) all[it.key()] = it.value();
    routes.use(all, "r1");
    keys.set("QVRN_IMAGE_API_KEY", ROUTE_KEY);
    set_family_keys(keys, ROUTE_KEY);
    ImageClientSettings s = relay_settings(o.client_model.empty() ? o.model : o.client_model, o.size);
    s.base_url = route["edit_url"].get<std::string>();
    s.quality = o.quality;
    s.timeout = o.timeout;
    s.log_callback = log.callback();
    client.reset();
    client = std::make_unique<MultiProviderImageClient>(s);
    client->set_timing(clock.timing());
    client->reset_submission();
  }

  // A reference image file (the tiny PNG unless given), with a public
  // address in "<name>.url" when one is given.
  fs::path reference(const std::string& name, const std::string& public_url = {}, std::string bytes = {}) {
    fs::create_directories(refs);
    const fs::path p = refs / name;
    write_file(p, bytes.empty() ? tiny_png_bytes() : bytes);
    if (!public_url.empty()) write_file(refs / (name + ".url"), public_url + "\n");
    return p;
  }

  // Gives the thread's next request a journal and returns its path.
  fs::path journal_for_next_request() {
    fs::create_directories(out);
    ResultTicket& ticket = client->set_result_destination(out / "结果.jpg", out / "结果.png", "png", "1024x1024");
    return ticket.path();
  }

  std::string call(const std::vector<fs::path>& paths, const std::string& prompt = "白色背景上的陶瓷杯",
                   std::optional<std::string> key = std::string(CALL_KEY)) {
    return client->call_openai(paths, prompt, std::move(key));
  }

  std::vector<std::string> lines() const { return log.lines(); }
};

// The failure text of a call, "" when it returns.
template <class Call>
std::string failure_message(Call&& call) {
  return failure_text(failure_of(std::forward<Call>(call)));
}

inline ojson read_journal(const fs::path& path) {
  auto parsed = parse_json(read_file(path));
  return parsed ? *parsed : ojson();
}

// How many of this process's open files are `path`.
inline std::size_t open_handles_of(const fs::path& path) {
  std::size_t count = 0;
  const fs::path wanted = fs::weakly_canonical(path);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == wanted) ++count;
  }
  return count;
}

}  // namespace kestrune::testing
