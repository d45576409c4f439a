// A provider that echoes the caller's key in its reply (a refusal quoting it, a
// gateway page quoting the Authorization header, a reply without an image that
// names it) must not get that key anywhere it lasts or is shown: not into a
// journal, the task history or any other file under the per-user folders, not
// into the run log or the run's checkpoint records, and not into the failure
// the caller gets. Each task runs against the loopback provider, once with the
// key echoed and once with a twin reply that says "***" where the key stood:
// both must end the same way, so masking changes the key and nothing else
// (failure text, code and public wording).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"
#include "core/text.h"
#include "fakes/provider_replies.h"
#include "generation/provider_request_fixture.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "records/task_tracking.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ProviderReply;

// The user's own key: set on the client, never in the key store.
constexpr const char* kUserKey = "sk-echo-user-7Qx2mVt9Lp4Zr8Kd";
// A route's key: in the key store only.
constexpr const char* kRouteKey = "sk-echo-route-3Hn6Wc1Yb5Ja0Fs";

// Every message of a failure and of each failure it was raised from.
std::string failure_chain_text(const std::exception_ptr& failure) {
  std::string out;
  std::vector<std::exception_ptr> pending{failure};
  std::vector<std::exception_ptr> seen;
  while (!pending.empty()) {
    std::exception_ptr item = pending.back();
    pending.pop_back();
    if (!item || std::find(seen.begin(), seen.end(), item) != seen.end()) continue;
    seen.push_back(item);
    visit_failure(item, [&](const FailureView& v) {
      out += v.text + "\n";
      pending.insert(pending.end(), {v.cause, v.context, v.reason});
      pending.insert(pending.end(), v.arguments.begin(), v.arguments.end());
    });
  }
  return out;
}

// How a provider kind is set up and how one task of it runs.
struct ProviderKind {
  std::string name;
  std::string path;  // where its one submission goes
  std::string key;   // the key the request carries
  std::function<std::unique_ptr<MultiProviderImageClient>(testing::ProviderRequestSetup&)> make;
  std::function<std::string(MultiProviderImageClient&, const std::vector<fs::path>&)> run;
};

// An OpenAI-kind client whose one route lives on the fake.
std::unique_ptr<MultiProviderImageClient> routed_client(testing::ProviderRequestSetup& t, const std::string& protocol,
                                                        const std::string& model) {
  ojson route = testing::fake_route(t.fake, protocol);
  route["models"] = ojson{{"1K", model}, {"2K", model}, {"4K", model}};
  t.route.use(route, protocol, route["models"]);
  return t.client("中转站", kUserKey, t.fake.edit_url(), model);
}

// A route call with the client's own key, inside its task-history record (as
// a task that brings its key does).
std::string own_key_task(MultiProviderImageClient& client, const std::vector<fs::path>& refs) {
  return tracked(client, [&] { return client.call_openai(refs, "白色背景上的陶瓷杯"); });
}

std::vector<ProviderKind> kinds() {
  return {
      {"OpenAI-kind native", testing::PROVIDER_EDITS_PATH, kUserKey,
       [](testing::ProviderRequestSetup& t) { return routed_client(t, "openai_image", "gpt-image-2"); },
       own_key_task},
      {"OpenAI-kind native, route key from the key store", testing::PROVIDER_EDITS_PATH, kRouteKey,
       [](testing::ProviderRequestSetup& t) { return routed_client(t, "openai_image", "gpt-image-2"); },
       [](MultiProviderImageClient& client, const std::vector<fs::path>& refs) {
         return client.generate_from_images(refs, "白色背景上的陶瓷杯");
       }},
      {"compatibility chain", testing::PROVIDER_EDITS_PATH, kUserKey,
       [](testing::ProviderRequestSetup& t) { return routed_client(t, "ruruzode_async", "flux-kontext-pro"); },
       own_key_task},
      {"Gemini", testing::gemini_generate_path("gemini-3.1-flash-image"), kUserKey,
       [](testing::ProviderRequestSetup& t) {
         return t.client("Gemini", kUserKey, t.fake.url(testing::GEMINI_ROOT), "gemini-3.1-flash-image");
       },
       [](MultiProviderImageClient& client, const std::vector<fs::path>& refs) {
         return client.generate_from_images(refs, "白色背景上的陶瓷杯");
       }},
      {"Volcengine Ark", testing::ARK_GENERATIONS_PATH, kUserKey,
       [](testing::ProviderRequestSetup& t) {
         return t.client("火山引擎", kUserKey, t.fake.url(testing::ARK_GENERATIONS_PATH), "doubao-seedream-4-0-250828");
       },
       [](MultiProviderImageClient& client, const std::vector<fs::path>& refs) {
         return client.generate_from_images(refs, "白色背景上的陶瓷杯");
       }},
  };
}

ProviderReply text_page(int status, const std::string& body) {
  ProviderReply r;
  r.status = status;
  r.body = body;
  r.content_type = "text/html";
  return r;
}

// The replies, each echoing `key` ("***" for the twin).
struct Echo {
  std::string name;
  std::function<ProviderReply(const std::string& key)> reply;
};

std::vector<Echo> echoes() {
  return {
      {"401 JSON", [](const std::string& key) { return ProviderReply::error(401, "Incorrect API key provided: " + key); }},
      {"500 text",
       [](const std::string& key) {
         return text_page(500, "<html><body>Internal error. Request headers: Authorization: Bearer " + key +
                                   "</body></html>");
       }},
      {"502 text",
       [](const std::string& key) {
         return text_page(502, "<html><body>502 Bad Gateway (upstream refused Authorization: Bearer " + key +
                                   ")</body></html>");
       }},
      {"200 JSON without an image",
       [](const std::string& key) {
         return ProviderReply::json(ojson{{"created", 1767225600},
                                          {"data", ojson::array()},
                                          {"candidates", ojson::array()},
                                          {"message", "no image was made for key " + key}});
       }},
  };
}

