// Volcengine Ark against the loopback provider: the one JSON request with its
// Bearer key and members in order, the references of an image-to-image task in
// the "image" member (or a refusal before anything leaves), the reply's base64
// image or link, and every failure after its one POST.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"
#include "imaging/image_bytes_urls.h"
#include "images/image_fixtures.h"
#include "generation/formats/openai_call.h"
#include "generation/provider_request_fixture.h"
#include "records/failures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::failure_of;
using testing::ProviderFake;
using testing::ProviderReply;

constexpr const char* kVolcKey = "ark-test-key-5d21";
constexpr const char* kVolcModel = "doubao-seedream-5-0-260128";
// The line break, the quotes and the Chinese text all have to survive JSON escaping. The tests
// parse the sent body and dump it again, so a prompt that was trimmed or escaped twice would no
// longer match.
const std::string kVolcPrompt = "白色背景上的陶瓷杯\n杯身印有\"早安\"";

// Each test owns one setup, and tests that loop over cases keep the same fake for every pass.
// Requests and counters therefore accumulate, which is why the loops read the latest request or
// compare counts with a value taken earlier.
struct ArkSetup : testing::ProviderRequestSetup {
  // Each call builds a new client aimed at the fake's generation route. An empty stop function is
  // the default, and only the stopped-download test passes a real one.
  std::unique_ptr<MultiProviderImageClient> ark(const std::string& model = kVolcModel,
                                                const std::string& size = "2048x2048",
                                                std::function<bool()> stop = {}) {
    return client("火山引擎", kVolcKey, fake.url(testing::ARK_GENERATIONS_PATH), model, size, std::move(stop));
  }
  std::vector<testing::ProviderRequest> sent() const { return fake.received(testing::ARK_GENERATIONS_PATH); }
  // Width and first colour value both depend on the index, so no two files of one call hold the
  // same picture: index 0 is 4 pixels wide with value 0, index 14 is 18 wide with value 140. A
  // count of 0 gives an empty list, the text-to-image case.
  std::vector<fs::path> references(int count) {
    std::vector<fs::path> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(reference("ref_" + std::to_string(i) + ".png",
                              testing::png_of(testing::solid(4 + i, 4, {static_cast<double>(i * 10), 0, 0}))));
    }
    return out;
  }
};

// Members are added in the order the request must carry them, because callers compare dumped text,
// where a moved member fails just as a wrong value does.
ojson expected_body(const std::string& size, const std::optional<ojson>& image = std::nullopt) {
  ojson body{{"model", kVolcModel}, {"prompt", kVolcPrompt}};
  // Without references the member must be missing altogether; a null or an empty array in the
  // request would make the dumped texts differ.
  if (image) body["image"] = *image;
  body["size"] = size;
  body["response_format"] = "b64_json";
  body["n"] = 1;
  body["quality"] = "high";
  return body;
}

TEST(VolcengineArk, TextToImageSendsTheSizeAsGivenWithTheBearerKey) {
  ArkSetup t;
  // The second and third spellings use a multiplication sign, and a capital X with spaces around
  // it. Both must reach the JSON unchanged, so a client that normalised sizes would fail here.
  for (const std::string size : {"2048x2048", "1920×1080", " 1024X768 "}) {
    SCOPED_TRACE(size);
    t.fake.script(testing::ARK_GENERATIONS_PATH, {testing::ark_b64_reply()});
    auto client = t.ark(kVolcModel, size);
    client->set_size(size);
    EXPECT_EQ(call_volcengine(*client, {}, kVolcPrompt), testing::tiny_png_bytes());
    const testing::ProviderRequest sent = t.sent().back();
    // Comparing with an empty list instead of testing for emptiness makes a failure print the
    // faults themselves.
    EXPECT_EQ(testing::ark_generation_faults(sent, kVolcKey), std::vector<std::string>{});
    EXPECT_EQ(dumps(sent.json()), dumps(expected_body(size)));
    EXPECT_EQ(sent.header("Authorization").value_or(""), std::string("Bearer ") + kVolcKey);
    EXPECT_EQ(sent.header("Content-Type").value_or(""), "application/json");
    EXPECT_TRUE(sent.query.empty());
  }
  EXPECT_EQ(t.fake.post_count(), 3u);
  // The reply carries the image as base64, so nothing may be downloaded.
  EXPECT_EQ(t.fake.get_count(), 0u);
}

