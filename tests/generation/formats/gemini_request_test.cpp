// Gemini against the loopback provider: generateContent for image-to-image and
// the Interactions endpoint for text-to-image. Each request is checked the way
// the service checks it (key in "x-goog-api-key", never in the address; body
// members in order), each reply shape is read back, and every failure ends
// the task after its one POST.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64_decode.h"
#include "core/error.h"
#include "core/json_text.h"
#include "core/text.h"
#include "imaging/image_bytes_urls.h"
#include "images/image_fixtures.h"
#include "generation/formats/openai_call.h"
#include "generation/client/provider_errors.h"
#include "generation/provider_request_fixture.h"
#include "generation/sizes/size_model.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::failure_of;
using testing::ProviderFault;
using testing::ProviderReply;
using testing::TINY_PNG_BASE64;

// The recording test searches journals, log lines and files for this exact text, so it must not
// occur in other test data.
constexpr const char* kGeminiKey = "AIzaSy-test-gemini-key-7f3c";
constexpr const char* kGeminiModel = "gemini-3.1-flash-image";
// Non-ASCII text with an inner and a trailing line break. The body comparisons thereby show that
// the prompt is sent without trimming or rewriting.
const std::string kGeminiPrompt = "白色背景上的陶瓷杯\n第二行：保持杯柄朝右\n";

// Adds Gemini clients to the shared provider setup. The provider outlives the clients built from
// it, so tests that loop over cases compare request counts before and after a call or add them up
// at the end.
struct GeminiSetup : testing::ProviderRequestSetup {
  std::unique_ptr<MultiProviderImageClient> gemini(const std::string& base_path = testing::GEMINI_ROOT,
                                                   const std::string& size = "1024x1024") {
    return client("Gemini", kGeminiKey, fake.url(base_path), kGeminiModel, size);
  }
  // Depends on the model name, so scripts and checks have to use the same model as the client.
  std::string generate_path() const { return testing::gemini_generate_path(kGeminiModel); }
};

// ---- generateContent ---------------------------------------------------------------