// What one task left behind.
struct TaskEnd {
  std::exception_ptr failure;
  std::vector<std::string> checkpoints;  // the run hook's records, as text
};

TaskEnd run_task(testing::ProviderRequestSetup& t, const ProviderKind& kind, const ProviderReply& reply,
                 const std::vector<fs::path>& refs) {
  t.fake.script(kind.path, {reply});
  auto client = kind.make(t);
  client->reset_submission();
  testing::CheckpointLog hook;
  client->request_context().checkpoint = hook.hook();
  client->request_context().task_label = "杯子";
  client->set_result_destination(t.home / "out" / "杯子.png", t.home / "out" / "杯子_png.png", "png", "1024x1024");
  TaskEnd end;
  end.failure = testing::failure_of([&] { kind.run(*client, refs); });
  for (const auto& [phase, record] : hook.calls) end.checkpoints.push_back(phase + " " + dumps(record));
  return end;
}

TEST(ProviderKeyEcho, AnEchoedKeyLandsInNoFileLogOrFailureAndNothingElseChanges) {
  for (const ProviderKind& kind : kinds()) {
    for (const Echo& echo : echoes()) {
      SCOPED_TRACE(kind.name + " / " + echo.name);
      testing::ProviderRequestSetup t;
      testing::KeyGuard keys;
      keys.set("QVRN_IMAGE_API_KEY", std::string(kRouteKey));
      const std::vector<fs::path> refs = {t.reference("front.png", testing::tiny_png_bytes())};

      const std::size_t posts = t.fake.post_count(kind.path);
      const TaskEnd echoed = run_task(t, kind, echo.reply(kind.key), refs);
      ASSERT_TRUE(echoed.failure);
      EXPECT_EQ(t.fake.post_count(kind.path), posts + 1) << "the task reached the provider once";

      // The raised failure, with everything it was raised from.
      const std::string chain = failure_chain_text(echoed.failure);
      EXPECT_EQ(chain.find(kind.key), std::string::npos) << chain;
      // Run log, run records, and every file under the per-user folders
      // (journals, task history).
      for (const auto& line : t.log.lines()) EXPECT_EQ(line.find(kind.key), std::string::npos) << line;
      for (const auto& record : echoed.checkpoints) EXPECT_EQ(record.find(kind.key), std::string::npos) << record;
      EXPECT_FALSE(t.files_holding("create_url").empty()) << "the task's journal is among the files searched";
      for (const std::string& file : t.files_holding(kind.key)) ADD_FAILURE() << "key recorded in " << file;

      // The twin reply ends the task exactly the same way.
      const TaskEnd twin = run_task(t, kind, echo.reply("***"), refs);
      ASSERT_TRUE(twin.failure);
      EXPECT_EQ(failure_text(echoed.failure), failure_text(twin.failure));
      EXPECT_EQ(chain, failure_chain_text(twin.failure));
      EXPECT_EQ(error_code(echoed.failure), error_code(twin.failure));
      EXPECT_EQ(public_message(echoed.failure), public_message(twin.failure));
      // The code is the one the unmasked text gives.
      EXPECT_EQ(error_code(echoed.failure),
                error_code(text::replace_all(failure_text(echoed.failure), "***", kind.key)));
    }
  }
}

TEST(ProviderKeyEcho, AStoredRefusalKeepsItsTextWithTheKeyMasked) {
  testing::ProviderRequestSetup t;
  const ProviderKind gemini = kinds()[3];
  const std::vector<fs::path> refs = {t.reference("front.png", testing::tiny_png_bytes())};
  run_task(t, gemini, ProviderReply::error(401, std::string("Incorrect API key provided: ") + kUserKey), refs);
  // The journal keeps the provider's reply, so the refusal can still be read.
  EXPECT_FALSE(t.files_holding("Incorrect API key provided: ***").empty());
  EXPECT_TRUE(t.files_holding(kUserKey).empty());
}

TEST(ProviderKeyEcho, ATaskQueryEchoingTheKeyIsMaskedToo) {
  testing::ProviderRequestSetup t;
  auto client = routed_client(t, "ruruzode_async", "gpt-image-2");
  t.fake.relay_task(testing::PROVIDER_GENERATIONS_PATH, testing::PROVIDER_GENERATIONS_PATH, "task-echo",
                    {ProviderReply::task_failed("task-echo", "failed", std::string("key ") + kUserKey + " is suspended")});
  client->reset_submission();
  client->set_result_destination(t.home / "out" / "a.png", t.home / "out" / "a_png.png", "png", "1024x1024");
  const std::exception_ptr failure = testing::failure_of([&] { own_key_task(*client, {}); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(t.fake.get_count(testing::PROVIDER_GENERATIONS_PATH + std::string("/task-echo")), 1u);
  const std::string chain = failure_chain_text(failure);
  EXPECT_NE(chain.find("key *** is suspended"), std::string::npos) << chain;
  EXPECT_EQ(chain.find(kUserKey), std::string::npos) << chain;
  for (const auto& line : t.log.lines()) EXPECT_EQ(line.find(kUserKey), std::string::npos) << line;
  EXPECT_TRUE(t.files_holding(kUserKey).empty());
}

}  // namespace
}  // namespace kestrune
