// Native requests of an image model as the loopback provider received them:
// the edit's multipart fields in order and as texts, its file parts, the JSON
// generation body with its value types, the failures of replies the transport
// hands back, the reference files held open until the task is followed and
// closed afterwards, and the address under which a task is queried.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/text.h"
#include "fakes/provider_fake.h"
#include "generation/client/image_client.h"
#include "generation/image_client_fixture.h"
#include "generation/formats/openai_call.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeRouteCall;
using testing::ProviderReply;
using testing::ProviderRequest;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Holds nothing JSON would escape, which matters because BodyCase::json() pastes it between quotes
// unchanged.
constexpr const char* kNativePrompt = "白色背景上的陶瓷杯";

// A route and client as a case sets them up.
struct Route {
  std::string protocol;
  std::string format = "png";
  std::string model = "gpt-image-2";
  std::string size = "1024x1024";
  ojson tiers = nullptr;
  std::optional<long long> frames, duration;
  std::string background = "正常";
};

// Builds the fixture from a Route; the callback writes the client settings. It holds r by
// reference, so the Route must live as long as the callback may run; callers pass a table entry
// that outlives their loop body.
std::unique_ptr<FakeRouteCall> route_of(const Route& r) {
  ojson extra = ojson::object();
  if (!r.tiers.is_null()) extra["tiers"] = r.tiers;
  return std::make_unique<FakeRouteCall>(
      r.protocol,
      [&](ImageClientSettings& s) {
        s.output_format = r.format;
        s.model = r.model;
        s.gif_frame_count = r.frames;
        s.gif_frame_duration_ms = r.duration;
        s.background = r.background;
      },
      extra);
}

// Every native body opens with model, prompt, quality and background (the
// form puts "n" third, the JSON body fifth) and closes with "size"; a case
// names what its route puts between them.
struct BodyCase {
  std::string name;
  Route route;
  std::string background;  // as sent
  Fields middle;           // the form's texts after "background"
  std::string middle_json; // the JSON members after "n", each with its leading comma
  std::string size;        // as sent

  Fields form() const {
    Fields out = {{"model", route.model},     {"prompt", kNativePrompt},          {"n", "1"},
                  {"quality", "high"},        {"background", background}};
    out.insert(out.end(), middle.begin(), middle.end());
    out.emplace_back("size", size);
    return out;
  }
  // Written as text rather than built as JSON, so that the comparison also pins key order and
  // types: n stands without quotes. Values are inserted unescaped and must contain no quote or
  // backslash.
  std::string json() const {
    return R"({"model":")" + route.model + R"(","prompt":")" + kNativePrompt + R"(","quality":"high","background":")" +
           background + R"(","n":1)" + middle_json + R"(,"size":")" + size + R"("})";
  }
};

