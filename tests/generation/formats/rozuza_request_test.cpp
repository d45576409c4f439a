// The ROZuza image route as the loopback provider received it: the common
// fields as JSON values or form texts, "image[]" file parts in order, the
// route's canvas size, the HTTP failures it words itself, and tasks of both
// kinds queried at the generation entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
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

// Checks what the ROZuza image route sends and how its failures read, with a loopback fake in
// place of the provider. One table of output formats drives both the JSON body test and the
// multipart form test, so a new row is checked in both. The tests run a call through FakeRouteCall
// and then compare the requests the fake received, the failure text or the image. Replies have to
// be scripted before the call, because the call sends its request and follows the task before it
// returns.
struct FormatCase {
  std::string format, model;
  std::optional<long long> frames, duration;
  std::string sent_format;
  std::string gif_json;  // members after "async" in the JSON body
  // The same GIF members as gif_json, as form texts. The two must agree, since one row serves both
  // the JSON test and the form test.
  Fields gif_form;
};

// The callback holds `c` by reference, so the row must outlive its use; the rows of format_cases()
// do, being static. Frame settings go in exactly as the row gives them, even out of range, so that
// the limiting seen in the request is the client's own.
std::unique_ptr<FakeRouteCall> rozuza_route(const FormatCase& c) {
  return std::make_unique<FakeRouteCall>("rozuza_image", [&](ImageClientSettings& s) {
    s.output_format = c.format;
    s.model = c.model;
    s.gif_frame_count = c.frames;
    s.gif_frame_duration_ms = c.duration;
  });
}

// The GIF rows show the limits: 40 frames are sent as 16, 5 ms as 20 and 2500 ms as 2000. A frame
// count that is not set is left out of the request instead of getting a default. The webp row sets
// 8 frames of 100 ms and still expects no frame members. "jpg" and "JPEG" both go out as "jpeg".
const std::vector<FormatCase>& format_cases() {
  static const std::vector<FormatCase> cases = {
      {"jpg", "gpt-image-2", std::nullopt, std::nullopt, "jpeg", "", {}},
      {"JPEG", "gpt-image-2", std::nullopt, std::nullopt, "jpeg", "", {}},
      {"png", "gpt-image-2", std::nullopt, std::nullopt, "png", "", {}},
      {"webp", "gpt-image-2", 8, 100, "webp", "", {}},
      {"gif", "gpt-image-2.6", 40, 5, "gif", R"(,"frame_count":16,"frame_duration_ms":20)",
       {{"frame_count", "16"}, {"frame_duration_ms", "20"}}},
      {"gif", "gpt-image-2.6", std::nullopt, 2500, "gif", R"(,"frame_duration_ms":2000)",
       {{"frame_duration_ms", "2000"}}},
  };
  return cases;
}

TEST(RozuzaRequest, TextToImageBodyWithItsValueTypes) {
  for (const FormatCase& c : format_cases()) {
    SCOPED_TRACE(c.format + " " + c.model);
    auto t = rozuza_route(c);
    // The expected body has 3072x1728 for this 1920x1080: the 16:9 shape is kept and the long side
    // becomes 3072.
    t->call({}, "1920x1080");
    const std::vector<ProviderRequest> posts = t->posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, testing::PROVIDER_GENERATIONS_PATH);
    EXPECT_EQ(posts[0].header("Authorization"), "Bearer sk-client");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    // Comparing the serialised text makes member order and JSON types count as well: "n" must be
    // the number 1 and "async" the value true, not strings.
    EXPECT_EQ(posts[0].json().dump(), R"({"model":")" + c.model + R"(","prompt":"白色背景上的陶瓷杯","n":1,"size":"3072x1728",)" +
                                 R"("quality":"auto","output_format":")" + c.sent_format +
                                 R"(","moderation":"auto","async":true)" + c.gif_json + "}");
    EXPECT_EQ(t->fake.get_count("/v1/models"), 0u) << "the ROZuza route reads no model catalogue";
  }
}

TEST(RozuzaRequest, EditFormTextsAndImageFilesInOrder) {
  for (const FormatCase& c : format_cases()) {
    SCOPED_TRACE(c.format + " " + c.model);
    auto t = rozuza_route(c);
    const std::vector<fs::path> refs = {t->reference("front.PNG", "front bytes"),
                                        t->reference("back.jpg", "back bytes")};
    t->call(refs, "1024x1536");
    const std::vector<ProviderRequest> posts = t->posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, testing::PROVIDER_EDITS_PATH);
    EXPECT_EQ(posts[0].header("Authorization"), "Bearer sk-client");
    // A form carries texts only, so the number and the boolean of the JSON body appear as "1" and
    // "true". The 2:3 size 1024x1536 grows to 2048x3072, again with a long side of 3072.
    Fields expected = {{"model", c.model},     {"prompt", "白色背景上的陶瓷杯"},     {"n", "1"},
                       {"size", "2048x3072"},  {"quality", "auto"},          {"output_format", c.sent_format},
                       {"moderation", "auto"}, {"async", "true"}};
    expected.insert(expected.end(), c.gif_form.begin(), c.gif_form.end());
    EXPECT_EQ(testing::plain_fields(posts[0]), expected);
    // Exactly two parts may follow the plain fields. The assertion also keeps the two indexes
    // below in range, as it ends the test on a mismatch.
    ASSERT_EQ(posts[0].fields.size(), expected.size() + 2);
    const auto& front = posts[0].fields[expected.size()];
    const auto& back = posts[0].fields[expected.size() + 1];
    // The content type follows the file extension whatever its case: "front.PNG" is sent as
    // image/png although its bytes are no PNG, and the file name keeps its capitals.
    EXPECT_EQ(std::make_tuple(front.name, front.filename, front.content_type, front.data),
              std::make_tuple(std::string("image[]"), std::string("front.PNG"), std::string("image/png"),
                              std::string("front bytes")));
    EXPECT_EQ(std::make_tuple(back.name, back.filename, back.content_type, back.data),
              std::make_tuple(std::string("image[]"), std::string("back.jpg"), std::string("image/jpeg"),
                              std::string("back bytes")));
  }
}