TEST(VolcengineArk, ReferencesTravelAsDataUrlsAfterThePrompt) {
  ArkSetup t;
  const std::string png = testing::png_of(testing::solid(6, 4, {0, 90, 200}));
  const std::string jpeg = testing::jpeg_of(testing::photo(20, 10));
  const std::string webp = testing::webp_of(testing::photo(12, 12));
  const std::vector<fs::path> one = {t.reference("only.png", png)};
  // Three different formats in a mixed order make a swapped, dropped or re-encoded reference show
  // up in the byte comparison.
  const std::vector<fs::path> three = {t.reference("a.jpg", jpeg), t.reference("b.png", png),
                                       t.reference("c.webp", webp)};
  struct Case {
    std::string name;
    std::vector<fs::path> refs;
    // This expected value comes from image_to_data_url itself, so it checks only placement and
    // order. The bytes field holds the original file contents and checks that the encoded data is
    // right.
    ojson image;
    std::vector<std::string> bytes;
  };
  // A single reference is expected as a plain JSON string, not as an array of one; the array form
  // starts with several references.
  const std::vector<Case> cases = {
      {"one reference: one data URL as text", one, ojson(image_to_data_url(one[0])), {png}},
      {"three references: an array in the caller's order", three,
       ojson::array({image_to_data_url(three[0]), image_to_data_url(three[1]), image_to_data_url(three[2])}),
       {jpeg, png, webp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.fake.script(testing::ARK_GENERATIONS_PATH, {testing::ark_b64_reply()});
    auto client = t.ark();
    EXPECT_EQ(call_volcengine(*client, c.refs, kVolcPrompt), testing::tiny_png_bytes());
    const testing::ProviderRequest sent = t.sent().back();
    EXPECT_EQ(testing::ark_generation_faults(sent, kVolcKey), std::vector<std::string>{});
    EXPECT_EQ(dumps(sent.json()), dumps(expected_body("2048x2048", c.image)));
    EXPECT_EQ(testing::ark_reference_images(sent), c.bytes);
  }
  EXPECT_EQ(t.fake.post_count(), 2u);
}

TEST(VolcengineArk, ReferencesTheModelCannotTakeAreRefusedBeforeAnythingIsSent) {
  ArkSetup t;
  struct Case {
    std::string model;
    int references;
    std::string failure;  // empty: sent
  };
  // The limits are tested on both sides: 1 passes and 2 fails for one model, 14 passes and 15
  // fails for another. The text-only model is also given in capitals without its numeric suffix;
  // it must still be recognised, and the message must repeat the caller's spelling.
  const std::vector<Case> cases = {
      {"doubao-seedream-3-0-t2i-250415", 1,
       "火山引擎模型 doubao-seedream-3-0-t2i-250415 只支持文生图，不能使用参考图。请换用支持参考图的模型（如 "
       "doubao-seedream 系列）或去掉参考图后再生成。"},
      {"Doubao-Seedream-3-0-T2I", 3,
       "火山引擎模型 Doubao-Seedream-3-0-T2I 只支持文生图，不能使用参考图。请换用支持参考图的模型（如 "
       "doubao-seedream 系列）或去掉参考图后再生成。"},
      {"doubao-seedream-3-0-t2i-250415", 0, ""},
      {"doubao-seededit-3-0-i2i-250628", 2,
       "火山引擎模型 doubao-seededit-3-0-i2i-250628 最多支持1张参考图，本任务有2张。请减少参考图后再生成。"},
      {"doubao-seededit-3-0-i2i-250628", 1, ""},
      {kVolcModel, 15, std::string("火山引擎模型 ") + kVolcModel + " 最多支持14张参考图，本任务有15张。请减少参考图后再生成。"},
      {kVolcModel, 14, ""},
  };
  // Only three of the seven cases send a request, so a standing reply fits better than one
  // scripted per pass, which the refused cases would leave unused.
  t.fake.set_standing(testing::ARK_GENERATIONS_PATH, testing::ark_b64_reply());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " × " + std::to_string(c.references));
    auto client = t.ark(c.model);
    // Taken before the call because the fake counts across all cases; a refusal must leave it
    // unchanged and an accepted task must raise it by exactly one.
    const std::size_t posts = t.fake.post_count();
    const std::exception_ptr failure = failure_of([&] { call_volcengine(*client, t.references(c.references), kVolcPrompt); });
    // One comparison covers both outcomes: a case that is sent expects an empty text, so an
    // unexpected exception fails here with its message.
    EXPECT_EQ(failure_text(failure), c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(t.fake.post_count(), posts + 1);
      EXPECT_EQ(testing::ark_reference_images(t.sent().back()).size(), static_cast<std::size_t>(c.references));
    } else {
      EXPECT_EQ(t.fake.post_count(), posts);
      EXPECT_EQ(client->submission_state(), "not_sent");
    }
  }
}