// One table for both body tests: each case states its middle part twice, as form texts and as JSON
// members, and the two have to be kept in step.
std::vector<BodyCase> body_cases() {
  const Fields relay = {{"response_format", "url"}, {"async", "true"}};
  const std::string relay_json = R"(,"response_format":"url","async":true)";
  // head comes by value, so appending the tail leaves relay itself unchanged for the next case.
  auto with = [](Fields head, const Fields& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Out-of-range GIF settings are expected to be clamped: 40 frames go out as 16 and 5 ms as 20.
  // The transparent background setting is expected as opaque in this case, though the webp case
  // sends it as transparent.
  Route gif_direct{"openai_image", "gif", "gpt-image-2.6"};
  gif_direct.frames = 40;
  gif_direct.duration = 5;
  gif_direct.background = "透明背景";
  // The other ends of both ranges: 1 frame becomes 2 and 5000 ms become 2000.
  Route gif_relay{"ruruzode_async", "gif", "gpt-image-2.6"};
  gif_relay.frames = 1;
  gif_relay.duration = 5000;
  // No frame count is set, so frame_count must be missing from the body, while the duration of 120
  // ms, within range, passes unchanged. The format in capitals is sent as gif.
  Route gif_tier{"ruruzode_tier_async", "GIF", "gpt-image-2.6", "2048x2048", ojson{{"2K", "hd"}}};
  gif_tier.duration = 120;
  // The size chooses the tier: 1024x1024 looks up 1K, 2048x2048 2K and 3840x2160 4K. A label found
  // is sent as text, so the number 3 becomes "3"; a missing one or 0 falls back to the lower-case
  // name, 4k or 1k. On the standard relay no tier is named, 1536x1024 goes out as 1024x672 and
  // webp adds no output_format. The direct route sends jpg as jpeg and leaves out response_format
  // and async.
  return {
      {"direct route, jpg", {"openai_image", "jpg"}, "opaque", {{"output_format", "jpeg"}},
       R"(,"output_format":"jpeg")", "1024x1024"},
      {"standard relay, transparent background",
       {"ruruzode_async", "webp", "gpt-image-2", "1536x1024", nullptr, std::nullopt, std::nullopt, "透明背景"},
       "transparent", relay, relay_json, "1024x672"},
      {"tiered relay, 2K with its tier",
       {"ruruzode_tier_async", "png", "gpt-image-2", "2048x2048", ojson{{"1K", "sd"}, {"2K", "hd-2k"}}}, "opaque",
       with(relay, {{"tier", "hd-2k"}}), relay_json + R"(,"tier":"hd-2k")", "2048x2048"},
      {"tiered relay, 4K without its tier",
       {"ruruzode_tier_async", "png", "gpt-image-2", "3840x2160", ojson{{"2K", "hd-2k"}}}, "opaque",
       with(relay, {{"tier", "4k"}}), relay_json + R"(,"tier":"4k")", "3840x2160"},
      {"tiered relay, a number as tier", {"ruruzode_tier_async", "png", "gpt-image-2", "2048x2048", ojson{{"2K", 3}}},
       "opaque", with(relay, {{"tier", "3"}}), relay_json + R"(,"tier":"3")", "2048x2048"},
      {"tiered relay, an empty tier", {"ruruzode_tier_async", "png", "gpt-image-2", "1024x1024", ojson{{"1K", 0}}},
       "opaque", with(relay, {{"tier", "1k"}}), relay_json + R"(,"tier":"1k")", "1024x1024"},
      {"GIF on the direct route", gif_direct, "opaque",
       {{"output_format", "gif"}, {"frame_count", "16"}, {"frame_duration_ms", "20"}},
       R"(,"output_format":"gif","frame_count":16,"frame_duration_ms":20)", "1024x1024"},
      {"GIF on the standard relay", gif_relay, "opaque",
       with(relay, {{"output_format", "gif"}, {"frame_count", "2"}, {"frame_duration_ms", "2000"}}),
       relay_json + R"(,"output_format":"gif","frame_count":2,"frame_duration_ms":2000)", "1024x1024"},
      {"GIF on the tiered relay, duration only", gif_tier, "opaque",
       with(relay, {{"tier", "hd"}, {"output_format", "gif"}, {"frame_duration_ms", "120"}}),
       relay_json + R"(,"tier":"hd","output_format":"gif","frame_duration_ms":120)", "2048x2048"},
  };
}

TEST(NativeRequest, EditFormFieldsInOrderAsTexts) {
  for (const BodyCase& c : body_cases()) {
    SCOPED_TRACE(c.name);
    auto t = route_of(c.route);
    const fs::path ref = t->reference("ref_0.png");
    t->call({ref}, c.route.size);
    const std::vector<ProviderRequest> posts = t->posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, testing::PROVIDER_EDITS_PATH);
    EXPECT_EQ(posts[0].header("Authorization"), "Bearer sk-client");
    EXPECT_TRUE(text::starts_with(posts[0].header("Content-Type").value_or(""), "multipart/form-data; boundary="));
    EXPECT_EQ(testing::plain_fields(posts[0]), c.form());
    ASSERT_EQ(posts[0].fields.size(), c.form().size() + 1);
    EXPECT_EQ(posts[0].fields.back().name, "image") << "the files follow the text fields";
  }
}

TEST(NativeRequest, GenerationBodyWithItsValueTypes) {
  for (const BodyCase& c : body_cases()) {
    SCOPED_TRACE(c.name);
    auto t = route_of(c.route);
    t->call({}, c.route.size);
    const std::vector<ProviderRequest> posts = t->posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, testing::PROVIDER_GENERATIONS_PATH);
    EXPECT_EQ(posts[0].header("Authorization"), "Bearer sk-client");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    // Compared as dumped text, which also notices "n":"1" in place of "n":1 and members in another
    // order.
    EXPECT_EQ(posts[0].json().dump(), c.json());
  }
}

