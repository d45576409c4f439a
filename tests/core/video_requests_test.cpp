/*
 * Checks the JSON bodies built for two video services, down to the exact text that is posted. Each
 * builder takes a model id, prompt, duration, aspect ratio and optional reference URLs, and the
 * result goes through video_request_text before it is compared, so member order, spacing and
 * escaping count as well as values. Smaller tests pin the steps behind those bodies: model id
 * mapping, frame size, per-model reference limits and URL cleaning.
 */
#include "core/video_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

// Numbering starts at 1 while the vector starts at 0, so urls[29] ends in 30.png.
std::vector<std::string> numbered_urls(int n) {
  std::vector<std::string> urls;
  for (int i = 1; i <= n; ++i) urls.push_back("https://img.example/" + std::to_string(i) + ".png");
  return urls;
}

// Surrounding whitespace is dropped for each id, but letter case is ignored only to recognise the
// id that gains "svip". Other ids keep their capitals, and an id that already has "svip" does not
// get it twice.
TEST(YmanRequest, ApiModel) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"seedance2.0-900-720p", "seedance2.0-svip-900-720p"},
      {"  SEEDANCE2.0-900-720P\t", "seedance2.0-svip-900-720p"},
      {"Seedance2.0-ME", "Seedance2.0-ME"},  // letter case kept
      {" seedance2.5-kl ", "seedance2.5-kl"},
      {"seedance2.0-svip-900-720p", "seedance2.0-svip-900-720p"},
  };
  for (const auto& [id, api] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(yman_api_model(id), api);
  }
}

// Input that is not recognised falls back instead of failing. 1:1, 21:9 and an empty aspect get
// the landscape shape, and 480p or an empty resolution counts as 720p, so "21:9" at "480p" gives
// 720x405.
TEST(YmanRequest, VideoSize) {
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"9:16", "720p", "405x720"},   {"16:9", "1080P", "1920x1080"}, {"1:1", "720p", "720x405"},
      {"9:16", "1080p", "1080x1920"}, {" 9:16 ", " 1080p ", "1080x1920"}, {"21:9", "480p", "720x405"},
      {"9:16", "", "405x720"},       {"", "", "720x405"},
  };
  for (const auto& [aspect, resolution, size] : cases) {
    SCOPED_TRACE(std::string(aspect) + " @ " + resolution);
    EXPECT_EQ(yman_video_size(aspect, resolution), size);
  }
}

