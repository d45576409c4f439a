// The OpenAI-kind call: the values it fixes for itself and for its one
// attempt, the one request format it picks by protocol, model family and model
// name, and what a failure that leaves the attempt becomes. Requests go to a
// loopback provider; every case proves that a call sends one request at most.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/text.h"
#include "fakes/provider_fake.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "generation/formats/openai_call.h"
#include "records/client_messages.h"
#include "records/failures.h"
#include "records/generation_outcome.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeRouteCall;
using testing::ProviderFault;
using testing::ProviderReply;

// Shared by four rows of RouteHints: the standard relay's own protocol, the Midjourney route, an
// empty protocol and an upper-case spelling. It is therefore the fallback text as well as the
// standard relay's hint.
constexpr const char* kStandardHint =
    "提示：当前使用苍原标准图片线路；有参考图走images/edits，无参考图走images/generations。";

// How often the run log got `line`, in the wording the log shows.
std::size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
  // The log holds lines after public_display_text has been applied, so the expected line has to go
  // through the same function. A raw comparison would miss as soon as that function rewrites part
  // of it.
  const std::string wanted = public_display_text(line);
  std::size_t n = 0;
  // The comparison is for whole lines. A longer log line that merely contains the wanted text adds
  // 0, so callers can assert exact counts.
  for (const auto& l : lines) n += l == wanted ? 1 : 0;
  return n;
}

// ---- Values of the call -----------------------------------------------------

TEST(OpenAiCallSetUp, KeyModelProtocolAndBaseAddressOfTheCall) {
  // The first three rows leave the context's protocol empty and so expect this protocol back from
  // the client. It also keeps the model catalogue out of play, which the count after the loop
  // checks.
  FakeRouteCall t("ruruzode_async");
  struct Case {
    std::string name;
    // An absent argument and an empty one are different input. Without a key argument the call
    // takes "sk-client", while an empty key argument stays empty and does not fall back to the
    // client's key.
    std::optional<std::string> api_key, model;
    std::string context_protocol, context_base_url;
    std::string key, request_model, protocol, base_url;
  };
  // The model in the trimming row ends in a full-width space, so trimming has to cover Unicode
  // white space as well as ASCII blanks and tabs. Its capitals have to survive: "GPT-Image-2-2K"
  // comes back unchanged in case.
  const std::vector<Case> cases = {
      {"absent arguments take the client's", std::nullopt, std::nullopt, "", "", "sk-client", "gpt-image-2",
       "ruruzode_async", t.fake.edit_url()},
      {"an empty key argument is used as it is", "", std::nullopt, "", "", "", "gpt-image-2", "ruruzode_async",
       t.fake.edit_url()},
      {"arguments are trimmed, their case kept", "  sk-arg\t", " GPT-Image-2-2K　", "", "", "sk-arg",
       "GPT-Image-2-2K", "ruruzode_async", t.fake.edit_url()},
      {"the request's protocol and base address win", std::nullopt, std::nullopt, "rozuza_image",
       "  https://relay.example.test/v1  ", "sk-client", "gpt-image-2", "rozuza_image",
       "https://relay.example.test/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One client serves all four rows, so both context fields are written on each pass. Writing an
    // empty text puts the call back on the client's own protocol and base address, so a row does
    // not depend on the one before it.
    ImageRequestContext& context = t.client->request_context();
    context.protocol = c.context_protocol;
    context.base_url = c.context_base_url;
    const std::string prompt = "白色背景上的陶瓷杯";
    const std::vector<fs::path> images;
    const OpenAiCall call = prepare_openai_call(*t.client, images, prompt, c.api_key, c.model);
    EXPECT_EQ(call.request_api_key, c.key);
    EXPECT_EQ(call.request_model, c.request_model);
    EXPECT_EQ(call.request_protocol, c.protocol);
    EXPECT_EQ(call.route_base_url, c.base_url);
    EXPECT_EQ(call.api_format, "png");
    EXPECT_TRUE(call.gif_fields.empty());
    EXPECT_TRUE(call.attempt_notes.empty());
  }
  // GET and POST requests are added up over the whole table, so preparing a call on these routes
  // has to leave the network alone entirely, not just send no image request.
  EXPECT_EQ(t.fake.get_count() + t.fake.post_count(), 0u) << "no catalogue is read off the \"openai_image\" route";
}

TEST(OpenAiCallSetUp, OnlyTheOpenAiImageRouteTakesTheModelItsCatalogueOffers) {
  FakeRouteCall t("openai_image");
  // The client's default model, gpt-image-2, is missing from this list and the first entry is a
  // text model. Taking the first entry blindly would give "text-embed-3"; the expected pick is the
  // image model in second place.
  t.fake.script("/v1/models", {ProviderReply::model_list({"text-embed-3", "gpt-image-1"})});
  const std::string prompt = "白色背景上的陶瓷杯";
  const std::vector<fs::path> images;

  // The request's protocol overrides the client's "openai_image" route, so no lookup happens
  // although the client itself was built for the catalogue route. This half has to come first,
  // because the zero GET count below would no longer hold after the lookup.
  t.client->request_context().protocol = "rozuza_image";
  EXPECT_EQ(prepare_openai_call(*t.client, images, prompt, "sk-arg", std::nullopt).request_model, "gpt-image-2");
  EXPECT_EQ(t.fake.get_count(), 0u);

  // Clearing the protocol puts the same client back on its own "openai_image" route. The arguments
  // are those of the call above, so the protocol alone explains the different model.
  t.client->request_context().protocol.clear();
  const OpenAiCall call = prepare_openai_call(*t.client, images, prompt, "sk-arg", std::nullopt);
  EXPECT_EQ(call.request_model, "gpt-image-1");
  // The count is asserted, not merely expected, because the next check indexes the first request.
  const std::vector<testing::ProviderRequest> gets = t.fake.received("/v1/models");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("Authorization"), "Bearer sk-arg") << "the catalogue is read with the call's key";
  // The log covers both preparations, so a count of one also shows that the first, which kept
  // gpt-image-2, did not report a match.
  EXPECT_EQ(count_lines(t.log.lines(), "线路模型目录已自动匹配图片模型：gpt-image-1。"), 1u);
  EXPECT_EQ(t.fake.post_count(), 0u);
}