TEST(VolcengineArk, TheFirstDataEntryGivesTheImageAsBase64OrALink) {
  ArkSetup t;
  ProviderFake other;
  const std::string port = std::to_string(t.fake.port());
  t.fake.set_standing("/files/result.png", ProviderReply::image_file());
  other.set_standing("/files/result.png", ProviderReply::image_file());
  const std::string same_host = t.fake.url("/files/result.png");
  // Same port as the fake, but with the host written as localhost, so only the name differs from
  // the route's. The key must be withheld even though the same server answers.
  const std::string other_host = "http://localhost:" + port + "/files/result.png";
  struct Case {
    std::string name;
    ojson data;
    ProviderFake* served_by;  // the link's server, or null for no download
    bool authorization;
  };
  const std::vector<Case> cases = {
      {"base64 wins over a link", ojson::array({{{"url", same_host}, {"b64_json", testing::TINY_PNG_BASE64}}}), nullptr,
       false},
      {"a null base64 member gives way to the link", ojson::array({{{"b64_json", nullptr}, {"url", same_host}}}),
       &t.fake, true},
      {"a link on the route's host goes with the key", ojson::array({{{"url", same_host}}}), &t.fake, true},
      {"a link on another host name goes without", ojson::array({{{"url", other_host}}}), &t.fake, false},
      {"a link on another port goes without", ojson::array({{{"url", other.url("/files/result.png")}}}), &other,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.fake.script(testing::ARK_GENERATIONS_PATH, {testing::ark_reply(c.data)});
    auto client = t.ark();
    const std::size_t t_gets = t.fake.get_count();
    const std::size_t other_gets = other.get_count();
    EXPECT_EQ(call_volcengine(*client, {}, kVolcPrompt), testing::tiny_png_bytes());
    // Summing both servers' counts also catches an extra download from the one that should not
    // have been asked.
    EXPECT_EQ(t.fake.get_count() + other.get_count(), t_gets + other_gets + (c.served_by ? 1 : 0));
    if (c.served_by) {
      const auto received = c.served_by->received("/files/result.png");
      // Stops the test here if nothing arrived, since calling back() on an empty list is
      // undefined.
      ASSERT_FALSE(received.empty());
      EXPECT_EQ(received.back().header("Authorization").has_value(), c.authorization);
      if (c.authorization) {
        EXPECT_EQ(received.back().header("Authorization").value_or(""), std::string("Bearer ") + kVolcKey);
      }
    }
  }
  EXPECT_EQ(t.fake.post_count(), cases.size());
  EXPECT_EQ(other.post_count(), 0u);
}

TEST(VolcengineArk, FailuresNameTheReplyAndEndTheTaskAfterItsOnePost) {
  ArkSetup t;
  const ojson no_data{{"model", kVolcModel}, {"created", 1767225600}, {"提示", "无结果"}};
  // The first entry is an empty object and the second holds a usable image; the expected failure
  // shows that later entries are not searched.
  const ojson second_only{{"data", ojson::array({ojson::object(), {{"b64_json", testing::TINY_PNG_BASE64}}})}};
  const ojson empty_data{{"data", ojson::array()}};
  const ojson not_objects{{"data", ojson::array({"iVBORw0KGgo="})}};
  const ojson gateway{{"error", {{"code", "BadGateway"}, {"message", "上游不可用"}}}};
  ProviderReply plain_504;
  plain_504.status = 504;
  plain_504.content_type = "text/plain";
  // The trailing line break is kept, because the expected message quotes the body untrimmed.
  plain_504.body = "Gateway Time-out\r\n";
  // The gateway errors 502 and 504 must quote the reply body, while 400 and 401 give only the
  // status. The broken base64 text has 11 characters, which is not a multiple of four.
  const std::vector<testing::FailureCase> cases = {
      {"no data member", ProviderReply::json(no_data), "火山引擎返回中没有图片数据: " + dumps(no_data, compact_style())},
      {"the image only in the second entry", ProviderReply::json(second_only),
       "火山引擎返回中没有图片数据: " + dumps(second_only, compact_style())},
      {"an empty data array", ProviderReply::json(empty_data),
       "火山引擎返回中没有图片数据: " + dumps(empty_data, compact_style())},
      {"data entries that are not objects", ProviderReply::json(not_objects),
       "火山引擎返回中没有图片数据: " + dumps(not_objects, compact_style())},
      {"broken base64", testing::ark_b64_reply("iVBORw0KGgo"), "火山引擎返回的图片数据不是有效的base64文本"},
      {"gateway 502 with a JSON body, handed back by the transport", ProviderReply::json(gateway, 502),
       "火山引擎接口错误 HTTP 502: " + dumps(gateway, compact_style())},
      {"gateway 504 with a plain-text body", plain_504, "火山引擎接口错误 HTTP 504: Gateway Time-out\r\n"},
      {"401 is refused by the transport", ProviderReply::error(401, "The API key is invalid"),
       "图片提交被拒绝 HTTP-401"},
      {"400 with an error object is refused by the transport", ProviderReply::error(400, "InvalidParameter"),
       "图片提交被拒绝 HTTP-400"},
      {"a body that is not JSON", ProviderReply::html_page(), "火山引擎返回空内容或非JSON内容 HTTP 200", true},
  };
  testing::expect_failures_after_one_post(
      t, testing::ARK_GENERATIONS_PATH, cases, [&] { return t.ark(); },
      [&](MultiProviderImageClient& client) { call_volcengine(client, {}, kVolcPrompt); });
}

TEST(VolcengineArk, AStoppedDownloadStaysAPendingResult) {
  ArkSetup t;
  // The client's stop function captures this by reference, so it is declared before the client and
  // outlives it.
  bool stop = false;
  t.fake.set_standing("/files/result.png", ProviderReply::image_file());
  t.fake.script(testing::ARK_GENERATIONS_PATH, {testing::ark_url_reply(t.fake.url("/files/result.png"))});
  auto client = t.ark(kVolcModel, "2048x2048", [&stop] { return stop; });
  // Already set before the call, yet one POST is still expected: the stop takes effect between the
  // reply and the download, once the provider has produced a result.
  stop = true;
  const std::exception_ptr failure = failure_of([&] { call_volcengine(*client, {}, kVolcPrompt); });
  bool pending = false;
  try {
    std::rethrow_exception(failure);
  } catch (const CompletedResultPending& e) {
    pending = true;
    // The exception must carry the link, as it is what still leads to the finished image.
    EXPECT_EQ(e.result_url, t.fake.url("/files/result.png"));
  } catch (...) {
  }
  // Any other exception is swallowed above so that its text can be printed here.
  EXPECT_TRUE(pending) << failure_text(failure);
  EXPECT_EQ(t.fake.post_count(), 1u);
  EXPECT_EQ(t.fake.get_count(), 0u);
}

}  // namespace
}  // namespace kestrune
