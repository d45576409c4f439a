// The compatibility chain through the image client against the loopback
// provider: what each way of asking sends, the notes a failed way leaves and
// the failure the call ends with, and that a task reaches the provider at most
// once whichever way the chain goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "generation/formats/compatibility_bodies.h"
#include "generation/formats/openai_call.h"
#include "generation/formats/request_format_fixture.h"
#include "records/failures.h"

namespace kestrune {
namespace {

using testing::ProviderReply;
using testing::RequestFormatOptions;
using testing::RequestFormatSetup;

constexpr const char* MEDIA_PATH = "/v1/media/generate";
using testing::PROVIDER_EDITS_PATH;
using testing::PROVIDER_GENERATIONS_PATH;
constexpr const char* PROMPT = "白色背景上的陶瓷杯";
// Compared as a whole note, so the wording must match the chain's output character for character.
// It must also stay free of "；", the mark FinalFailureJoinsTheNotesOfEveryWay splits on.
constexpr const char* RESPONSES_SKIPPED =
    "已跳过responses：gpt-image系列请走/v1/images/edits或/v1/images/generations，不支持/v1/responses。";
constexpr const char* MEDIA_SKIPPED =
    "已跳过media/generate：参考图没有公网可访问URL（未找到同名 .url/.txt 映射文件），改用图片编辑接口上传参考图。";

// Takes a built setup because the address comes from its loopback provider; the options then go
// back into the same setup through start.
RequestFormatOptions media_route(const RequestFormatSetup& t, const std::string& root = "/v1") {
  RequestFormatOptions o;
  o.base_url = t.fake.url(root + "/media/generate");
  return o;
}

// The relay host without a responses endpoint, reached on the loopback
// provider through a path that names it.
const std::string EXCLUDED_ROOT = "/" + std::string(RESPONSES_EXCLUDED_HOST) + "/v1";

// The JSON body of a request without references, shared by the media endpoint and the generation
// endpoint. Tests add or remove keys from it; an empty quality stays in as an empty string.
ojson plain_body(const std::string& quality = "high") {
  return ojson{{"model", "flux-kontext-pro"}, {"prompt", PROMPT},       {"size", "1024x1024"},
               {"quality", quality},          {"output_format", "png"}, {"n", 1}};
}

TEST(CompatibilityChain, MediaEndpointAloneServesATaskWithoutReferences) {
  RequestFormatSetup t;
  t.start(media_route(t));
  t.fake.script(MEDIA_PATH, {ProviderReply::image()});

  EXPECT_EQ(t.call({}), testing::tiny_png_bytes());

  // The count without a path covers the provider as a whole, so it also shows that no other
  // endpoint was tried.
  ASSERT_EQ(t.fake.post_count(), 1u);
  const auto sent = t.fake.received(MEDIA_PATH).at(0);
  EXPECT_EQ(sent.json(), plain_body()) << sent.body;
  EXPECT_EQ(testing::header_of(sent, "Authorization"), "Bearer sk-call-key");
  EXPECT_EQ(testing::header_of(sent, "Content-Type"), "application/json");
}

TEST(CompatibilityChain, ReferencesWithoutPublicAddressSkipTheMediaEndpointAndGoUpWithTheEdit) {
  RequestFormatSetup t;
  t.start(media_route(t));
  const auto first = t.reference("front.png");
  // The bytes are not a real JPEG, so the image/jpeg expected below has to come from the file name
  // rather than the content.
  const auto second = t.reference("side.jpg", "", "jpeg-bytes");

  EXPECT_EQ(t.call({first, second}), testing::tiny_png_bytes());

  EXPECT_EQ(t.fake.post_count(MEDIA_PATH), 0u) << "no prompt-only request spends the submission";
  ASSERT_EQ(t.fake.post_count(), 1u);
  const auto sent = t.fake.received(PROVIDER_EDITS_PATH).at(0);
  // Each entry holds the field name, its data, the file name and the content type, the last two
  // empty for plain text fields. The references go up as two fields, both named image, in the
  // order they were passed.
  testing::expect_form(sent, {{"model", "flux-kontext-pro", "", ""},
                              {"prompt", PROMPT, "", ""},
                              {"n", "1", "", ""},
                              {"size", "1024x1024", "", ""},
                              {"quality", "high", "", ""},
                              {"image", testing::tiny_png_bytes(), "front.png", "image/png"},
                              {"image", "jpeg-bytes", "side.jpg", "image/jpeg"}});
  EXPECT_EQ(testing::header_of(sent, "Authorization"), "Bearer sk-call-key");
  EXPECT_TRUE(testing::has_line(t.lines(), MEDIA_SKIPPED));
  EXPECT_EQ(testing::open_handles_of(first), 0u);
  EXPECT_EQ(testing::open_handles_of(second), 0u);
}

TEST(CompatibilityChain, PublicAddressesGoToTheMediaEndpointOnceEachAndARefusedBodyEndsTheChain) {
  RequestFormatSetup t;
  t.start(media_route(t));
  // Both references map to one address, so body A must list it once: two references in, one images
  // entry out.
  const std::string shared = "https://cdn.example.test/cup.png";
  const auto first = t.reference("a.png", shared);
  const auto second = t.reference("b.png", shared);
  // The 404 arrives after the submission has been spent, so the chain may not fall through to its
  // other bodies or endpoints.
  t.fake.script(MEDIA_PATH, {testing::not_found_page()});

  EXPECT_EQ(testing::failure_message([&] { t.call({first, second}); }), "本次生成已停止提交");

  ASSERT_EQ(t.fake.post_count(), 1u) << "bodies B, C and D and every later way are never sent";
  ojson body_a = plain_body();
  body_a["images"] = ojson::array({ojson{{"image_url", shared}}});
  EXPECT_EQ(t.fake.received(MEDIA_PATH).at(0).json(), body_a);
}

TEST(CompatibilityChain, AnEmptyQualityIsLeftOutOfMediaBodiesOnly) {
  struct Case {
    std::string name;
    bool media;
    bool references;
    std::string path;
  };
  const std::vector<Case> cases = {{"media body", true, false, MEDIA_PATH},
                                   {"multipart edit", false, true, PROVIDER_EDITS_PATH},
                                   {"generation", false, false, PROVIDER_GENERATIONS_PATH}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFormatSetup t;
    RequestFormatOptions o = c.media ? media_route(t) : RequestFormatOptions{};
    o.quality = "";
    t.start(o);
    t.fake.script(MEDIA_PATH, {ProviderReply::image()});
    std::vector<std::filesystem::path> refs;
    if (c.references) refs.push_back(t.reference("cup.png"));

    EXPECT_EQ(t.call(refs), testing::tiny_png_bytes());
    ASSERT_EQ(t.fake.post_count(), 1u);
    const auto sent = t.fake.received(c.path).at(0);
    if (c.media) {
      ojson expected = plain_body();
      expected.erase("quality");
      EXPECT_EQ(sent.json(), expected);
    } else if (c.references) {
      // Stops before the index below could run past the end. quality is the fifth field, index 4,
      // after model, prompt, n and size.
      ASSERT_GE(sent.fields.size(), 5u);
      EXPECT_EQ(sent.fields[4].name, "quality");
      EXPECT_EQ(sent.fields[4].data, "");
    } else {
      EXPECT_EQ(sent.json(), plain_body(""));
    }
  }
}

TEST(CompatibilityChain, WaysThatFailBeforeSendingLeaveNotesAndTheFirstSendIsTheOnlyOne) {
  RequestFormatSetup t;
  t.start(RequestFormatOptions{});
  // The missing file makes the multipart and the JSON edit fail while they are still being built,
  // so neither spends the submission and the generation is free to send.
  const auto missing = t.refs / "missing.png";
  const auto present = t.reference("present.png");

  EXPECT_EQ(t.call({missing, present}), testing::tiny_png_bytes());

  ASSERT_EQ(t.fake.post_count(), 1u);
  EXPECT_EQ(t.fake.post_count(PROVIDER_GENERATIONS_PATH), 1u) << "the generation carries no reference";
  EXPECT_EQ(t.fake.received(PROVIDER_GENERATIONS_PATH).at(0).json(), plain_body());
  EXPECT_EQ(testing::open_handles_of(present), 0u);
}

TEST(CompatibilityChain, FinalFailureJoinsTheNotesOfEveryWay) {
  struct Case {
    std::string name;
    bool media;
    bool missing_reference;
    std::vector<std::string> note_starts;  // whole notes end with "*"
    std::size_t posts;
  };
  // Without references the two edit ways leave no note, so the first case has two notes and the
  // second five. In both, the generation's 404 answers the single request, and the failure is the
  // bare notes, without the lead-in and route hint that the next test expects when nothing went
  // out.
  const std::vector<Case> cases = {
      {"generation refused, responses skipped",
       false,
       false,
       {"文生图失败 -> 404 page not found*", std::string(RESPONSES_SKIPPED) + "*"},
       1},
      {"every way noted",
       true,
       true,
       {std::string(MEDIA_SKIPPED) + "*", "multipart编辑失败 -> 无法打开参考图：", "JSON编辑失败 -> ",
        "文生图失败 -> 404 page not found*", std::string(RESPONSES_SKIPPED) + "*"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFormatSetup t;
    RequestFormatOptions o;
    // The excluded host in the path rules out the responses way, and the ending decides whether
    // the media endpoint is considered first.
    o.base_url = c.media ? t.fake.url(EXCLUDED_ROOT + "/media/generate") : t.fake.url(EXCLUDED_ROOT + "/images/edits");
    t.start(o);
    t.fake.script(EXCLUDED_ROOT + "/images/generations", {testing::not_found_page()});
    std::vector<std::filesystem::path> refs;
    if (c.missing_reference) refs.push_back(t.refs / "missing.png");

    const std::string failure = testing::failure_message([&] { t.call(refs); });
    const std::vector<std::string> notes = text::split(failure, "；");
    ASSERT_EQ(notes.size(), c.note_starts.size()) << failure;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      const std::string& want = c.note_starts[i];
      // A want ending in "*" is matched whole, without the star; otherwise just the start counts,
      // as with "JSON编辑失败 -> ", whose remainder is left open.
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(notes[i], want.substr(0, want.size() - 1));
      } else {
        EXPECT_TRUE(text::starts_with(notes[i], want)) << notes[i];
      }
    }
    EXPECT_EQ(t.fake.post_count(), c.posts);
  }
}

TEST(CompatibilityChain, NothingSentEndsInTheFinalFailureWithTheRouteHint) {
  RequestFormatSetup t;
  RequestFormatOptions o;
  o.base_url = t.fake.url(EXCLUDED_ROOT + "/media/generate");
  t.start(o);
  // A prompt no JSON body can carry fails every JSON way before it is sent.
  const std::string failure = testing::failure_message([&] { t.call({t.refs / "missing.png"}, "\xff\xfe broken"); });

  // The multipart edit fails on the missing file and the JSON ways on the prompt, so no way gets
  // as far as a request.
  EXPECT_EQ(t.fake.post_count(), 0u);
  ASSERT_TRUE(text::starts_with(
      failure, "OpenAI兼容模式全部尝试失败：" + std::string(MEDIA_SKIPPED) + "；multipart编辑失败 -> "))
      << failure;
  EXPECT_TRUE(text::ends_with(failure, "；" + std::string(RESPONSES_SKIPPED) + "；" + testing::STANDARD_ROUTE_HINT))
      << failure;
  EXPECT_TRUE(text::contains(failure, "；文生图失败 -> ")) << failure;
}

TEST(CompatibilityChain, AnsweredRepliesEndTheChainWithTheirOwnFailure) {
  struct Case {
    std::string name;
    ProviderReply reply;
    std::string failure_start;
  };
  // The status is left at its default, which the expected failure text shows as HTTP 200, so it is
  // the HTML body that makes this reply fail.
  ProviderReply not_json;
  not_json.body = "<html>gateway</html>";
  not_json.content_type = "text/html";
  // A 404 from the generation endpoint is noted and the chain carries on past it. A 400, a reply
  // without an image or a dropped connection is instead passed on as its own failure, without the
  // chain's lead-in.
  const std::vector<Case> cases = {
      {"no image", ProviderReply::json(ojson{{"created", 1}, {"data", ojson::array()}}),
       "接口返回中没有图片数据: {\"created\": 1, \"data\": []}"},
      {"not JSON", not_json, "文生图返回空内容或非JSON内容 HTTP 200"},
      {"refused", ProviderReply::error(400, "bad size"), "图片提交被拒绝 HTTP-400"},
      {"reset", ProviderReply::failing(testing::ProviderFault::reset_after_request), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFormatSetup t;
    t.fake.script(PROVIDER_GENERATIONS_PATH, {c.reply});
    const std::string failure = testing::failure_message([&] { t.call({}); });
    EXPECT_FALSE(failure.empty());
    EXPECT_TRUE(text::starts_with(failure, c.failure_start)) << failure;
    EXPECT_FALSE(text::contains(failure, "OpenAI兼容模式全部尝试失败")) << "passed on unchanged";
    EXPECT_EQ(t.fake.post_count(), 1u) << "no responses request follows";
  }
}

TEST(CompatibilityChain, EditFilesAreClosedWhicheverWayTheEditEnds) {
  RequestFormatSetup t;
  const auto first = t.reference("one.png");
  const auto second = t.reference("two.png");
  t.fake.script(PROVIDER_EDITS_PATH, {testing::not_found_page()});

  EXPECT_EQ(testing::failure_message([&] { t.call({first, second}); }), "本次生成已停止提交");
  EXPECT_EQ(t.fake.post_count(), 1u);
  const auto sent = t.fake.received(PROVIDER_EDITS_PATH).at(0);
  EXPECT_EQ(sent.field_names(),
            (std::vector<std::string>{"model", "prompt", "n", "size", "quality", "image", "image"}));
  EXPECT_EQ(testing::open_handles_of(first), 0u);
  EXPECT_EQ(testing::open_handles_of(second), 0u);

  // A later reference that cannot be opened closes the ones opened before it.
  t.client->reset_submission();
  // The first reference is opened before gone.png fails, so a handle left open would show in the
  // last check. The edit is not sent, and the generation brings back the picture.
  EXPECT_EQ(t.call({first, t.refs / "gone.png"}), testing::tiny_png_bytes());
  EXPECT_EQ(t.fake.post_count(PROVIDER_EDITS_PATH), 1u);
  EXPECT_EQ(t.fake.post_count(PROVIDER_GENERATIONS_PATH), 1u);
  EXPECT_EQ(testing::open_handles_of(first), 0u);
}

// The bodies of the ways that, with references, only go out when every way
// before them failed without sending.
TEST(CompatibilityChain, JsonEditAndResponsesCarryReferencesAsDataUrls) {
  RequestFormatSetup t;
  const auto png = t.reference("cup.png");
  const auto jpg = t.reference("cup.jpg", "", "jpeg-bytes");
  const std::vector<std::filesystem::path> refs{png, jpg};
  const std::string prompt = PROMPT;
  // The body builders are called directly on a prepared call, and nothing is sent in this test.
  // The three prepare steps run first, in this order, before a body is built.
  OpenAiCall call = prepare_openai_call(*t.client, refs, prompt, std::string(testing::CALL_KEY), std::nullopt);
  prepare_openai_attempt(call);
  prepare_openai_attempt_size(call);
  const std::string png_url = std::string("data:image/png;base64,") + testing::TINY_PNG_BASE64;
  // The ten bytes of "jpeg-bytes" in base64: sixteen characters, the last two padding. The media
  // type follows the .jpg name, as the bytes are not a JPEG.
  const std::string jpg_url = "data:image/jpeg;base64,anBlZy1ieXRlcw==";

  ojson edit = plain_body();
  edit["images"] = ojson::array({ojson{{"image_url", png_url}}, ojson{{"image_url", jpg_url}}});
  EXPECT_EQ(compatibility_json_edit_body(call), edit);

  // This body carries neither size, quality nor n. The prompt is the first content item and the
  // images follow in the order of the references.
  const ojson responses{
      {"model", "flux-kontext-pro"},
      {"input",
       ojson::array({ojson{{"role", "user"},
                           {"content", ojson::array({ojson{{"type", "input_text"}, {"text", PROMPT}},
                                                     ojson{{"type", "input_image"}, {"image_url", png_url}},
                                                     ojson{{"type", "input_image"}, {"image_url", jpg_url}}})}}})},
      {"tools", ojson::array({ojson{{"type", "image_generation"}}})}};
  EXPECT_EQ(compatibility_responses_body(call), responses);

  // The bodies come in a fixed order, A to D. A is checked in the test with public addresses; B
  // holds the first address alone, C puts the prompt under input and lists the addresses as plain
  // strings, and D has no references.
  const std::vector<ojson> media =
      media_generate_bodies(call, {"https://cdn.example.test/a.png", "https://cdn.example.test/b.png"});
  ASSERT_EQ(media.size(), 4u);
  ojson b = plain_body();
  b["image_url"] = "https://cdn.example.test/a.png";
  EXPECT_EQ(media[1], b);
  const ojson c{{"model", "flux-kontext-pro"},
                {"input", PROMPT},
                {"size", "1024x1024"},
                {"quality", "high"},
                {"output_format", "png"},
                {"n", 1},
                {"images", ojson::array({"https://cdn.example.test/a.png", "https://cdn.example.test/b.png"})}};
  EXPECT_EQ(media[2], c);
  EXPECT_EQ(media[3], plain_body());
  // With no address there is nothing to vary, so one plain body remains instead of four.
  EXPECT_EQ(media_generate_bodies(call, {}), std::vector<ojson>{plain_body()});

  const std::vector<std::filesystem::path> unreadable{t.refs / "x.png"};
  EXPECT_THROW(
      compatibility_json_edit_body(OpenAiCall{.client = *t.client, .image_paths = unreadable, .prompt = prompt}),
      Error);
}

// Through the run's entry point: the route's key and generation address, and
// the references as the small upload copies the client makes of them, which
// carry no public address of their own.
TEST(CompatibilityChain, RunEntryPointUploadsCopiesThroughTheEdit) {
  RequestFormatSetup t;
  t.start(media_route(t));
  const auto first = t.reference("front.png", "https://cdn.example.test/front.png");
  const auto second = t.reference("side.png");

  EXPECT_EQ(t.client->generate_from_images({first, second}, PROMPT), testing::tiny_png_bytes());

  EXPECT_EQ(t.fake.post_count(MEDIA_PATH), 0u);
  ASSERT_EQ(t.fake.post_count(), 1u);
  const auto sent = t.fake.received(PROVIDER_EDITS_PATH).at(0);
  EXPECT_EQ(sent.field_names(),
            (std::vector<std::string>{"model", "prompt", "n", "size", "quality", "image", "image"}));
  // The five text fields take indexes 0 to 4, so the files start at 5. The copies are numbered by
  // position and are JPEG here although both sources are PNG: front.png becomes ref_01_upload.jpg.
  EXPECT_EQ(sent.fields[5].filename, "ref_01_upload.jpg");
  EXPECT_EQ(sent.fields[6].filename, "ref_02_upload.jpg");
  EXPECT_EQ(sent.fields[5].content_type, "image/jpeg");
  // Unlike t.call, which sends the call key, the run's entry point takes the key of the route.
  EXPECT_EQ(testing::header_of(sent, "Authorization"), std::string("Bearer ") + testing::ROUTE_KEY);
  EXPECT_EQ(t.client->submission_state(), "accepted");
}

}  // namespace
}  // namespace kestrune