// The duration becomes a string chosen by model, not the number asked for: 12 and 8 give "10" on
// the 2.0 models, 5 and the unreadable "abc" give "30" on seedance2.5-9图, and full-width ２２ gives
// "15" on seedance2.5-kl.
TEST(YmanRequest, BodiesAsPosted) {
  struct Case {
    const char* name;
    // Bodies are built while the table is initialised, so a builder that throws ends the test
    // before any trace names the case.
    ojson body;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"duration normalised, references cleaned, user's capitals kept",
       build_yman_video_payload("Seedance2.0-ME", "A cat walks", 12, "720p", "9:16",
                                {" https://img.example/a.png ", "", "  "}),
       R"({"model": "Seedance2.0-ME", "prompt": "A cat walks", "seconds": "10", "size": "405x720", )"
       R"("reference_images": [{"url": "https://img.example/a.png"}]})"},
      {"svip API id, duration by the display id, no references",
       build_yman_video_payload(" SEEDANCE2.0-900-720P ", "go", 8, "1080P", "16:9"),
       R"({"model": "seedance2.0-svip-900-720p", "prompt": "go", "seconds": "10", "size": "1920x1080"})"},
      {"asset mode after the references, non-ASCII escaped",
       build_yman_video_payload("seedance2.5-9图", "小猫", 5, "720p", "1:1",
                                {"https://img.example/1.png", "https://img.example/2.png"}),
       R"({"model": "seedance2.5-9\u56fe", "prompt": "\u5c0f\u732b", "seconds": "30", "size": "720x405", )"
       R"("reference_images": [{"url": "https://img.example/1.png"}, {"url": "https://img.example/2.png"}], )"
       R"("reference_mode": "asset"})"},
      {"only blank references: neither member",
       build_yman_video_payload("seedance2.5-9图", "", "abc", "1080p", "9:16", {" ", "\t", ""}),
       R"({"model": "seedance2.5-9\u56fe", "prompt": "", "seconds": "30", "size": "1080x1920"})"},
      {"prompt passed unchanged",
       build_yman_video_payload("seedance2.5-kl", "  line\n\"two\"  ", "２２", "720p", "16:9"),
       R"({"model": "seedance2.5-kl", "prompt": "  line\n\"two\"  ", "seconds": "15", "size": "720x405"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(video_request_text(c.body), c.expected);
  }
}

// URLs beyond the model's limit are dropped without an error: 12 become 9 on seedance2.0-fast720p,
// while seedance2.5-kl keeps 12 and cuts 40 to 30.
TEST(YmanRequest, ReferenceLimits) {
  struct Case {
    const char* model;
    int given;
    size_t sent;
  };
  const std::vector<Case> cases = {
      {"seedance2.0-fast720p", 12, 9},
      {"seedance2.5-kl", 12, 12},
      {"seedance2.5-kl", 40, 30},
      {"seedance2.0-me", 9, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " x" + std::to_string(c.given));
    const auto urls = numbered_urls(c.given);
    const ojson body = build_yman_video_payload(c.model, "p", 10, "720p", "16:9", urls);
    // This must be an ASSERT, because the loop below indexes the array up to c.sent and would run
    // past the end of a shorter one.
    ASSERT_EQ(body["reference_images"].size(), c.sent);
    // Comparing index by index shows that the first URLs are kept, in order. The extra parentheses
    // stop the macro from splitting its argument at the comma inside the braces.
    for (size_t i = 0; i < c.sent; ++i) EXPECT_EQ(body["reference_images"][i], (ojson{{"url", urls[i]}}));
    EXPECT_FALSE(body.contains("reference_mode"));
  }
}

// Here the duration is a number with a cap per model: 35 becomes 29 on the 720p model and 30 on
// the 480p one, and unreadable text becomes 8. The resolution has no argument of its own and
// follows from the model id.
TEST(Seedance25Request, BodiesAsPosted) {
  struct Case {
    const char* name;
    ojson body;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"720p model: duration capped at 29, unknown aspect, repeated references kept",
       build_cang_seedance25_payload("苍seedance-2.5-720p", "Product spin", 35, "2:3",
                                     {" https://img.example/a.png", "https://img.example/a.png", ""}),
       R"({"model": "sd4-seedance-2.5-720p", "prompt": "Product spin", "aspect_ratio": "16:9", "duration": 29, )"
       R"("resolution": "720p", "generate_audio": true, )"
       R"("reference_image_urls": ["https://img.example/a.png", "https://img.example/a.png"]})"},
      {"480p model: unreadable duration, own aspect kept, no references",
       build_cang_seedance25_payload(" 苍SEEDANCE-2.5-480P ", "", "x", "3:4"),
       R"({"model": "sd4-seedance-2.5-480p", "prompt": "", "aspect_ratio": "3:4", "duration": 8, )"
       R"("resolution": "480p", "generate_audio": true})"},
      {"API id, 30 seconds at 480p",
       build_cang_seedance25_payload("sd4-seedance-2.5-480p", "旋转", "３５", "4:3", {" ", ""}),
       R"({"model": "sd4-seedance-2.5-480p", "prompt": "\u65cb\u8f6c", "aspect_ratio": "4:3", "duration": 30, )"
       R"("resolution": "480p", "generate_audio": true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(video_request_text(c.body), c.expected);
  }
}

TEST(Seedance25Request, FirstThirtyReferences) {
  const auto urls = numbered_urls(40);
  const ojson body = build_cang_seedance25_payload("苍seedance-2.5-480p", "p", 10, "16:9", urls);
  ASSERT_EQ(body["reference_image_urls"].size(), 30u);
  EXPECT_EQ(body["reference_image_urls"].front(), urls.front());
  EXPECT_EQ(body["reference_image_urls"].back(), urls[29]);
  EXPECT_EQ(body["duration"], 10);
}

TEST(VideoReferences, Cleaning) {
  EXPECT_EQ(clean_video_reference_urls({}), std::vector<std::string>{});
  // The ideographic space U+3000 counts as blank too. Duplicates survive, so a position in the
  // cleaned list still follows the order the user gave.
  EXPECT_EQ(clean_video_reference_urls({" a ", "", "\u3000", "b", "a"}), (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace kestrune