TEST(OpenAiCallSetUp, GifFieldsAreClampedAndOnlyForGifOutput) {
  using Fields = std::vector<std::pair<std::string, long long>>;
  // The frame count is held within 2 to 16 and the duration within 20 to 2000 milliseconds. For
  // example, 1 frame at 5 ms becomes 2 frames at 20 ms, and 40 frames at 5000 ms become 16 at 2000
  // ms.
  struct Case {
    std::string format;
    std::optional<long long> frames, duration;
    std::string api_format;
    Fields fields;
  };
  // Rows three and four sit exactly on the limits and must come through unchanged. An absent value
  // leaves its field out and is not raised to the lower limit. Fields are compared as a list, so
  // frame_count has to come before frame_duration_ms. The format is lower-cased, "jpg" is sent as
  // "jpeg", and other formats drop the GIF values even when they are set.
  const std::vector<Case> cases = {
      {"gif", 1, 5, "gif", {{"frame_count", 2}, {"frame_duration_ms", 20}}},
      {"gif", 40, 5000, "gif", {{"frame_count", 16}, {"frame_duration_ms", 2000}}},
      {"gif", 2, 20, "gif", {{"frame_count", 2}, {"frame_duration_ms", 20}}},
      {"gif", 16, 2000, "gif", {{"frame_count", 16}, {"frame_duration_ms", 2000}}},
      {"GIF", -3, 120, "gif", {{"frame_count", 2}, {"frame_duration_ms", 120}}},
      {"gif", std::nullopt, 300, "gif", {{"frame_duration_ms", 300}}},
      {"gif", 8, std::nullopt, "gif", {{"frame_count", 8}}},
      {"gif", std::nullopt, std::nullopt, "gif", {}},
      {"png", 40, 5000, "png", {}},
      {"jpg", 8, 120, "jpeg", {}},
      {"webp", 8, 120, "webp", {}},
  };
  for (const Case& c : cases) {
    // The zero stands for an absent value in the trace text alone; the row itself still passes
    // nullopt to the client.
    SCOPED_TRACE(c.format + " " + std::to_string(c.frames.value_or(0)) + " " +
                 std::to_string(c.duration.value_or(0)));
    // Output format and GIF values are client settings, not arguments of the call, so each row
    // builds its own client.
    FakeRouteCall t("ruruzode_async", [&](ImageClientSettings& s) {
      s.model = "gpt-image-2.6";
      s.output_format = c.format;
      s.gif_frame_count = c.frames;
      s.gif_frame_duration_ms = c.duration;
    });
    const std::string prompt = "p";
    const std::vector<fs::path> images;
    const OpenAiCall call = prepare_openai_call(*t.client, images, prompt, std::nullopt, std::nullopt);
    EXPECT_EQ(call.api_format, c.api_format);
    EXPECT_EQ(call.gif_fields, c.fields);
  }
}