TEST(RozuzaRequest, HttpFailuresAndUnreadableReplies) {
  struct Case {
    std::string name;
    bool edit;
    ProviderReply reply;
    std::string text;
    // True where only the start of the failure text is compared, as in the rows whose status is
    // 200 but whose body cannot be read.
    bool prefix;
  };
  // A line break in the provider's text must not break the message: CR and LF each turn into a
  // space, so "no route\r\nhere" ends up with two spaces between the words.
  const std::vector<Case> cases = {
      {"edit, not found", true, ProviderReply{404, "no route\r\nhere", "text/plain"},
       "ROZuza图片编辑失败 HTTP 404: no route  here", false},
      {"text-to-image, gateway", false, ProviderReply{502, "Bad gateway", "text/plain"},
       "ROZuza文生图失败 HTTP 502: Bad gateway", false},
      {"edit, empty body", true, ProviderReply{200, "", "text/plain"},
       "ROZuza图片编辑返回空内容或非JSON内容 HTTP 200", true},
      {"text-to-image, HTML", false, ProviderReply::html_page(), "ROZuza文生图返回空内容或非JSON内容 HTTP 200", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteCall t("rozuza_image");
    const std::vector<fs::path> refs = {t.reference("a.png"), t.reference("b.png")};
    t.fake.script(c.edit ? testing::PROVIDER_EDITS_PATH : testing::PROVIDER_GENERATIONS_PATH, {c.reply});
    const testing::CallOutcome out = t.call(c.edit ? refs : std::vector<fs::path>{});
    const std::string text = failure_text(out.failure);
    if (c.prefix) {
      EXPECT_TRUE(text::starts_with(text, c.text)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    // One POST and no GET: the failure is final for this call, neither sent again nor followed as
    // a task.
    EXPECT_EQ(t.fake.post_count(), 1u);
    EXPECT_EQ(t.fake.get_count(), 0u);
    for (const fs::path& ref : refs) EXPECT_FALSE(testing::file_is_open(ref));
  }
}

// The first file can be opened and the second cannot. A failure on a later file must leave nothing
// sent and must also close the files opened before it.
TEST(RozuzaRequest, AnUnreadableReferenceSendsNothing) {
  FakeRouteCall t("rozuza_image");
  const fs::path first = t.reference("a.png");
  const fs::path missing = t.files / "b.png";
  const testing::CallOutcome out = t.call({first, missing});
  EXPECT_EQ(failure_text(out.failure), "OpenAI兼容模式全部尝试失败：无法打开参考图：" + missing.string() +
                                           "（文件或文件夹不存在）；" + route_hint("rozuza_image"));
  EXPECT_EQ(t.fake.post_count(), 0u);
  EXPECT_FALSE(testing::file_is_open(first));
}

// ---- With the task polling ----------------------------------------------------

TEST(RozuzaRequest, TasksOfBothKindsAreQueriedAtTheGenerationEntry) {
  struct Case {
    std::string name;
    bool edit;
    std::string generation_url;  // the request's own, a path on the fake; "" for none
    std::string post_path, query_path;
  };
  const std::vector<Case> cases = {
      {"edit", true, "", testing::PROVIDER_EDITS_PATH, "/v1/images/generations/rz-1"},
      {"text-to-image", false, "", testing::PROVIDER_GENERATIONS_PATH, "/v1/images/generations/rz-1"},
      {"edit with the request's generation address", true, "/alt/images/generations", testing::PROVIDER_EDITS_PATH,
       "/alt/images/generations/rz-1"},
      {"text-to-image with the request's generation address", false, "/alt/images/generations",
       "/alt/images/generations", "/alt/images/generations/rz-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouteCall t("rozuza_image");
    const std::vector<fs::path> refs = {t.reference("a.png"), t.reference("b.png")};
    // Has to be set before the call. The address moves the query for both kinds but the creation
    // for text-to-image alone; an edit still posts to the edits entry.
    if (!c.generation_url.empty()) t.client->request_context().generation_url = t.fake.url(c.generation_url);
    t.fake.script(c.post_path, {ProviderReply::task("rz-1")});
    // The first state is still running, so a finished call needs two queries, which the counts
    // below expect.
    t.fake.script(c.query_path, {ProviderReply::json({{"status", "processing"}}), testing::finished_task_reply()});
    const testing::CallOutcome out = t.call(c.edit ? refs : std::vector<fs::path>{});
    EXPECT_EQ(out.image, testing::tiny_png_bytes()) << failure_text(out.failure);
    EXPECT_EQ(t.fake.post_count(), 1u);
    EXPECT_EQ(t.fake.post_count(c.post_path), 1u);
    EXPECT_EQ(t.fake.get_count(c.query_path), 2u);
    // The total equals the count at the query path, so no GET went to the edits entry or any other
    // address.
    EXPECT_EQ(t.fake.get_count(), 2u);
    for (const fs::path& ref : refs) EXPECT_FALSE(testing::file_is_open(ref));
  }
}

}  // namespace
}  // namespace kestrune