TEST(NativeRequest, OneFilePartPerReferenceInOrderTypedBySuffix) {
  FakeRouteCall t("ruruzode_async");
  struct Ref {
    std::string name, type;
  };
  // The suffix is read without regard to case, so b.WEBP is image/webp, and a name without suffix
  // such as d counts as image/jpeg.
  const std::vector<Ref> refs = {
      {"a.jpg", "image/jpeg"}, {"b.WEBP", "image/webp"}, {"c.PNG", "image/png"}, {"d", "image/jpeg"}};
  std::vector<fs::path> paths;
  // Each file's bytes contain its own name, so parts whose contents were swapped would show.
  for (const Ref& r : refs) paths.push_back(t.reference(r.name, "bytes of " + r.name));
  t.call(paths);
  const std::vector<ProviderRequest> posts = t.posts();
  ASSERT_EQ(posts.size(), 1u);
  std::vector<testing::ProviderFormField> files;
  for (const auto& field : posts[0].fields)
    if (field.is_file()) files.push_back(field);
  ASSERT_EQ(files.size(), refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(refs[i].name);
    EXPECT_EQ(files[i].name, "image");
    EXPECT_EQ(files[i].filename, refs[i].name);
    EXPECT_EQ(files[i].content_type, refs[i].type);
    EXPECT_EQ(files[i].data, "bytes of " + refs[i].name);
  }
}