// ---- Values of the attempt --------------------------------------------------

TEST(OpenAiCallAttempt, HeadersAndEndpointAddresses) {
  FakeRouteCall t("ruruzode_async");
  struct Case {
    std::string name;
    // An empty generation address means that the request sets none, and the generation endpoint is
    // then derived from the base address like the others.
    std::string base_url, generation_url;
    std::string edit, gen, resp, media;
  };
  // A base address may already name an endpoint. Its known path is cut off first, so a base ending
  // in "/v1/images/edits" yields "/v1/responses" and not a path appended to the edit path. A bare
  // host gains "/v1", and a trailing slash after the media path makes no difference. A generation
  // address of the request replaces that one endpoint and leaves the other three on the base.
  const std::vector<Case> cases = {
      {"an edit endpoint as the base", "https://relay.example.test/v1/images/edits", "",
       "https://relay.example.test/v1/images/edits", "https://relay.example.test/v1/images/generations",
       "https://relay.example.test/v1/responses", "https://relay.example.test/v1/media/generate"},
      {"a bare host", "https://relay.example.test", "", "https://relay.example.test/v1/images/edits",
       "https://relay.example.test/v1/images/generations", "https://relay.example.test/v1/responses",
       "https://relay.example.test/v1/media/generate"},
      {"the request's generation address replaces the generation endpoint", "https://relay.example.test/v1",
       "https://gen.example.test/custom/generate", "https://relay.example.test/v1/images/edits",
       "https://gen.example.test/custom/generate", "https://relay.example.test/v1/responses",
       "https://relay.example.test/v1/media/generate"},
      {"a media endpoint as the base", "https://relay.example.test/v1/media/generate/", "",
       "https://relay.example.test/v1/images/edits", "https://relay.example.test/v1/images/generations",
       "https://relay.example.test/v1/responses", "https://relay.example.test/v1/media/generate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client is shared by the rows, so the generation address is also reset each time.
    // Otherwise the third row's custom address would still apply in the fourth.
    ImageRequestContext& context = t.client->request_context();
    context.base_url = c.base_url;
    context.generation_url = c.generation_url;
    const std::string prompt = "p";
    const std::vector<fs::path> images;
    OpenAiCall call = prepare_openai_call(*t.client, images, prompt, " sk-arg ", std::nullopt);
    // Preparing a call runs in steps: prepare_openai_call settles key, model and base address, and
    // this step turns them into headers and endpoint addresses. That is why the checks below come
    // after it. The blanks around " sk-arg " are already gone when the key enters the
    // Authorization header.
    prepare_openai_attempt(call);
    EXPECT_EQ(call.headers, (net::Headers{{"Authorization", "Bearer sk-arg"}}));
    // The JSON variant is the plain header list plus a content type. The plain list must stay
    // without one, which the exact comparison above ensures.
    EXPECT_EQ(call.json_headers(),
              (net::Headers{{"Authorization", "Bearer sk-arg"}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(call.edit_url, c.edit);
    EXPECT_EQ(call.gen_url, c.gen);
    EXPECT_EQ(call.resp_url, c.resp);
    EXPECT_EQ(call.media_url, c.media);
  }
}

TEST(OpenAiCallAttempt, SizeLevelAndPermissionsByProtocolAndModel) {
  struct Case {
    std::string name;
    std::string protocol, model, size, base_url;
    // The level describes the requested size, not the size that is sent. A 3840x2160 request to a
    // 1K model keeps the level "4K" although its normalized size is only 1024x576.
    std::string level, normalized;
    bool image_model, responses, media;
  };
  const std::string relay = "https://relay.example.test/v1";
  // The sizes keep the requested shape. For 16:9 at 1K, dall-e gets a short side of 1024 and a
  // long side of 1024 * 16 / 9, cut to 1820. The 1K image model turns 3840x2160 into 1024x576, and
  // ROZuza turns 1920x1080 into 3072x1728, both again 16:9. In these rows the responses endpoint
  // is open to models that are not image models, unless the host is excluded; the media endpoint
  // depends on the base address, whatever the model.
  const std::vector<Case> cases = {
      {"ROZuza takes its nearest canvas of the level", "rozuza_image", "gpt-image-2", "1920x1080", relay, "2K",
       "3072x1728", true, false, false},
      {"the tiered relay takes the exact size", "ruruzode_tier_async", "gpt-image-2", "1920x1080", relay, "2K",
       "1920x1080", true, false, false},
      {"a 1K image model is fitted into its level", "ruruzode_async", "gpt-image-2", "3840x2160", relay, "4K",
       "1024x576", true, false, false},
      {"a 4K image model keeps a 4K size, its case ignored", "openai_image", "GPT-Image-2-4k", "3840x2160", relay,
       "4K", "3840x2160", true, false, false},
      {"dall-e is an image model sized the plain way", "ruruzode_async", "dall-e-3", "16:9", relay, "1K",
       "1820x1024", true, false, false},
      {"a model only containing image is no image model", "ruruzode_async", "flux-image-pro", "1536x1024", relay,
       "2K", "1536x1024", false, true, false},
      {"the media endpoint is allowed by the base address", "ruruzode_async", "flux-image-pro", "1024x1024",
       "https://relay.example.test/v1/media/generate", "1K", "1024x1024", false, true, true},
      {"an image model on a media base", "ruruzode_async", "gpt-image-2", "1024x1024",
       "https://relay.example.test/v1/media/generate", "1K", "1024x1024", true, false, true},
      {"the excluded relay has no responses endpoint", "ruruzode_async", "flux-image-pro", "1024x1024",
       "  https://API.LumoRelay.com/v1  ", "1K", "1024x1024", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteCall t(c.protocol);
    // Size and base address are set on the client before the call is prepared, whereas the model
    // goes in as an argument and thus takes precedence over the client's own.
    t.client->set_size(c.size);
    t.client->request_context().base_url = c.base_url;
    const std::string prompt = "p";
    const std::vector<fs::path> images;
    OpenAiCall call = prepare_openai_call(*t.client, images, prompt, std::nullopt, c.model);
    prepare_openai_attempt(call);
    // Level, normalized size and the permissions are read after this third step.
    // HeadersAndEndpointAddresses stops after the second, since addresses and headers do not need
    // it.
    prepare_openai_attempt_size(call);
    EXPECT_EQ(call.level, c.level);
    EXPECT_EQ(call.normalized_size, c.normalized);
    EXPECT_EQ(call.is_image_model, c.image_model);
    EXPECT_EQ(call.allow_responses, c.responses);
    EXPECT_EQ(call.allow_media_generate, c.media);
    // The lower-cased, trimmed copy is what lets host and path rules ignore spelling. The last row
    // relies on it: its excluded host is written with capitals and surrounded by blanks.
    EXPECT_EQ(call.base_lower, text::lower(text::strip(c.base_url)));
  }
}

// ---- Dispatch ---------------------------------------------------------------

// Which request format the one request of a call shows.
std::string format_of(const testing::ProviderRequest& request) {
  // Form fields mark an edit with a reference, or a Midjourney request with one; a request without
  // fields is read as JSON further down. The "operation" field is looked for first because it
  // settles the format by itself.
  if (!request.fields.empty()) {
    const std::vector<std::string> names = request.field_names();
    if (std::find(names.begin(), names.end(), "operation") != names.end()) return "midjourney imagine";
    const bool has_background = std::find(names.begin(), names.end(), "background") != names.end();
    const bool has_moderation = std::find(names.begin(), names.end(), "moderation") != names.end();
    // Moderation is tested before background, so a form that carries both counts as a ROZuza edit.
    // Background alone means the native format, and a form with neither is the compatibility edit.
    return has_moderation ? "rozuza edit" : has_background ? "native edit" : "compatibility edit";
  }
  // The JSON branch asks in the same order as the form branch, with one more test for the relay's
  // Midjourney model name. An absent model reads as an empty text there and falls through to the
  // later tests.
  const ojson body = request.json();
  if (body.contains("operation")) return "midjourney imagine";
  if (body.value("model", "") == "mj2-midjourney") return "midjourney relay";
  if (body.contains("moderation")) return "rozuza generation";
  if (body.contains("background")) return "native generation";
  return "compatibility generation";
}

TEST(OpenAiCallDispatch, TheFirstMatchingRowPicksTheOneRequestFormat) {
  struct Case {
    std::string name;
    // The client's model and the call's model are separate on purpose. In the first row the client
    // has "midjourney" and the call asks for gpt-image-2; the relay's Midjourney format still
    // wins, so the call's model alone does not decide.
    std::string route_protocol, client_model;
    std::optional<std::string> model;
    bool references;
    std::string format;  // of the one request
    std::string path;
  };
  // Several rows match more than one rule, which is how the order is tested. With dall-e-3,
  // "rozuza_image" gives the ROZuza format but "openai_image" gives the native one, so the
  // protocol is asked before the model name. An unknown protocol is not an error and leaves the
  // choice to the model. A name like flux-image-pro does not count as an image model and ends in
  // the compatibility format.
  const std::vector<Case> cases = {
      {"Midjourney family on the relay, even with an image model", "ruruzode_async", "midjourney", "gpt-image-2",
       false, "midjourney relay", testing::PROVIDER_GENERATIONS_PATH},
      {"the synchronous Midjourney route", "midjourney_image", "gpt-image-2", std::nullopt, true,
       "midjourney imagine", testing::PROVIDER_EDITS_PATH},
      {"ROZuza before the image model", "rozuza_image", "dall-e-3", std::nullopt, false, "rozuza generation",
       testing::PROVIDER_GENERATIONS_PATH},
      {"ROZuza edit", "rozuza_image", "gpt-image-2", std::nullopt, true, "rozuza edit",
       testing::PROVIDER_EDITS_PATH},
      {"dall-e on the direct route", "openai_image", "dall-e-3", std::nullopt, false, "native generation",
       testing::PROVIDER_GENERATIONS_PATH},
      {"an image model of another family on the relay", "ruruzode_async", "gpt-image-2", std::nullopt, true,
       "native edit", testing::PROVIDER_EDITS_PATH},
      {"an unknown protocol goes by the model name", "relay_v9", "gpt-image-2", std::nullopt, false,
       "native generation", testing::PROVIDER_GENERATIONS_PATH},
      {"a model only containing image", "openai_image", "flux-image-pro", std::nullopt, false,
       "compatibility generation", testing::PROVIDER_GENERATIONS_PATH},
      {"an image model on the tiered relay", "ruruzode_tier_async", "gpt-image-2", std::nullopt, false,
       "native generation", testing::PROVIDER_GENERATIONS_PATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteCall t(c.route_protocol, [&](ImageClientSettings& s) { s.model = c.client_model; });
    std::vector<fs::path> images;
    // A reference image moves the request to the edit path. The Midjourney imagine row shows that
    // the path alone does not tell the format, so path and format are checked separately.
    if (c.references) images.push_back(t.reference("ref.png"));
    const testing::CallOutcome out = t.call(images, "1024x1024", std::nullopt, c.model);
    const std::vector<testing::ProviderRequest> posts = t.posts();
    // The outcome of the call is not judged here, only what was posted. The failure text is
    // printed to explain a wrong count, and the assertion has to stop the test before the first
    // request is indexed.
    ASSERT_EQ(posts.size(), 1u) << failure_text(out.failure);
    EXPECT_EQ(posts[0].path, c.path);
    EXPECT_EQ(format_of(posts[0]), c.format);
  }
}

TEST(OpenAiCallDispatch, AnImageModelOnAMediaBaseTakesTheNativeFormat) {
  FakeRouteCall t("ruruzode_async");
  // As the size table above shows, an image model on such a base has the media endpoint allowed.
  // The permission is not a choice, though: the request must still go to the generations path
  // derived from the same base.
  t.client->request_context().base_url = t.fake.url("/v1/media/generate");
  t.call();
  const std::vector<testing::ProviderRequest> posts = t.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, testing::PROVIDER_GENERATIONS_PATH);
  EXPECT_EQ(format_of(posts[0]), "native generation");
  EXPECT_EQ(t.fake.post_count("/v1/media/generate"), 0u);
}

TEST(OpenAiCallDispatch, ARecoveryRecordIsServedWithoutAnAttempt) {
  FakeRouteCall t("ruruzode_async");
  // The record's payload already holds the finished image as base64, so the call can end without a
  // new submission. Both addresses point at the fake provider, so a submission made by mistake
  // would be counted below.
  t.client->request_context().recovery =
      ojson{{"protocol", "ruruzode_async"},
            {"retrieval_mode", "response_only"},
            {"base_url", t.fake.base_url()},
            {"create_url", t.fake.generation_url()},
            {"model", "gpt-image-2"},
            {"credential_key", "image"},
            {"payload", {{"data", ojson::array({{{"b64_json", testing::TINY_PNG_BASE64}}})}}}};
  const testing::CallOutcome out = t.call();
  EXPECT_EQ(out.image, testing::tiny_png_bytes()) << failure_text(out.failure);
  EXPECT_EQ(t.fake.post_count(), 0u);
}

TEST(OpenAiCallDispatch, AResumedTaskReadsNoModelCatalogue) {
  // As result recovery builds it: the journal's base address given to the
  // client and put back into the request context before the call. The
  // catalogue request would carry the key to that address before the record
  // is checked; retrieval needs no model.
  FakeRouteCall t("openai_image", [&](ImageClientSettings& s) { s.base_url = "https://relay.example.test/v1"; });
  // The task is asked for at the record's create address followed by its task id. The single
  // finished reply scripted here is enough, since the image must be obtained with one query.
  const std::string query = "/v1/images/generations/t-1";
  t.fake.script(query, {testing::finished_task_reply()});
  ImageRequestContext& context = t.client->request_context();
  context.recovery = ojson{{"protocol", "openai_image"},
                           {"base_url", t.fake.base_url()},
                           {"create_url", t.fake.generation_url()},
                           {"payload", {{"task_id", "t-1"}}},
                           {"credential_key", "image"}};
  // This is the protocol on which a normal call reads the catalogue; with another one, the zero
  // count for "/v1/models" would hold without proving anything.
  context.protocol = "openai_image";
  // The client was built with a different address. Pointing the request at the fake makes a stray
  // catalogue request land where it is counted.
  context.base_url = t.fake.base_url();
  const testing::CallOutcome out = t.call();
  EXPECT_EQ(out.image, testing::tiny_png_bytes()) << failure_text(out.failure);
  EXPECT_EQ(t.fake.get_count("/v1/models"), 0u);
  EXPECT_EQ(t.fake.get_count(query), 1u);
  EXPECT_EQ(t.fake.post_count(), 0u);
}

// ---- Failures that leave the attempt -------------------------------------------

TEST(OpenAiCallFailure, RouteHints) {
  struct Case {
    std::string protocol, hint;
  };
  // Protocols are compared exactly, so "OPENAI_IMAGE" gets the standard hint and not the direct
  // route's. Protocols without a text of their own, the empty one included, end in the same
  // fallback.
  const std::vector<Case> cases = {
      {"rozuza_image",
       "提示：当前使用ROZuza图片线路，兼容同步图片结果与异步task_id；图生图任务按generations任务入口查询。"},
      {"ruruzode_tier_async",
       "提示：当前使用苍原动态档位线路，模型固定为gpt-image-2-x，并按所选清晰度提交tier档位。"},
      {"openai_image", "提示：当前使用OpenAI兼容图片线路；请确认服务商已向当前KEY开放所填写的图片模型。"},
      {"ruruzode_async", kStandardHint},
      {"midjourney_image", kStandardHint},
      {"", kStandardHint},
      {"OPENAI_IMAGE", kStandardHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    EXPECT_EQ(route_hint(c.protocol), c.hint);
  }
}

TEST(OpenAiCallFailure, WhatLeavesTheAttemptIsPassedOnOrBecomesTheFinalFailure) {
  // The three states other than "nothing" each stand for a mark in the request context, set in the
  // loop below. One mark is enough to let a failure pass through unchanged.
  enum class Sent { nothing, attempted, task_id, refused };
  struct Case {
    std::string name;
    std::exception_ptr failure;
    Sent sent;
    // A pending result passes on even when nothing was sent, because its type decides. Other
    // failures pass on when the context shows a send, a task id or a final refusal; without any of
    // these they are wrapped in the final text.
    bool passed_on;
    std::string final_text;  // when not passed on
  };
  const std::string tier_hint = route_hint("ruruzode_tier_async");
  // The parameter is taken by its concrete type, so the exception pointer keeps that type.
  // CompletedResultPending can then still be told apart from a plain Error when it is rethrown.
  auto make = [](auto failure) { return std::make_exception_ptr(failure); };
  const std::exception_ptr pending = make(CompletedResultPending("t-1", "结果暂未下载", "https://relay.example.test/r.png"));
  // The final text is the fixed prefix, the failure's own text, a full-width semicolon and the
  // route's hint. An empty reason leaves the prefix directly followed by the semicolon. A standard
  // library exception is treated like the program's own Error, with its what() text as the reason.
  const std::vector<Case> cases = {
      {"a pending result before any send", pending, Sent::nothing, true, ""},
      {"a pending result after a send", pending, Sent::attempted, true, ""},
      {"a failure after a send", make(Error("图片提交被拒绝 HTTP-400")), Sent::attempted, true, ""},
      {"a failure once a task id is known", make(Error("文生图异步任务失败，task_id=t-1: {}")), Sent::task_id, true,
       ""},
      {"a failure after a final refusal", make(Error("本次生成已停止提交")), Sent::refused, true, ""},
      {"a failure before any send", make(Error("无法打开参考图：ref.png（No such file or directory）")), Sent::nothing,
       false, "OpenAI兼容模式全部尝试失败：无法打开参考图：ref.png（No such file or directory）；" + tier_hint},
      {"a failure with an empty text", make(Error("")), Sent::nothing, false,
       "OpenAI兼容模式全部尝试失败：；" + tier_hint},
      {"a foreign failure", make(std::runtime_error("bad_alloc")), Sent::nothing, false,
       "OpenAI兼容模式全部尝试失败：bad_alloc；" + tier_hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteCall t("ruruzode_tier_async");
    // The submission is reset before the marks are set, so finish_failed_attempt sees exactly the
    // state the row describes.
    t.client->reset_submission();
    ImageRequestContext& context = t.client->request_context();
    context.attempted = c.sent == Sent::attempted;
    if (c.sent == Sent::task_id) context.task_id = "t-1";
    context.terminal_response = c.sent == Sent::refused;
    const std::string prompt = "p";
    const std::vector<fs::path> images;
    OpenAiCall call = prepare_openai_call(*t.client, images, prompt, std::nullopt, std::nullopt);

    // finish_failed_attempt reports by throwing, in both branches. failure_of catches that and
    // hands back the exception pointer for the checks below.
    const std::exception_ptr out = testing::failure_of([&] { finish_failed_attempt(call, c.failure); });
    if (c.passed_on) {
      // Comparing exception pointers compares the exception object, not its text. A new exception
      // with the same wording would fail here, and would lose the type and details that callers
      // read.
      EXPECT_EQ(out, c.failure) << "the very same failure goes on";
      continue;
    }
    EXPECT_EQ(failure_text(out), c.final_text);
    std::exception_ptr cause;
    // The final failure replaces the text but has to carry the attempt's exception as its cause.
    // The comparison below is again one of identity.
    visit_failure(out, [&](const FailureView& v) { cause = v.cause; });
    EXPECT_EQ(cause, c.failure) << "the attempt's failure stays reachable for the error codes";
  }
}

TEST(OpenAiCallFailure, NothingSentGivesTheFinalFailureOfTheRoute) {
  struct Case {
    std::string name;
    std::string protocol;
    bool directory;  // the reference is a folder, not a file
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"direct route, reference missing", "openai_image", false, "文件或文件夹不存在"},
      {"ROZuza, a folder as reference", "rozuza_image", true, "这是一个文件夹，不是文件"},
      {"tiered relay, reference missing", "ruruzode_tier_async", false, "文件或文件夹不存在"},
      {"standard relay, reference missing", "ruruzode_async", false, "文件或文件夹不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteCall t(c.protocol);
    // The path is the same in every row, but in the folder row it does exist, as a directory. That
    // separates "not found" from "found, but not a file", and the two give different reasons in
    // the message.
    const fs::path missing = t.files / "missing.png";
    if (c.directory) fs::create_directory(missing);
    const testing::CallOutcome out = t.call({missing});
    // The message is built from the path, the reason and the hint of the row's own protocol, so a
    // hint taken from the wrong route would show up as a difference in the text.
    EXPECT_EQ(failure_text(out.failure), "OpenAI兼容模式全部尝试失败：无法打开参考图：" + missing.string() + "（" +
                                             c.reason + "）；" + route_hint(c.protocol));
    // Only POST requests are counted, so the direct route may still read its model catalogue. The
    // "not_sent" state below must agree with this: the failure arose on this side, before any
    // submission.
    EXPECT_EQ(t.fake.post_count(), 0u);
    EXPECT_EQ(t.client->submission_state(), "not_sent");
  }
}

TEST(OpenAiCallFailure, FailuresAfterTheSendKeepTheirOwnText) {
  struct Case {
    std::string name;
    ProviderReply reply;
    std::string text_prefix;
  };
  // The reset row has an empty prefix, which any text satisfies, because the wording of a broken
  // connection is not fixed here. For that row the two negative checks below carry the meaning.
  const std::vector<Case> cases = {
      {"the transport's refusal", ProviderReply::error(400, "invalid size"), "图片提交被拒绝 HTTP-400"},
      {"a gateway answer", ProviderReply::status_only(504), "原生文生图失败 HTTP 504: "},
      {"a connection reset after the request", ProviderReply::failing(ProviderFault::reset_after_request), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteCall t("ruruzode_async");
    t.fake.script(testing::PROVIDER_GENERATIONS_PATH, {c.reply});
    const testing::CallOutcome out = t.call();
    const std::string text = failure_text(out.failure);
    ASSERT_TRUE(out.failure);
    EXPECT_TRUE(text::starts_with(text, c.text_prefix)) << text;
    // The prefix and the hint are the two marks of the final failure. Their absence shows that a
    // failure after a send went through unwrapped, as in the table for finish_failed_attempt.
    EXPECT_FALSE(text::contains(text, "OpenAI兼容模式全部尝试失败")) << text;
    EXPECT_FALSE(text::contains(text, "提示：")) << text;
    // Neither a gateway error nor a lost connection may lead to a second submission, since the
    // first may already have reached the provider.
    EXPECT_EQ(t.fake.post_count(), 1u);
  }
}

TEST(OpenAiCallFailure, AReplyThatCannotBeReadIsNoTimeOut) {
  // The reply arrives whole and in time; only its body cannot be read. The
  // seller is told so, not that the service was too slow.
  struct Case {
    std::string name;
    std::string protocol;
    ProviderReply reply;
    std::string code;
  };
  // The text breaks off inside a base64 string, so string, object and array are all left open. The
  // HTTP reply around it is complete with status 200, which makes this a content error and not a
  // transport error.
  const std::string cut = R"({"created": 1, "data": [{"b64_json": "iVBORw0KGgoAAAAN)";
  // The last two rows send the same kind of page and differ in status: 200 gives the
  // incomplete-reply code, 504 gives "HTTP-504". The status is therefore judged before the
  // readability of the body.
  const std::vector<Case> cases = {
      {"direct route, JSON cut short", "openai_image", ProviderReply{200, cut}, "E-RESPONSE-INCOMPLETE"},
      {"standard relay, JSON cut short", "ruruzode_async", ProviderReply{200, cut}, "E-RESPONSE-INCOMPLETE"},
      {"ROZuza, JSON cut short", "rozuza_image", ProviderReply{200, cut}, "E-RESPONSE-INCOMPLETE"},
      {"direct route, empty body", "openai_image", ProviderReply{200, "", "text/plain"}, "E-RESPONSE-INCOMPLETE"},
      {"direct route, a page that is not JSON", "openai_image", ProviderReply::html_page(200),
       "E-RESPONSE-INCOMPLETE"},
      // An error status keeps the status as its code.
      {"direct route, a gateway page", "openai_image", ProviderReply::html_page(504), "HTTP-504"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteCall t(c.protocol);
    t.fake.script(testing::PROVIDER_GENERATIONS_PATH, {c.reply});
    const testing::CallOutcome out = t.call();
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(error_code(out.failure), c.code) << failure_text(out.failure);
    // The two wordings belong to this one code, so the gateway row skips them. The summary
    // explains the error and adds the code in brackets, while the public text shows the code
    // alone.
    if (c.code == "E-RESPONSE-INCOMPLETE") {
      EXPECT_EQ(error_summary(out.failure), "服务返回内容不完整或无法读取 [错误代码：E-RESPONSE-INCOMPLETE]");
      EXPECT_EQ(public_display_text(out.failure), "错误代码：E-RESPONSE-INCOMPLETE");
    }
    // An unreadable answer to a submission does not cause another one, even though no image was
    // obtained.
    EXPECT_EQ(t.fake.post_count(), 1u);
  }
}

TEST(OpenAiCallFailure, AStoppedTaskStaysPendingUnderItsOwnText) {
  // Declared before the client because both the stop callback and the clock's pause callback hold
  // a reference to it, so it has to outlive them.
  bool stopped = false;
  FakeRouteCall t("ruruzode_async", [&](ImageClientSettings& s) { s.stop_event = [&] { return stopped; }; });
  t.fake.script(testing::PROVIDER_GENERATIONS_PATH, {ProviderReply::task("t-5")});
  // A standing reply answers repeated queries, so the task stays in progress for as long as it is
  // polled. Only the stop can end the call.
  t.fake.set_standing("/v1/images/generations/t-5", ProviderReply::json({{"status", "processing"}}));
  // The first pause raises the stop flag. By then the submission has been accepted and the task id
  // is known, which is the situation in question.
  t.clock.on_pause = [&](std::size_t) { stopped = true; };
  const testing::CallOutcome out = t.call();
  // The flag records whether the expected type was caught. Another failure type is swallowed by
  // the catch-all and then reported by the check below, together with its text.
  bool pending = false;
  try {
    std::rethrow_exception(out.failure);
  } catch (const CompletedResultPending& e) {
    pending = true;
    EXPECT_EQ(e.task_id, "t-5");
  } catch (...) {
  }
  EXPECT_TRUE(pending) << failure_text(out.failure);
  EXPECT_FALSE(text::contains(failure_text(out.failure), "OpenAI兼容模式全部尝试失败"));
  EXPECT_EQ(t.fake.post_count(), 1u) << "the task is never submitted again";
}

}  // namespace
}  // namespace kestrune
