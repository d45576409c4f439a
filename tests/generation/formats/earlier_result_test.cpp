// The result of an earlier submission through the image client against the
// loopback provider: read back from the stored reply or queried by GET from a
// checked journal, never submitted again, and never with a key sent to an
// address the active routes do not own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "generation/formats/openai_call.h"
#include "generation/formats/request_format_fixture.h"
#include "records/generation_outcome.h"
#include "records/result_recovery.h"

namespace kestrune {
namespace {

using testing::ProviderFake;
using testing::ProviderReply;
using testing::RequestFormatOptions;
using testing::RequestFormatSetup;

using testing::PROVIDER_GENERATIONS_PATH;
// Compared as a whole with the failure text, so any change to the client's wording has to be
// repeated here.
constexpr const char* STILL_PENDING =
    "E-MJ-PENDING：同步请求未取得完整结果；原记录已保留，请在平台图片记录核对，禁止自动重新生成。";

std::string with_localhost(const std::string& url) {
  const std::string loopback = "127.0.0.1";
  std::string out = url;
  out.replace(out.find(loopback), loopback.size(), "localhost");
  return out;
}

// The stored reply of a finished synchronous request.
ojson stored_image_reply() { return ojson{{"data", ojson::array({{{"b64_json", testing::TINY_PNG_BASE64}}})}}; }

// A task record as the journal keeps it once the task was accepted.
ojson task_record(const ProviderFake& fake, const std::string& create_url, const std::string& task_id) {
  // A complete record whose members agree with each other. The refusal tests below start from it
  // and spoil a single member, so that the expected message can be traced to that member. The
  // payload holds a task id but no image, which leaves a query as the way to the result.
  return ojson{{"protocol", "ruruzode_async"},
               {"model_family", "gpt image2"},
               {"history_id", ""},
               {"create_url", create_url},
               {"payload", {{"task_id", task_id}, {"status", "queued"}}},
               {"base_url", fake.base_url()},
               {"model", "gpt-image-2"},
               {"credential_key", "image"}};
}

// Places the record in the client's request context and makes an ordinary call with empty
// arguments, so the outcome depends on the record. This call sends "sk-call-key" as its key, while
// the route call tested further down takes the key from the key store.
std::string recover(RequestFormatSetup& t, const ojson& record) {
  t.client->request_context().recovery = record;
  return t.call({}, "");
}

// Covers records that are answered from their payload alone. Both request counts must stay at zero
// in the failing cases too: a reply without an image is reported as pending and starts no query.
TEST(EarlierResult, StoredReplyIsTheResultWithoutAnyRequest) {
  struct Case {
    std::string name;
    ojson record;
    // Empty means that the call must succeed and return the tiny PNG.
    std::string failure;
  };
  // The third case has no create_url and still succeeds, because the image in its payload is found
  // first. The last test removes create_url from a record whose payload holds just a task id and
  // status, and there the missing address is an error.
  const std::vector<Case> cases = {
      {"reply-only record",
       {{"retrieval_mode", "response_only"}, {"model", "gpt-image-2"}, {"payload", stored_image_reply()}},
       ""},
      {"Midjourney model in any case", {{"model", "MidJourney-全系列"}, {"payload", stored_image_reply()}}, ""},
      {"task record without its address whose reply holds the image",
       {{"protocol", "ruruzode_async"}, {"model", "gpt-image-2"}, {"payload", stored_image_reply()}},
       ""},
      {"reply without image",
       {{"retrieval_mode", "response_only"}, {"payload", {{"status", "running"}}}},
       STILL_PENDING},
      {"no reply at all", {{"retrieval_mode", "response_only"}, {"model", "gpt-image-2"}}, STILL_PENDING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFormatSetup t;
    std::string result;
    // The result is assigned inside the lambda, so it stays empty when the call throws. On success
    // there is no exception and the failure text is expected to be empty, which lets one
    // comparison serve both outcomes.
    const std::exception_ptr failure = testing::failure_of([&] { result = recover(t, c.record); });
    EXPECT_EQ(failure_text(failure), c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(result, testing::tiny_png_bytes());
    } else {
      EXPECT_TRUE(failure_is<SubmittedTaskError>(failure)) << "the job exists at the service";
    }
    EXPECT_EQ(t.fake.post_count(), 0u);
    EXPECT_EQ(t.fake.get_count(), 0u);
  }
}

// Follows a task from its stored id to its image. Both create addresses must lead to the same
// query path, so the edit address "/v1/images/edits" is not itself extended with the task id.
TEST(EarlierResult, TaskIsQueriedByGetOnlyWithTheCallsKey) {
  struct Case {
    std::string name;
    std::string create_path;
  };
  // An edit task of the relay is queried under its generations entry.
  for (const Case& c : std::vector<Case>{{"generation task", PROVIDER_GENERATIONS_PATH}, {"edit task", "/v1/images/edits"}}) {
    SCOPED_TRACE(c.name);
    RequestFormatSetup t;
    const std::string query = std::string(PROVIDER_GENERATIONS_PATH) + "/t-9";
    // The replies are handed out in order. The first has no image and an unfinished status, which
    // forces a second poll, hence the exact count of two GETs below.
    t.fake.script(query, {ProviderReply::json({{"task_id", "t-9"}, {"status", "processing"}}),
                          ProviderReply::json({{"task_id", "t-9"},
                                               {"status", "succeeded"},
                                               {"data", ojson::array({{{"b64_json", testing::TINY_PNG_BASE64}}})}})});

    EXPECT_EQ(recover(t, task_record(t.fake, t.fake.url(c.create_path), "t-9")), testing::tiny_png_bytes());

    EXPECT_EQ(t.fake.post_count(), 0u) << "nothing is submitted again";
    EXPECT_EQ(t.fake.get_count(query), 2u);
    // Both polls are checked, since the key has to be attached to each query and not just to the
    // first.
    for (const auto& get : t.fake.received(query))
      EXPECT_EQ(testing::header_of(get, "Authorization"), "Bearer sk-call-key");
    // These lines tell the user that an old task is being looked up. The second is compared by its
    // beginning, because the task's state follows the id.
    EXPECT_TRUE(testing::has_line(t.lines(), "正在查询原任务结果。"));
    EXPECT_TRUE(testing::has_line_starting(t.lines(), "原任务恢复异步任务状态：task_id=t-9"));
    // The context takes over the protocol of the record, though the caller set nothing but the
    // recovery member.
    EXPECT_EQ(t.client->request_context().protocol, "ruruzode_async");
  }
}

// Through the route call, as the run resumes a task: the key of the journal's
// own credential from the key store.
TEST(EarlierResult, RouteCallQueriesWithTheKeyOfTheJournalsCredential) {
  // Here the record goes through call_openai_with_failover, which receives no key from the test.
  // The record's credential_key "image" selects it, so the header must carry ROUTE_KEY and not the
  // "sk-call-key" of the direct call.
  RequestFormatSetup t;
  const std::string query = std::string(PROVIDER_GENERATIONS_PATH) + "/t-3";
  t.fake.script(query, {ProviderReply::json({{"status", "succeeded"},
                                             {"data", ojson::array({{{"b64_json", testing::TINY_PNG_BASE64}}})}})});
  t.client->request_context().recovery = task_record(t.fake, t.fake.generation_url(), "t-3");

  EXPECT_EQ(t.client->call_openai_with_failover({}, ""), testing::tiny_png_bytes());
  EXPECT_EQ(t.fake.post_count(), 0u);
  // Asserted rather than expected, because the at(0) below needs a received request.
  ASSERT_EQ(t.fake.get_count(query), 1u);
  EXPECT_EQ(testing::header_of(t.fake.received(query).at(0), "Authorization"),
            std::string("Bearer ") + testing::ROUTE_KEY);
}

TEST(EarlierResult, PointerIsReplacedByItsJournalBeforeAnyKeyIsRead) {
  RequestFormatSetup t;
  ResultTicket ticket(t.out / "r.jpg", t.out / "r.png", "png", "1024x1024");
  // The checkpoint writes the journal file that the compact reference points to, so it has to come
  // before the pointer is used. The second half of the test also reads this file.
  ticket.checkpoint("result", task_record(t.fake, t.fake.generation_url(), "t-5"));
  const std::string query = std::string(PROVIDER_GENERATIONS_PATH) + "/t-5";
  t.fake.script(query, {ProviderReply::json({{"status", "succeeded"},
                                             {"data", ojson::array({{{"b64_json", testing::TINY_PNG_BASE64}}})}})});
  // Members beside the pointer are not the journal's and count for nothing.
  ojson pointer = ticket.compact_reference();
  // These two members would be enough for an answer from the stored reply, as in the first test,
  // and the bytes would be the same. The GET count below is therefore what proves that the journal
  // was followed.
  pointer["retrieval_mode"] = "response_only";
  pointer["payload"] = stored_image_reply();

  EXPECT_EQ(recover(t, pointer), testing::tiny_png_bytes());
  EXPECT_EQ(t.fake.get_count(query), 1u) << "the journal's task was queried";
  EXPECT_EQ(t.fake.post_count(), 0u);

  // A pointer outside the recovery folder is refused before anything is sent.
  t.client->reset_submission();
  // The copy has the same content as the accepted journal, so its place in the output folder is
  // what causes the refusal.
  const auto outside = t.out / (std::string(32, 'b') + ".json");
  testing::write_file(outside, testing::read_file(ticket.path()));
  EXPECT_EQ(testing::failure_message([&] {
              recover(t, ojson{{"recovery_file", outside.string()}});
            }),
            "原任务恢复记录位置无效，禁止重新提交生成");
  // Still the one GET from the first recovery; the refused pointer added none.
  EXPECT_EQ(t.fake.get_count(), 1u);
}

TEST(EarlierResult, StoredBaseAddressDecidesWhereTheKeyGoesWithResultDownloads) {
  struct Case {
    std::string name;
    bool stored_base;
    std::string authorization;
  };
  const std::vector<Case> cases = {{"empty base keeps the route's", false, "Bearer sk-call-key"},
                                   {"stored base of another host", true, "<none>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFormatSetup t;
    // A second route of the configuration, reached as "localhost".
    ojson other = testing::fake_route(t.fake);
    // The localhost addresses must belong to a configured route. Otherwise the record with the
    // localhost base would be refused, as in the next test, before the download is reached.
    other["edit_url"] = with_localhost(t.fake.edit_url());
    other["generation_url"] = with_localhost(t.fake.generation_url());
    t.start(RequestFormatOptions{}, ojson{{"r2", other}});
    const std::string link = t.fake.url("/files/result.png");
    t.fake.script("/files/result.png", {ProviderReply::image_file()});
    ojson record{{"retrieval_mode", "response_only"},
                 {"model", "gpt-image-2"},
                 {"base_url", c.stored_base ? with_localhost(t.fake.base_url()) : ""},
                 {"credential_key", "image"},
                 {"payload", {{"data", ojson::array({{{"url", link}}})}}}};

    EXPECT_EQ(recover(t, record), testing::tiny_png_bytes());
    ASSERT_EQ(t.fake.get_count("/files/result.png"), 1u);
    EXPECT_EQ(testing::header_of(t.fake.received("/files/result.png").at(0), "Authorization"), c.authorization);
    EXPECT_EQ(t.fake.post_count(), 0u);
  }
}

// Each record breaks one condition and must fail with its own message before a request leaves.
// Foreign addresses and credentials are refused as well as records that lack a member the query
// needs.
TEST(EarlierResult, RecordsThatCannotServeARetrievalSendNothing) {
  // A second provider that no route names. It is declared before the cases because one of them
  // captures it by reference, and it counts requests over the whole test.
  ProviderFake stranger;
  struct Case {
    std::string name;
    // A function instead of a finished record, because the addresses depend on the provider that
    // each turn of the loop creates.
    std::function<ojson(const ProviderFake&)> record;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"task address of a host no route owns",
       [&](const ProviderFake& fake) { return task_record(fake, with_localhost(stranger.generation_url()), "t-1"); },
       "原任务记录的服务地址不属于当前线路配置，禁止重新提交生成"},
      {"base address of a host no route owns",
       [](const ProviderFake& fake) {
         // The task address stays a valid one, which shows that the base address is checked
         // separately.
         ojson r = task_record(fake, fake.generation_url(), "t-1");
         r["base_url"] = "https://relay.evil.example/v1";
         return r;
       },
       "原任务记录的服务地址不属于当前线路配置，禁止重新提交生成"},
      {"credential of no route",
       [](const ProviderFake& fake) {
         ojson r = task_record(fake, fake.generation_url(), "t-1");
         r["credential_key"] = "image_elsewhere";
         return r;
       },
       "原任务所用的图片凭证不属于该线路，禁止重新提交生成"},
      {"task without its reply",
       [](const ProviderFake& fake) {
         ojson r = task_record(fake, fake.generation_url(), "t-1");
         r.erase("payload");
         return r;
       },
       "原任务恢复记录缺少payload，无法查询原任务结果，禁止重新提交生成"},
      {"task without its address",
       [](const ProviderFake& fake) {
         ojson r = task_record(fake, fake.generation_url(), "t-1");
         r.erase("create_url");
         return r;
       },
       "原任务恢复记录缺少create_url，无法查询原任务结果，禁止重新提交生成"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFormatSetup t;
    EXPECT_EQ(testing::failure_message([&] { recover(t, c.record(t.fake)); }), c.failure);
    EXPECT_EQ(t.fake.post_count() + t.fake.get_count(), 0u);
  }
  // Checked on the stranger too, since a request sent to the wrong host would not show in the
  // counts of the route's own provider.
  EXPECT_EQ(stranger.post_count() + stranger.get_count(), 0u);
}

}  // namespace
}  // namespace kestrune
