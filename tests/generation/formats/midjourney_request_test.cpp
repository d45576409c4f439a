// Midjourney jobs through the image client against the loopback provider: the
// synchronous request (JSON or multipart, journaled before its reply is
// judged) and the relay task polled by GET, each sent at most once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "core/uregex.h"
#include "generation/formats/openai_call.h"
#include "generation/formats/request_format_fixture.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes_urls.h"
#include "records/generation_outcome.h"

namespace kestrune {
namespace {

using testing::ProviderReply;
using testing::RequestFormatOptions;
using testing::RequestFormatSetup;

using testing::PROVIDER_EDITS_PATH;
using testing::PROVIDER_GENERATIONS_PATH;
// The trailing --stylize flag belongs to the prompt: the expected bodies carry this same text, so
// a client that strips or rewrites the flag fails the comparison.
constexpr const char* MJ_PROMPT = "a ceramic cup on white --stylize 200";
// A legacy spelling of the route's model: the request names the current one.
constexpr const char* MJ_MODEL = "midjourney-全系列";
// It differs from MJ_MODEL only in its capital M, so an exact body comparison tells whether the
// name was mapped or merely passed through. The relay body names another model altogether.
constexpr const char* SENT_MODEL = "Midjourney-全系列";
constexpr const char* PENDING = "E-MJ-PENDING：服务端仍在处理，已保留原记录；请在平台图片记录查看，禁止自动重发。";
constexpr const char* NO_IMAGE = "同步请求未返回图片，保留原任务记录，禁止自动重发";

RequestFormatOptions sync_route() {
  RequestFormatOptions o;
  o.protocol = "midjourney_image";
  o.model = MJ_MODEL;
  // The synchronous protocol is the route's: the Midjourney family's own
  // record always takes the relay.
  o.client_model = "gpt-image-2";
  return o;
}

// A Midjourney client whose thread takes the synchronous protocol, as a
// restored journal gives it: the family's own record always takes the relay.
RequestFormatOptions midjourney_client_on_sync_route() {
  RequestFormatOptions o = sync_route();
  o.client_model.clear();
  return o;
}

RequestFormatOptions relay_route() {
  RequestFormatOptions o;
  o.protocol = "ruruzode_async";
  o.model = MJ_MODEL;
  return o;
}

// The imagine body of a 1024x1024 request.
ojson submit_body(const std::string& prompt) {
  // The size 1024x1024 reaches the provider as the ratio 1:1. Here hd is a JSON false and n a JSON
  // number; the multipart test expects the same eight fields as texts.
  return ojson{{"model", SENT_MODEL},     {"prompt", prompt}, {"version", "8.2"}, {"operation", "imagine"},
               {"aspect_ratio", "1:1"}, {"hd", false},      {"n", 1},           {"response_format", "b64_json"}};
}

// A relay task body of a 1024x1024 request with these reference links.
ojson relay_body(const std::string& prompt, const std::vector<std::string>& links) {
  // The relay takes the ratio under size, not aspect_ratio, and gets no version, operation or hd.
  // With async set, the scripted reply is a task id, not a picture.
  ojson body{{"model", "mj2-midjourney"},     {"prompt", prompt}, {"n", 1}, {"size", "1:1"},
             {"response_format", "b64_json"}, {"async", true}};
  // Without links the key has to be absent: an empty list would make the body unequal to what a
  // text-only request sends.
  if (!links.empty()) body["images"] = links;
  return body;
}

// The pictures of four_images(), the first the tiny PNG.
std::vector<std::string> four_pictures() {
  // The tiny PNG leads because call() hands back the first picture of a reply, and the tests
  // compare that result with tiny_png_bytes().
  std::vector<std::string> out{testing::tiny_png_bytes()};
  for (int i = 2; i <= 4; ++i) out.push_back(testing::png_of(testing::solid(i, 3, {40, 80, 120})));
  return out;
}

// A synchronous reply with four pictures.
ojson four_images() {
  ojson data = ojson::array();
  for (const std::string& picture : four_pictures()) data.push_back(ojson{{"b64_json", base64_encode(picture)}});
  return ojson{{"mj_task_id", "mj-77"}, {"status", "completed"}, {"data", std::move(data)}};
}

TEST(MidjourneySync, WithoutReferencesOneJsonRequestWhoseReplyIsJournaledForReadingAgain) {
  RequestFormatSetup t(midjourney_client_on_sync_route());
  // Set before the call, because the protocol decides whether the synchronous body or a relay task
  // is sent.
  t.client->request_context().protocol = "midjourney_image";
  const auto journal = t.journal_for_next_request();
  t.fake.script(PROVIDER_GENERATIONS_PATH, {ProviderReply::json(four_images())});

  EXPECT_EQ(t.call({}, MJ_PROMPT), testing::tiny_png_bytes());

  ASSERT_EQ(t.fake.post_count(), 1u);
  const auto sent = t.fake.received(PROVIDER_GENERATIONS_PATH).at(0);
  EXPECT_EQ(sent.json(), submit_body(MJ_PROMPT));
  EXPECT_EQ(testing::header_of(sent, "Authorization"), "Bearer sk-call-key");
  EXPECT_EQ(testing::header_of(sent, "Content-Type"), "application/json");

  const ImageRequestContext& context = t.client->request_context();
  EXPECT_TRUE(context.mj_sync);
  // full_match demands the whole timestamp, with an offset and a fraction of either six digits or
  // none. A time part of 09:30:00+08:00 passes; 09:30:00Z and 09:30:00.123+08:00 do not.
  EXPECT_TRUE(Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d)").full_match(context.mj_requested_at))
      << context.mj_requested_at;
  EXPECT_EQ(context.task_id, "mj-77");
  ASSERT_TRUE(context.result_images.has_value());
  EXPECT_EQ(*context.result_images, four_pictures()) << "every picture, as sent";

  const ojson stored = testing::read_journal(journal);
  EXPECT_EQ(stored.value("retrieval_mode", ""), "response_only");
  EXPECT_EQ(stored.value("submitted_at", ""), context.mj_requested_at);
  EXPECT_EQ(stored.value("payload", ojson()), four_images());
  EXPECT_EQ(stored.value("retrievable", false), true);
}

TEST(MidjourneySync, ReferencesGoAsOneMultipartFormAndTheirFilesAreClosedAfterwards) {
  RequestFormatSetup t(midjourney_client_on_sync_route());
  t.client->request_context().protocol = "midjourney_image";
  // The third argument gives a file's bytes; 1.png takes the default, the tiny PNG. The short
  // texts are no real pictures, so the form shows that bytes go out unaltered and types follow the
  // suffix.
  const std::vector<std::filesystem::path> refs = {t.reference("1.png"), t.reference("2.jpg", "", "jpeg-2"),
                                                   t.reference("3.webp", "", "webp-3")};
  t.fake.script(PROVIDER_EDITS_PATH, {ProviderReply::json(four_images())});

  EXPECT_EQ(t.call(refs, MJ_PROMPT), testing::tiny_png_bytes());

  ASSERT_EQ(t.fake.post_count(), 1u);
  const auto sent = t.fake.received(PROVIDER_EDITS_PATH).at(0);
  // Each row is name, value, file name and content type. hd and n turn into the texts false and 1,
  // and the references come last as image[] parts in the order given.
  testing::expect_form(sent, {{"model", SENT_MODEL, "", ""},
                              {"prompt", MJ_PROMPT, "", ""},
                              {"version", "8.2", "", ""},
                              {"operation", "imagine", "", ""},
                              {"aspect_ratio", "1:1", "", ""},
                              {"hd", "false", "", ""},
                              {"n", "1", "", ""},
                              {"response_format", "b64_json", "", ""},
                              {"image[]", testing::tiny_png_bytes(), "1.png", "image/png"},
                              {"image[]", "jpeg-2", "2.jpg", "image/jpeg"},
                              {"image[]", "webp-3", "3.webp", "image/webp"}});
  EXPECT_EQ(testing::header_of(sent, "Authorization"), "Bearer sk-call-key");
  EXPECT_TRUE(text::starts_with(testing::header_of(sent, "Content-Type"), "multipart/form-data"));
  for (const auto& ref : refs) EXPECT_EQ(testing::open_handles_of(ref), 0u) << ref;

  // A post that fails on the way closes them as well, and is not sent again.
  t.client->reset_submission();
  // The provider takes in the request and then drops the connection, so the client cannot know
  // whether a job was started. That is the case in which sending again could create a second one.
  t.fake.script(PROVIDER_EDITS_PATH, {ProviderReply::failing(testing::ProviderFault::reset_after_request)});
  EXPECT_FALSE(testing::failure_message([&] { t.call(refs, MJ_PROMPT); }).empty());
  // One post from each of the two calls; a third would mean the broken one was repeated.
  EXPECT_EQ(t.fake.post_count(), 2u);
  for (const auto& ref : refs) EXPECT_EQ(testing::open_handles_of(ref), 0u) << ref;
}

// Each reply ends in a failure, yet the journal must already hold its payload. Pending replies
// raise a SubmittedTaskError, the others a different failure; in either case only one post is
// made.
TEST(MidjourneySync, RepliesAreJournaledBeforeTheyAreJudged) {
  struct Case {
    std::string name;
    ProviderReply reply;
    std::string failure;
    bool submitted_task;
  };
  const ojson error_map{{"error", {{"code", "generation_pending"}, {"message", "still drawing"}}}};
  // The marker counts in status, in error as text, in the code inside an error map, or in the
  // top-level code, whatever its case. One reply also has the status running, so there the code
  // alone decides; with HTTP 500 the marker still wins. Inside a list it is not looked for.
  const std::vector<Case> cases = {
      {"status in capitals", ProviderReply::json({{"status", "GENERATION_PENDING"}}), PENDING, true},
      {"error text", ProviderReply::json({{"error", "generation_pending"}}), PENDING, true},
      {"error map code", ProviderReply::json(error_map), PENDING, true},
      {"reply code", ProviderReply::json({{"code", "Generation_Pending"}, {"status", "running"}}), PENDING, true},
      {"pending with status 500", ProviderReply::json({{"status", "generation_pending"}}, 500), PENDING, true},
      {"status 500", ProviderReply::json({{"message", "上游繁忙"}}, 500), "HTTP-500 {\"message\": \"上游繁忙\"}",
       false},
      {"status 403", ProviderReply::error(403, "forbidden"),
       "HTTP-403 {\"error\": {\"message\": \"forbidden\", \"type\": \"invalid_request_error\"}}", false},
      {"no image", ProviderReply::json({{"status", "completed"}, {"data", ojson::array()}}), NO_IMAGE, false},
      {"a list is never pending", ProviderReply::json(ojson::array({{{"status", "generation_pending"}}})), NO_IMAGE,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFormatSetup t(sync_route());
    const auto journal = t.journal_for_next_request();
    t.fake.script(PROVIDER_GENERATIONS_PATH, {c.reply});

    const std::exception_ptr failure = testing::failure_of([&] { t.call({}, MJ_PROMPT); });
    EXPECT_EQ(failure_text(failure), c.failure);
    EXPECT_EQ(failure_is<SubmittedTaskError>(failure), c.submitted_task);
    EXPECT_EQ(t.fake.post_count(), 1u);
    const ojson stored = testing::read_journal(journal);
    // Comparing with the parsed body covers error statuses and the list as well: what is journaled
    // is the reply itself, not the verdict on it.
    EXPECT_EQ(stored.value("payload", ojson()), ojson::parse(c.reply.body));
    EXPECT_EQ(stored.value("retrieval_mode", ""), "response_only");
  }
}

TEST(MidjourneyRelay, TaskCreatedOnceAndPolledByGet) {
  struct Case {
    std::string name;
    bool references;
    std::string create_path;
    std::string context;
  };
  const std::vector<Case> cases = {{"image to image", true, PROVIDER_EDITS_PATH, "图生图"},
                                   {"text to image", false, PROVIDER_GENERATIONS_PATH, "文生图"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFormatSetup t(relay_route());
    // The relay reads references only by public link: these photos have
    // theirs already, so nothing goes to the image host.
    std::vector<std::filesystem::path> refs;
    std::vector<std::string> links;
    if (c.references) {
      links = {"https://cdn.example.test/a.png", "https://cdn.example.test/b.png"};
      refs = {t.reference("a.png", links[0]), t.reference("b.png", links[1])};
    }
    t.fake.script(c.create_path, {ProviderReply::task("mj-task-1")});
    // A Midjourney task is queried under the address it was created at.
    const std::string query = c.create_path + "/mj-task-1";
    // The first answer is processing and the second succeeded with a picture, so exactly two GETs
    // are expected: one fewer would stop before the picture, one more would query a finished task.
    t.fake.script(query, {ProviderReply::json({{"task_id", "mj-task-1"}, {"status", "processing"}}),
                          ProviderReply::json({{"task_id", "mj-task-1"},
                                               {"status", "succeeded"},
                                               {"data", ojson::array({{{"b64_json", testing::TINY_PNG_BASE64}}})}})});

    EXPECT_EQ(t.call(refs, MJ_PROMPT), testing::tiny_png_bytes());

    EXPECT_EQ(t.fake.post_count(), 1u);
    EXPECT_EQ(t.fake.get_count(query), 2u);
    const auto sent = t.fake.received(c.create_path).at(0);
    // The body is JSON even at the edits address, because the references travel as links and not
    // as files. In the text case links is empty and relay_body() leaves images out.
    EXPECT_EQ(sent.json(), relay_body(MJ_PROMPT, links));
    EXPECT_EQ(testing::header_of(sent, "Content-Type"), "application/json");
    for (const auto& get : t.fake.received(query))
      EXPECT_EQ(testing::header_of(get, "Authorization"), "Bearer sk-call-key");
    EXPECT_TRUE(testing::has_line_starting(t.lines(), c.context + "异步任务状态：task_id=mj-task-1"));
  }
}

// A creation answered with an error status names no task, so the call ends with one post and no
// GET.
TEST(MidjourneyRelay, AnsweredErrorStatusEndsWithItsCode) {
  struct Case {
    std::string name;
    ProviderReply reply;
    std::string failure;
  };
  // Unlike the synchronous failures these texts leave out the reply's body: busy and bad prompt
  // appear nowhere in them. The 400 gets a refusal text in front of its code, while 500 and 404
  // give the bare code.
  const std::vector<Case> cases = {
      {"500 without task", ProviderReply::json({{"message", "busy"}}, 500), "HTTP-500"},
      {"404 page", testing::not_found_page(), "HTTP-404"},
      {"refusal", ProviderReply::error(400, "bad prompt"), "图片提交被拒绝 HTTP-400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFormatSetup t(relay_route());
    t.fake.script(PROVIDER_GENERATIONS_PATH, {c.reply});
    EXPECT_EQ(testing::failure_message([&] { t.call({}, MJ_PROMPT); }), c.failure);
    EXPECT_EQ(t.fake.post_count(), 1u);
    EXPECT_EQ(t.fake.get_count(), 0u);
  }
}

// Each case must fail while the body is being prepared. references and public_links say how many
// photos go along and whether they have links.
TEST(Midjourney, ARefusedBodySendsNothing) {
  struct Case {
    std::string name;
    RequestFormatOptions route;
    std::string size;
    std::string prompt;
    std::size_t references;
    bool public_links;
    std::string failure;
  };
  // 100x1500 is 1:15, and 15 exceeds the limit of 14. --ar 16:9 contradicts 1024x1024, which is
  // 1:1. Six references are one more than the five allowed. The prompt of two spaces counts as
  // blank, and auto names no size from which a ratio could be taken.
  const std::vector<Case> cases = {
      {"synchronous, blank prompt", sync_route(), "1024x1024", "  ", 0, true, "提示词不能为空"},
      {"synchronous, no size", sync_route(), "auto", MJ_PROMPT, 0, true, "E-IMAGE-SIZE"},
      {"synchronous, six references", sync_route(), "1024x1024", MJ_PROMPT, 6, true, "Midjourney最多5张参考图"},
      {"relay, a ratio beyond 14", relay_route(), "100x1500", MJ_PROMPT, 0, true, "E-IMAGE-RATIO"},
      {"relay, --ar against the size", relay_route(), "1024x1024", "a cup --ar 16:9", 0, true, "E-IMAGE-RATIO"},
      {"relay, a photo without a link and no host key", relay_route(), "1024x1024", MJ_PROMPT, 1, false,
       "E-REFERENCE-UPLOAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFormatOptions route = c.route;
    route.size = c.size;
    RequestFormatSetup t(route);
    // Removes the image host's key, so a photo without a link cannot be uploaded to get one. The
    // other cases fail for their own reasons and do not depend on it.
    t.keys.set("QVRN_FREEIMAGE_API_KEY", std::nullopt);
    std::vector<std::filesystem::path> refs;
    for (std::size_t i = 1; i <= c.references; ++i) {
      const std::string name = std::to_string(i) + ".png";
      refs.push_back(t.reference(name, c.public_links ? "https://cdn.example.test/" + name : ""));
    }
    EXPECT_EQ(testing::failure_message([&] { t.call(refs, c.prompt); }),
              "OpenAI兼容模式全部尝试失败：" + c.failure + "；" + testing::STANDARD_ROUTE_HINT);
    EXPECT_EQ(t.fake.post_count(), 0u);
    EXPECT_FALSE(t.client->request_context().mj_sync) << "marked only once a request is under way";
  }
}

// Through the run's entry point: the route's key and generation address, the
// journal the run gives the request, and one POST.
TEST(MidjourneySync, RunEntryPointSendsOnceAndJournalsTheReply) {
  RequestFormatSetup t(sync_route());
  const auto journal = t.journal_for_next_request();
  t.fake.script(PROVIDER_GENERATIONS_PATH, {ProviderReply::json(four_images())});

  EXPECT_EQ(t.client->generate_from_text(MJ_PROMPT), testing::tiny_png_bytes());

  ASSERT_EQ(t.fake.post_count(), 1u);
  const auto sent = t.fake.received(PROVIDER_GENERATIONS_PATH).at(0);
  EXPECT_EQ(sent.json(), submit_body(MJ_PROMPT));
  EXPECT_EQ(testing::header_of(sent, "Authorization"), std::string("Bearer ") + testing::ROUTE_KEY);
  const ojson stored = testing::read_journal(journal);
  EXPECT_EQ(stored.value("payload", ojson()), four_images());
  EXPECT_EQ(stored.value("retrieval_mode", ""), "response_only");
  // The task id also stands beside the payload at the top level of the journal, where it can be
  // found without parsing the reply.
  EXPECT_EQ(stored.value("mj_task_id", ""), "mj-77");
}

}  // namespace
}  // namespace kestrune