// Covers replies that carry neither a picture nor a task: error statuses, and also a 200 whose
// body is empty or is not JSON. Each must end the call after one post.
TEST(NativeRequest, RepliesTheTransportHandsBackFailTheAttempt) {
  struct Case {
    std::string name;
    bool edit;
    ProviderReply reply;
    std::string text;  // whole text, or its beginning when `prefix`
    bool prefix;
  };
  // Line breaks are flattened: \r and \n each become a space, hence the two spaces after Bad
  // gateway, and the one ending Not Found is trimmed. Where prefix is true only the beginning is
  // compared, because more text may follow.
  const std::vector<Case> cases = {
      {"generation, gateway page", false, ProviderReply{502, "Bad gateway\r\nupstream down", "text/plain"},
       "原生文生图失败 HTTP 502: Bad gateway  upstream down", false},
      {"edit, not found", true, ProviderReply{404, "Not Found\n", "text/plain"}, "原生图片编辑失败 HTTP 404: Not Found",
       false},
      {"edit, gateway timeout", true, ProviderReply::status_only(504), "原生图片编辑失败 HTTP 504: {", true},
      {"edit, empty body", true, ProviderReply{200, "", "text/html"},
       "原生图片编辑返回空内容或非JSON内容 HTTP 200，Content-Type=text/html，内容片段：空响应。", true},
      {"generation, not JSON", false, ProviderReply{200, "<html>busy</html>", "text/html"},
       "原生文生图返回空内容或非JSON内容 HTTP 200，Content-Type=text/html，内容片段：<html>busy</html>。", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteCall t("ruruzode_async");
    const fs::path ref = t.reference("ref.png");
    t.fake.script(c.edit ? testing::PROVIDER_EDITS_PATH : testing::PROVIDER_GENERATIONS_PATH, {c.reply});
    const testing::CallOutcome out = t.call(c.edit ? std::vector<fs::path>{ref} : std::vector<fs::path>{});
    const std::string text = failure_text(out.failure);
    if (c.prefix) {
      EXPECT_TRUE(text::starts_with(text, c.text)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(t.fake.post_count(), 1u);
    EXPECT_EQ(t.fake.get_count(), 0u) << "no task is queried";
    // Only the edit cases hand this file to the client; for them it shows that a failed attempt
    // closes its references.
    EXPECT_FALSE(testing::file_is_open(ref));
  }
}

TEST(NativeRequest, AMissingSecondReferenceSendsNothingAndClosesTheFirst) {
  FakeRouteCall t("openai_image");
  const fs::path first = t.reference("first.png");
  // A path in the fixture's folder that is never created, so opening it fails after the first
  // reference was taken.
  const fs::path missing = t.files / "second.png";
  const testing::CallOutcome out = t.call({first, missing});
  EXPECT_EQ(failure_text(out.failure), "OpenAI兼容模式全部尝试失败：无法打开参考图：" + missing.string() +
                                           "（文件或文件夹不存在）；" + route_hint("openai_image"));
  EXPECT_EQ(t.fake.post_count(), 0u);
  EXPECT_FALSE(testing::file_is_open(first));
  // The submission state must still say that nothing went out, since the failure came before the
  // post.
  EXPECT_EQ(t.client->submission_state(), "not_sent");
}

TEST(NativeRequest, TheRequestsGenerationAddressReplacesTheGenerationEndpoint) {
  FakeRouteCall t("ruruzode_async");
  const std::string custom = "/custom/images/generations";
  t.fake.script(custom, {ProviderReply::image()});
  t.client->request_context().generation_url = t.fake.url(custom);
  t.call();
  const std::vector<ProviderRequest> posts = t.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, custom);
  EXPECT_EQ(t.fake.post_count(testing::PROVIDER_GENERATIONS_PATH), 0u);
}

// ---- With the task polling ----------------------------------------------------

TEST(NativeRequest, AnImageInTheReplyIsReturnedWithoutAQuery) {
  // No reply is scripted here, so the fixture's own answer supplies the picture.
  FakeRouteCall t("openai_image", [](ImageClientSettings& s) { s.output_format = "jpg"; });
  const fs::path ref = t.reference("ref.png");
  const testing::CallOutcome out = t.call({ref});
  EXPECT_EQ(out.image, testing::tiny_png_bytes()) << failure_text(out.failure);
  EXPECT_EQ(t.fake.post_count(), 1u);
  // Comparing all GETs with those to the catalogue holds for any number of catalogue reads, while
  // a single task query would upset it.
  EXPECT_EQ(t.fake.get_count(), t.fake.get_count("/v1/models")) << "only the model catalogue was read";
  EXPECT_FALSE(testing::file_is_open(ref));
}

TEST(NativeRequest, TasksAreQueriedUnderTheirRoot) {
  struct Case {
    std::string name;
    std::string protocol;
    bool edit;
    std::string query_path;
  };
  // For a task created at the edits address, the two relays are queried under generations, while
  // the direct route stays under edits. Tasks from a generation are queried where they were
  // created.
  const std::vector<Case> cases = {
      {"standard relay edit: under the generations entry", "ruruzode_async", true, "/v1/images/generations/t-9"},
      {"tiered relay edit: under the generations entry", "ruruzode_tier_async", true, "/v1/images/generations/t-9"},
      {"direct route edit: under the edit address", "openai_image", true, "/v1/images/edits/t-9"},
      {"standard relay generation", "ruruzode_async", false, "/v1/images/generations/t-9"},
      {"direct route generation", "openai_image", false, "/v1/images/generations/t-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteCall t(c.protocol);
    const fs::path ref = t.reference("ref.png");
    t.fake.script(c.edit ? testing::PROVIDER_EDITS_PATH : testing::PROVIDER_GENERATIONS_PATH,
                  {ProviderReply::task("t-9")});
    t.fake.script(c.query_path, {testing::finished_task_reply()});
    const testing::CallOutcome out = t.call(c.edit ? std::vector<fs::path>{ref} : std::vector<fs::path>{});
    EXPECT_EQ(out.image, testing::tiny_png_bytes()) << failure_text(out.failure);
    EXPECT_EQ(t.fake.get_count(c.query_path), 1u);
    EXPECT_EQ(t.fake.post_count(), 1u);
    for (const ProviderRequest& r : t.fake.received(c.query_path))
      EXPECT_EQ(r.header("Authorization"), "Bearer sk-client");
  }
}

TEST(NativeRequest, ReferenceFilesStayOpenWhileTheTaskIsFollowed) {
  FakeRouteCall t("ruruzode_async");
  const std::vector<fs::path> refs = {t.reference("a.png"), t.reference("b.jpg")};
  const std::string query = "/v1/images/generations/t-9";
  t.fake.script(testing::PROVIDER_EDITS_PATH, {ProviderReply::task("t-9")});
  // queued first and finished second: the client has to wait once between the two queries, and
  // that pause is where the files are looked at.
  t.fake.script(query, {ProviderReply::json({{"status", "queued"}}), testing::finished_task_reply()});
  std::vector<bool> open_during_pause;
  // The hook runs inside the client's pause, a moment at which the test can see the files while
  // the task is unfinished.
  t.clock.on_pause = [&](std::size_t) {
    for (const fs::path& ref : refs) open_during_pause.push_back(testing::file_is_open(ref));
  };
  const testing::CallOutcome out = t.call(refs);
  EXPECT_EQ(out.image, testing::tiny_png_bytes()) << failure_text(out.failure);
  // One pause with two files gives two entries. A second pause would add two more and fail the
  // comparison, as would a file closed early.
  EXPECT_EQ(open_during_pause, (std::vector<bool>{true, true}));
  for (const fs::path& ref : refs) EXPECT_FALSE(testing::file_is_open(ref));
  EXPECT_EQ(t.fake.post_count(), 1u);
}

}  // namespace
}  // namespace kestrune