TEST(GeminiGenerateContent, TheKeyTravelsInAHeaderAndTheReferencesFollowThePromptInOrder) {
  // Sends the same prompt under three spellings of the base address and compares the complete
  // body. The trailing slashes must not reach the posted path: "/v1beta", "/v1beta/" and
  // "/v1beta///" all end at the one path scripted here.
  GeminiSetup t;
  const std::string png = testing::png_of(testing::solid(8, 6, {10, 200, 30}));
  const std::string jpeg = testing::jpeg_of(testing::photo(16, 12));
  // The upper-case extension of the second file checks that the MIME type does not depend on
  // letter case; it must come out as image/jpeg.
  const std::vector<fs::path> refs = {t.reference("front.png", png), t.reference("side.JPG", jpeg)};

  struct Case {
    std::string base_path;
    std::vector<fs::path> refs;
  };
  const std::vector<Case> cases = {
      {"/v1beta/", refs},
      {"/v1beta", refs},
      {"/v1beta///", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_path);
    t.fake.script(t.generate_path(), {testing::gemini_content_reply()});
    auto client = t.gemini(c.base_path);
    // The provider is shared by all turns, so the count is taken before the call and must grow by
    // exactly one.
    const std::size_t before = t.fake.post_count();
    EXPECT_EQ(call_gemini(*client, c.refs, kGeminiPrompt), testing::tiny_png_bytes());
    ASSERT_EQ(t.fake.post_count(), before + 1);

    const testing::ProviderRequest sent = t.fake.received(t.generate_path()).back();
    EXPECT_EQ(testing::gemini_generate_content_faults(sent, kGeminiKey), std::vector<std::string>{});
    EXPECT_TRUE(sent.query.empty()) << "nothing after the method name, no ?key=";
    EXPECT_EQ(sent.header("x-goog-api-key").value_or(""), kGeminiKey);
    EXPECT_FALSE(sent.header("Authorization").has_value());
    EXPECT_EQ(sent.header("Content-Type").value_or(""), "application/json");

    // The expected body is built in the order the service is meant to receive it: the prompt
    // first, then the references as listed. With no references the prompt is the single part.
    ojson parts = ojson::array({ojson{{"text", kGeminiPrompt}}});
    for (const fs::path& ref : c.refs) {
      parts.push_back(ojson{{"inline_data", {{"mime_type", get_mime_type(ref)}, {"data", image_to_base64(ref)}}}});
    }
    const ojson expected{{"contents", ojson::array({ojson{{"parts", parts}}})}};
    // Compared as text and not as values, because the order of the members has to match as well.
    EXPECT_EQ(dumps(sent.json()), dumps(expected));
  }
  // The MIME types of the two references, in list order.
  const testing::ProviderRequest first = t.fake.received(t.generate_path()).front();
  // The front request belongs to the first case, which had both references, so one prompt and two
  // images give three parts.
  const ojson parts = first.json()["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1]["inline_data"]["mime_type"], "image/png");
  EXPECT_EQ(parts[2]["inline_data"]["mime_type"], "image/jpeg");
  // The decoded images must equal the file contents byte for byte, so the references are sent
  // without being encoded anew.
  EXPECT_EQ(testing::gemini_inline_images(first), (std::vector<std::string>{png, jpeg}));
}

// Fixes which image is taken when a reply holds several or spells the member in two ways. The
// sample bytes are plain text and no real images, so the call must return what it decoded without
// changing it.
TEST(GeminiGenerateContent, TheFirstInlineImageOfTheCandidatesIsTheResult) {
  GeminiSetup t;
  const std::string first_bytes = "first-image-bytes";
  const std::string second_bytes = "second-image-bytes!";
  const ojson text_only = testing::gemini_candidate(ojson::array({ojson{{"text", "只有文字"}}}));
  auto inline_part = [&t](const std::string& member, const std::string& bytes) {
    return ojson{{member, {{"mimeType", "image/png"}, {"data", t.base64(bytes)}}}};
  };
  std::string wrapped;  // the tiny PNG's base64 in lines of 20, with stray marks
  const std::string plain = TINY_PNG_BASE64;
  // Puts a line break, a star and a space after each piece. Text of 50 characters would give
  // pieces of 20, 20 and 10, since substr stops at the end of the string.
  for (std::size_t at = 0; at < plain.size(); at += 20) wrapped += plain.substr(at, 20) + "\r\n* ";
  struct Case {
    std::string name;
    ojson candidates;
    std::string result;
  };
  // The spelling matters only within one part: a filled inlineData beats inline_data even when
  // written after it, and an empty one gives way. Between parts position decides, so in the fourth
  // case the inline_data part wins over the inlineData part that follows it.
  const std::vector<Case> cases = {
      {"the second candidate holds the image",
       ojson::array({text_only, testing::gemini_candidate(ojson::array({inline_part("inlineData", first_bytes)}))}),
       first_bytes},
      {"an empty inlineData gives way to a filled inline_data",
       ojson::array({testing::gemini_candidate(ojson::array(
           {ojson{{"inlineData", ojson::object()}, {"inline_data", {{"data", t.base64(second_bytes)}}}}}))}),
       second_bytes},
      {"the camel-case member wins when both are filled",
       ojson::array({testing::gemini_candidate(ojson::array({ojson{
           {"inline_data", {{"data", t.base64(second_bytes)}}}, {"inlineData", {{"data", t.base64(first_bytes)}}}}}))}),
       first_bytes},
      {"an inline part without data is passed over",
       ojson::array({testing::gemini_candidate(ojson::array({ojson{{"inlineData", {{"mimeType", "image/png"}}}},
                                                             inline_part("inline_data", second_bytes),
                                                             inline_part("inlineData", first_bytes)}))}),
       second_bytes},
      {"characters outside the alphabet are skipped",
       ojson::array({testing::gemini_candidate(ojson::array({ojson{{"inlineData", {{"data", wrapped}}}}}))}),
       testing::tiny_png_bytes()},
      {"a candidate without content is passed over",
       ojson::array({ojson{{"finishReason", "SAFETY"}},
                     testing::gemini_candidate(ojson::array({inline_part("inlineData", first_bytes)}))}),
       first_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.fake.script(t.generate_path(), {testing::gemini_candidates_reply(c.candidates)});
    auto client = t.gemini();
    EXPECT_EQ(call_gemini(*client, {}, kGeminiPrompt), c.result);
  }
  // One POST for each case, so skipping a part or candidate never leads to another request.
  EXPECT_EQ(t.fake.post_count(), cases.size());
}

// Separates failures found by the Gemini reader, whose messages quote the reply, from refusals by
// the transport, which name just the status. Whichever side fails, there may be no second POST,
// since the service could already have done the work.
TEST(GeminiGenerateContent, FailuresNameTheReplyAndEndTheTaskAfterItsOnePost) {
  GeminiSetup t;
  const ojson no_candidates{{"promptFeedback", {{"blockReason", "OTHER"}}}, {"说明", "没有候选"}};
  const ojson text_only{{"candidates", ojson::array({testing::gemini_candidate(ojson::array({{{"text", "无图"}}}))})}};
  // Holds an error object and is still handed back to the reader because of its gateway status
  // 502. With status 400 an error object leads to a refusal by the transport.
  const ojson gateway{{"error", {{"code", 502}, {"message", "上游网关错误"}}}};
  // Has no error member, so this 500 reaches the reader. Its expected message is written out
  // below: compact JSON in the original member order, with the Chinese text unescaped.
  const ojson server{{"message", "内部错误"}, {"code", 500}};
  ProviderReply plain_504;
  plain_504.status = 504;
  plain_504.content_type = "text/plain";
  // The line break and the angle brackets must appear unchanged in the message, as a body that is
  // not JSON is quoted as it stands.
  plain_504.body = "upstream request timeout\n<html>gateway</html>";
  // The first data string has 11 characters, which is not a multiple of four. Broken data ends the
  // search with an error although the next part holds a good image, whereas a part without data is
  // passed over.
  const ojson broken_first{
      {"candidates",
       ojson::array({testing::gemini_candidate(ojson::array({ojson{{"inlineData", {{"data", "iVBORw0KGgo"}}}},
                                                             ojson{{"inlineData", {{"data", TINY_PNG_BASE64}}}}}))})}};

  const std::vector<testing::FailureCase> cases = {
      {"status 200 without candidates", ProviderReply::json(no_candidates),
       "Gemini返回中没有图片数据: " + dumps(no_candidates, compact_style())},
      {"candidates with text only", ProviderReply::json(text_only),
       "Gemini返回中没有图片数据: " + dumps(text_only, compact_style())},
      {"gateway 502 with a JSON body, handed back by the transport", ProviderReply::json(gateway, 502),
       "Gemini接口错误 HTTP 502: " + dumps(gateway, compact_style())},
      {"gateway 504 with a plain-text body", plain_504,
       "Gemini接口错误 HTTP 504: upstream request timeout\n<html>gateway</html>"},
      {"500 whose body names no error", ProviderReply::json(server, 500),
       "Gemini接口错误 HTTP 500: {\"message\":\"内部错误\",\"code\":500}"},
      {"400 with an error object is refused by the transport", ProviderReply::error(400, "bad request"),
       "图片提交被拒绝 HTTP-400"},
      {"403 is refused by the transport", ProviderReply::error(403, "permission denied"), "图片提交被拒绝 HTTP-403"},
      {"a body that is not JSON", ProviderReply::html_page(), "Gemini返回空内容或非JSON内容 HTTP 200", true},
      {"broken base64 in the first inline image, a good one later", ProviderReply::json(broken_first),
       "Gemini返回的图片数据不是有效的base64文本"},
  };
  // The helper receives a function that builds a client, so a case need not run on a client that
  // an earlier failure has already marked.
  testing::expect_failures_after_one_post(
      t, t.generate_path(), cases, [&] { return t.gemini(); },
      [&](MultiProviderImageClient& client) { call_gemini(client, {}, kGeminiPrompt); });
}

// The connection closes after the request has arrived, so nobody can tell whether the image was
// made. The submission state must say "unknown", and the transport's error must pass without a
// Gemini prefix.
TEST(GeminiGenerateContent, ATransportFailureAfterTheSendPassesUnchanged) {
  GeminiSetup t;
  t.fake.script(t.generate_path(), {ProviderReply::failing(ProviderFault::close_after_request)});
  auto client = t.gemini();
  const std::exception_ptr failure = failure_of([&] { call_gemini(*client, {}, kGeminiPrompt); });
  // Without this check a call that wrongly succeeded would pass the next line, because an empty
  // text does not contain "Gemini" either.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure_text(failure).find("Gemini"), std::string::npos) << failure_text(failure);
  EXPECT_EQ(t.fake.post_count(), 1u);
  EXPECT_EQ(client->submission_state(), "unknown");
}

// The first reference is readable and the second was never written, so one bad file is enough to
// stop the call. The state "not_sent" tells this apart from the transport failure above, after
// which the outcome is open.
TEST(GeminiGenerateContent, AnUnreadableReferenceFailsBeforeAnythingIsSent) {
  GeminiSetup t;
  const std::vector<fs::path> refs = {t.reference("a.png", testing::tiny_png_bytes()), t.home / "refs" / "gone.jpg"};
  auto client = t.gemini();
  EXPECT_TRUE(failure_of([&] { call_gemini(*client, refs, kGeminiPrompt); }));
  EXPECT_EQ(t.fake.post_count(), 0u);
  EXPECT_EQ(client->submission_state(), "not_sent");
}

// Runs a success, a gateway failure and a refusal, because each leaves different records behind.
// The key is then looked for in the checkpoints, the log and the files on disk.
TEST(GeminiGenerateContent, NothingTheClientRecordsHoldsTheKey) {
  GeminiSetup t;
  const std::vector<fs::path> refs = {t.reference("a.png", testing::png_of(testing::photo(40, 30)))};
  struct Case {
    std::string name;
    ProviderReply reply;
  };
  const std::vector<Case> cases = {
      {"an image", testing::gemini_content_reply()},
      {"a gateway failure", ProviderReply::json(ojson{{"error", "bad gateway"}}, 502)},
      {"a refusal", ProviderReply::error(400, "API key not valid. Please pass a valid API key.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.fake.script(t.generate_path(), {c.reply});
    auto client = t.gemini();
    testing::CheckpointLog checkpoints;
    client->reset_submission();
    // The hook and the destination are set before the call, as the first checkpoint, "attempted",
    // is already expected to hold the create address.
    client->request_context().checkpoint = checkpoints.hook();
    client->set_result_destination(t.home / "out" / "a.png", t.home / "out" / "a_png.png", "png", "1024x1024");
    // Two of the three cases throw. The exception is caught and dropped, since this test is about
    // what was recorded and not about the outcome.
    failure_of([&] { client->generate_from_images(refs, "白色背景上的陶瓷杯"); });

    // An empty list would make front() undefined and let the search below pass without looking at
    // anything.
    ASSERT_FALSE(checkpoints.calls.empty());
    EXPECT_EQ(checkpoints.calls.front().first, "attempted");
    EXPECT_EQ(checkpoints.calls.front().second.value("create_url", ""), t.fake.url(t.generate_path()));
    for (const auto& [phase, record] : checkpoints.calls) {
      // The whole record is turned into text, so a key in a nested member would be found too.
      EXPECT_EQ(dumps(record).find(kGeminiKey), std::string::npos) << phase;
    }
    for (const auto& line : t.log.lines()) EXPECT_EQ(line.find(kGeminiKey), std::string::npos) << line;
  }
  // Journals, task history and everything else under the per-user folders
  // (where the journals are found, so the search reaches them).
  EXPECT_FALSE(t.files_holding("create_url").empty());
  // Reports each file by name instead of comparing a count, which shows at once where the key was
  // written.
  for (const std::string& file : t.files_holding(kGeminiKey)) ADD_FAILURE() << "key recorded in " << file;
}

// ---- Interactions ------------------------------------------------------------------

TEST(GeminiInteractions, TheAddressFollowsTheBaseAndTheBodyNamesRatioAndLevel) {
  // Checks how the posted address is derived from the base, with one body expected for all of
  // them. The default size 1024x1024 accounts for the ratio 1:1 and the level 1K.
  GeminiSetup t;
  struct Case {
    std::string base_path;
    std::string posted_path;
  };
  // Trailing slashes go first. A base ending in "/v1beta/interactions" is then used as it is, one
  // ending in "/v1beta" gets "/interactions", and others get "/v1beta/interactions", so "/v1"
  // becomes "/v1/v1beta/interactions". The comparison respects letter case, which is why
  // "/proxy/V1BETA" counts as one of the others.
  const std::vector<Case> cases = {
      {"/v1beta", "/v1beta/interactions"},
      {"/v1beta/", "/v1beta/interactions"},
      {"/v1beta/interactions", "/v1beta/interactions"},
      {"/v1beta/interactions//", "/v1beta/interactions"},
      {"/v1", "/v1/v1beta/interactions"},
      {"", "/v1beta/interactions"},
      {"/", "/v1beta/interactions"},
      {"/proxy/V1BETA", "/proxy/V1BETA/v1beta/interactions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_path);
    t.fake.script(c.posted_path, {testing::interactions_image_reply()});
    auto client = t.gemini(c.base_path);
    const std::size_t before = t.fake.post_count();
    EXPECT_EQ(call_gemini_text(*client, kGeminiPrompt), testing::tiny_png_bytes());
    ASSERT_EQ(t.fake.post_count(), before + 1);
    // The received list also covers GETs, so equal numbers show that nothing but POSTs came to
    // this path.
    ASSERT_EQ(t.fake.post_count(c.posted_path), t.fake.received(c.posted_path).size());
    const testing::ProviderRequest sent = t.fake.received(c.posted_path).back();
    EXPECT_EQ(testing::gemini_interactions_faults(sent, kGeminiKey), std::vector<std::string>{});
    EXPECT_TRUE(sent.query.empty());
    const ojson expected{{"model", kGeminiModel},
                         {"input", ojson::array({ojson{{"type", "text"}, {"text", kGeminiPrompt}}})},
                         {"response_format", {{"type", "image"}, {"aspect_ratio", "1:1"}, {"image_size", "1K"}}}};
    EXPECT_EQ(dumps(sent.json()), dumps(expected));
  }
}

// The client knows the size just as pixel text and has to work back to the ratio and level that
// the service expects.
TEST(GeminiInteractions, TheThreadsSizeGivesTheRatioAndLevel) {
  GeminiSetup t;
  struct Case {
    std::string size;
    std::string ratio;
    std::string level;
  };
  // The middle sizes come from the application's own table, so these cases follow it when its
  // pixel values change. The last one, 1000x700, is about 1.43 to 1 and fits no offered ratio; it
  // ends at 1:1 and 1K.
  const std::vector<Case> cases = {
      {"1024x1024", "1:1", "1K"},
      {selected_image_pixel_size("16:9 · 横", "2K"), "16:9", "2K"},
      {selected_image_pixel_size("9:21 · 竖超宽", "4K"), "9:21", "4K"},
      {selected_image_pixel_size("3:4 · 竖", "1K"), "3:4", "1K"},
      {"1000x700", "1:1", "1K"},
  };
  // A standing reply answers all the calls of the loop, so nothing needs to be scripted for each
  // turn.
  t.fake.set_standing(testing::GEMINI_INTERACTIONS_PATH, testing::interactions_image_reply());
  auto client = t.gemini();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // One client serves all turns, so the state left by the previous submission is cleared before
    // the next call.
    client->reset_submission();
    client->set_size(c.size);
    call_gemini_text(*client, "p");
    const ojson format = t.fake.received(testing::GEMINI_INTERACTIONS_PATH).back().json()["response_format"];
    EXPECT_EQ(format["aspect_ratio"], c.ratio);
    EXPECT_EQ(format["image_size"], c.level);
  }
}

// Fixes the order of the search: a filled output_image, then a filled outputImage, then the first
// image object found anywhere in the reply. The position in the text does not decide between the
// two named members, as the fourth case writes outputImage first and still expects output_image.
TEST(GeminiInteractions, TheFirstImageMemberOfTheReplyDecides) {
  GeminiSetup t;
  const std::string bytes_a = "image-a-bytes";
  const std::string bytes_b = "image-b-bytes";
  struct Case {
    std::string name;
    ojson reply;
    std::string result;   // when it succeeds
    std::string failure;  // otherwise
  };
  // A good image inside 201 arrays: one from this line and 200 from the loop. That is well past
  // the limit of 128, so the depth alone must cause the failure.
  ojson deep = ojson::array({ojson{{"type", "image"}, {"data", TINY_PNG_BASE64}}});
  for (int level = 0; level < 200; ++level) deep = ojson::array({std::move(deep)});
  const ojson nothing{{"id", "v1_x"}, {"status", "completed"}, {"outputs", ojson::array({{{"type", "text"}, {"text", "抱歉"}}})}};
  // Empty and broken data are treated differently. Data that decodes to nothing lets the search go
  // on to the next image, while invalid base64 stops it with an error even if a good image
  // follows.
  const std::vector<Case> cases = {
      {"an image object nested in an array under any member",
       ojson{{"id", "x"}, {"steps", {{"list", ojson::array({1, "a", ojson{{"type", "image"}, {"data", t.base64(bytes_a)}}})}}}},
       bytes_a, ""},
      {"outputImage when output_image is missing",
       ojson{{"outputImage", {{"data", t.base64(bytes_b)}}}, {"later", {{"type", "image"}, {"data", t.base64(bytes_a)}}}},
       bytes_b, ""},
      {"outputImage when output_image is empty",
       ojson{{"output_image", ojson::object()}, {"outputImage", {{"data", t.base64(bytes_b)}}}}, bytes_b, ""},
      {"output_image wins over outputImage",
       ojson{{"outputImage", {{"data", t.base64(bytes_b)}}}, {"output_image", {{"data", t.base64(bytes_a)}}}}, bytes_a, ""},
      {"an image whose data decodes to nothing is passed over",
       ojson{{"outputs", ojson::array({{{"type", "image"}, {"data", ""}}, {{"type", "image"}, {"data", t.base64(bytes_b)}}})}},
       bytes_b, ""},
      {"broken base64 in the first image member fails, a later good one notwithstanding",
       ojson{{"outputs", ojson::array({{{"type", "image"}, {"data", "iVBORw0KGgo"}},
                                       {{"type", "image"}, {"data", TINY_PNG_BASE64}}})}},
       "", "Gemini文生图返回的图片数据不是有效的base64文本"},
      {"no image member", nothing, "", "Gemini文生图返回中没有图片数据: " + short_api_error(nothing)},
      {"a reply nested past the readers' bound", deep, "", "接口返回的数据层级过深（超过128层），无法读取结果"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.fake.script(testing::GEMINI_INTERACTIONS_PATH, {ProviderReply::json(c.reply)});
    auto client = t.gemini();
    const std::size_t posts = t.fake.post_count();
    std::string result;
    // A throw leaves the result empty, which matches the empty result of the failing cases, so
    // both comparisons below can run for every case.
    const std::exception_ptr failure = failure_of([&] { result = call_gemini_text(*client, "p"); });
    EXPECT_EQ(failure_text(failure), c.failure);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(t.fake.post_count(), posts + 1);
  }
}

// Matches the failure test of generateContent, but the messages carry the text-to-image prefix and
// the quoted reply is shortened.
TEST(GeminiInteractions, FailuresAfterTheSendEndTheTask) {
  GeminiSetup t;
  const std::string long_detail(1500, 'x');
  // Built to need both kinds of tidying: a line break inside the message and a detail of 1500
  // characters, longer than an error line may be.
  ProviderReply server_error = ProviderReply::json(ojson{{"message", "内部\n错误"}, {"detail", long_detail}}, 500);
  // The expected text comes from the same shortening function the message is expected to match, so
  // it cannot prove that function right. The two checks after the cases do this by testing for one
  // line and a bounded length.
  const std::string server_text = "Gemini文生图接口错误 HTTP 500: " + short_api_error(server_error.body);
  // Both of the first two cases have status 500. Without an error member the reply reaches the
  // Gemini reader and is quoted; with an error object the transport refuses it and names the
  // status alone.
  const std::vector<testing::FailureCase> cases = {
      {"500 with a JSON body that names no error", server_error, server_text},
      {"500 with an error object is refused by the transport", ProviderReply::error(500, "internal"),
       "图片提交被拒绝 HTTP-500"},
      {"a body that is not JSON", ProviderReply::html_page(), "Gemini文生图返回空内容或非JSON内容 HTTP 200", true},
  };
  EXPECT_EQ(server_text.find('\n'), std::string::npos) << "one line";
  // Unshortened, the 1500 characters of detail alone would exceed this bound.
  EXPECT_LT(text::length(server_text), std::string("Gemini文生图接口错误 HTTP 500: ").size() + 1201);
  testing::expect_failures_after_one_post(
      t, testing::GEMINI_INTERACTIONS_PATH, cases, [&] { return t.gemini(); },
      [&](MultiProviderImageClient& client) { call_gemini_text(client, "p"); });
}

}  // namespace
}  // namespace kestrune
