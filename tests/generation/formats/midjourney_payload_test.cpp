// The bodies of Midjourney requests: the model name, the size and ratio
// checks in their order, and the relay body whose reference links come from a
// loopback image host.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "core/error.h"
#include "fakes/image_host_fake.h"
#include "generation/formats/midjourney_images.h"
#include "generation/image_client_fixture.h"
#include "images/image_fixtures.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using midjourney::normalize_model;
using midjourney::submit_payload;
using midjourney::submit_ruruzode_payload;

// The files are not created. submit_payload accepts five of these paths, so it goes by their
// number and does not read them.
std::vector<fs::path> references(size_t count) {
  std::vector<fs::path> paths;
  for (size_t i = 0; i < count; ++i) paths.push_back("ref_" + std::to_string(i) + ".png");
  return paths;
}

TEST(MidjourneyModel, LegacyAndEmptyNamesBecomeTheImagineModel) {
  // Old names are recognised after trimming and without regard to case. Other names are trimmed
  // too but keep their letters, so "  Niji 6 " becomes "Niji 6" and not "niji 6".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "Midjourney-全系列"},
      {"", "Midjourney-全系列"},
      {"midjourney", "Midjourney-全系列"},
      {" MJ2-Midjourney ", "Midjourney-全系列"},
      {"GPT-IMAGE-MJ", "Midjourney-全系列"},
      {"Midjourney-全系列", "Midjourney-全系列"},
      {"niji 6", "niji 6"},
      {"  Niji 6 ", "Niji 6"},
  };
  for (const auto& [model, expected] : cases) {
    SCOPED_TRACE(model.value_or("<absent>"));
    EXPECT_EQ(normalize_model(model ? std::optional<std::string_view>(*model) : std::nullopt), expected);
  }
}

TEST(MidjourneyPayload, TheImagineBodyInItsOrder) {
  const ojson body = submit_payload({}, "  a chair  ", "1536x1024", "niji 6");
  // The dumped texts are compared, so the order of the members counts as well as their values. The
  // spaces around the prompt are sent as typed, although a prompt of blanks alone is refused.
  EXPECT_EQ(body.dump(), ojson::parse(R"({"model":"niji 6","prompt":"  a chair  ","version":"8.2",)"
                                      R"("operation":"imagine","aspect_ratio":"3:2","hd":false,"n":1,)"
                                      R"("response_format":"b64_json"})")
                             .dump());
  // Leaving out the model argument gives the same name as normalize_model gives for an absent one.
  EXPECT_EQ(submit_payload({}, "a chair", "1024x1024")["model"], "Midjourney-全系列");
}

TEST(MidjourneyPayload, SizesRatiosAndTheOrderOfTheChecks) {
  struct Case {
    std::string prompt, size;
    size_t paths;
    std::string expected;  // the ratio, or the whole failure text
  };
  const std::string forty(40, '1');
  // The checks run in the order prompt, number of references, size, ratio; rows with two faults
  // show it: blank prompt with "auto" names the prompt, and "auto" with six references names the
  // references. Ratios are reduced by the greatest common divisor: 1344x768 divides by 192 to 7:4.
  // 1:14 passes and 1:15 does not. Numbers up to 18 digits are taken, 19 digits fail as a size.
  // "--ar" counts only in lower case with a space after it, and must agree with the size: 32:18
  // reduces to 16:9 and fits 1920x1080.
  const std::vector<Case> cases = {
      {"a chair", "1024x1024", 0, "1:1"},
      {"a chair", "1536x1024", 0, "3:2"},
      {"a chair", "1344x768", 0, "7:4"},
      {"a chair", "1920x1080", 0, "16:9"},
      {"a chair", "1024x1536", 0, "2:3"},
      {"a chair", "100x1400", 0, "1:14"},
      {"a chair", "0100x01400", 0, "1:14"},
      {"a chair", "100x1500", 0, "E-IMAGE-RATIO"},
      {"a chair", "0x512", 0, "E-IMAGE-RATIO"},
      {"a chair", "0x0", 0, "E-IMAGE-RATIO"},
      {"a chair", "1024X1024", 0, "E-IMAGE-SIZE"},
      {"a chair", "1024 x 1024", 0, "E-IMAGE-SIZE"},
      {"a chair", "auto", 0, "E-IMAGE-SIZE"},
      {"a chair", "1024x1024px", 0, "E-IMAGE-SIZE"},
      {"a chair", "", 0, "E-IMAGE-SIZE"},
      {"a chair", "１０２４x７６８", 0, "4:3"},
      {"a chair", forty + "x" + forty, 0, "E-IMAGE-SIZE"},
      {"a chair", "1000000000000000000x1000000000000000000", 0, "E-IMAGE-SIZE"},
      {"a chair", "999999999999999999x999999999999999999", 0, "1:1"},
      {"a chair --ar 16:9", "1920x1080", 0, "16:9"},
      {"a chair --ar 16:9", "1024x1024", 0, "E-IMAGE-RATIO"},
      {"a chair --ar  32:18 more", "1920x1080", 0, "16:9"},
      {"a chair --ar16:9", "1024x1024", 0, "1:1"},
      {"a chair --AR 16:9", "1024x1024", 0, "1:1"},
      {"a chair --ar 999999999999999999:1", "1024x1024", 0, "E-IMAGE-RATIO"},
      {"a chair --ar " + forty + ":1", "1024x1024", 0, "E-IMAGE-SIZE"},
      {"  ", "auto", 0, "提示词不能为空"},
      {"", "1024x1024", 0, "提示词不能为空"},
      {"  ", "1024x1024", 6, "提示词不能为空"},
      {"a chair", "auto", 6, "Midjourney最多5张参考图"},
      {"a chair", "1024x1024", 5, "1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt + " / " + c.size + " / " + std::to_string(c.paths));
    try {
      const ojson body = submit_payload(references(c.paths), c.prompt, c.size);
      // Reached only when nothing was thrown. In a row that expects a failure this comparison then
      // fails too, because the ratio is held against the failure's text; no separate check for a
      // missing exception is needed.
      EXPECT_EQ(body["aspect_ratio"], c.expected);
      EXPECT_EQ(body["prompt"], c.prompt) << "the flag stays in the prompt";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.expected);
    }
  }
}

class MidjourneyRelayPayload : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ImageHostFake host;
  // Points the image host setting at the loopback host above, which must therefore be declared
  // first.
  testing::ImageHostGuard setting{host.base_url()};
  testing::KeyGuard keys;

  void SetUp() override { keys.set(FREEIMAGE_API_KEY_VAR, std::string(testing::IMAGE_HOST_FAKE_KEY)); }

  std::vector<fs::path> photos(size_t count) {
    std::vector<fs::path> paths;
    for (size_t i = 0; i < count; ++i) {
      paths.push_back(dir / ("photo_" + std::to_string(i) + ".jpg"));
      // The widths run 8, 9, 10 and so on, so the photos differ from each other. A second call in
      // one test writes the same names with the same content again.
      testing::write_file(paths.back(), testing::jpeg_of(testing::solid(8 + static_cast<int>(i), 8, {90, 90, 90})));
    }
    return paths;
  }
};

TEST_F(MidjourneyRelayPayload, WithoutReferencesNothingIsUploaded) {
  const ojson body = submit_ruruzode_payload({}, " a chair ", "1024x1536");
  // The relay body differs from the imagine body: the ratio goes under "size", "async" is set, and
  // there is no version, operation or hd member. Without references "images" is absent, not an
  // empty array.
  EXPECT_EQ(body.dump(), ojson::parse(R"({"model":"mj2-midjourney","prompt":" a chair ","n":1,"size":"2:3",)"
                                      R"("response_format":"b64_json","async":true})")
                             .dump());
  EXPECT_EQ(host.upload_count(), 0u);
}

TEST_F(MidjourneyRelayPayload, ReferenceLinksInTheOrderOfThePhotos) {
  // The scripted links are numbered from 7, so 7, 8, 9 in the body show that each photo's link
  // came from its own upload, in photo order.
  host.script(testing::ImageHostFake::links(3, 7));
  const ojson body = submit_ruruzode_payload(photos(3), "a chair", "1920x1080");
  EXPECT_EQ(body["size"], "16:9");
  EXPECT_EQ(body["images"], (ojson::array({testing::ImageHostFake::link_url(7), testing::ImageHostFake::link_url(8),
                                           testing::ImageHostFake::link_url(9)})));
  ASSERT_EQ(host.uploads().size(), 3u);
  EXPECT_EQ(body.begin().key(), "model");
  // The body keeps insertion order, and the links are added after all other members.
  EXPECT_EQ((--body.end()).key(), "images");
}

TEST_F(MidjourneyRelayPayload, ChecksRunBeforeAnyUploadAndAFailedUploadStopsTheRest) {
  const std::vector<fs::path> three = photos(3);
  // The photos exist and the key is set, so nothing but the size check can hold the uploads back.
  // The same goes for the count check with six photos below.
  EXPECT_EQ(failure_text(testing::failure_of([&] { submit_ruruzode_payload(three, "a chair", "auto"); })),
            "E-IMAGE-SIZE");
  EXPECT_EQ(failure_text(testing::failure_of([&] { submit_ruruzode_payload(photos(6), "a chair", "1024x1024"); })),
            "Midjourney最多5张参考图");
  EXPECT_EQ(host.upload_count(), 0u);

  // The first upload succeeds and the second is refused with 400. The total of two below includes
  // the earlier calls, which sent nothing.
  host.script({testing::ImageHostFake::link(testing::ImageHostFake::link_url(1)),
               testing::ImageHostFake::refusal(400, "bad file")});
  EXPECT_NE(testing::failure_of([&] { submit_ruruzode_payload(three, "a chair", "1024x1024"); }), nullptr);
  EXPECT_EQ(host.upload_count(), 2u) << "the third photo is not uploaded";

  // A link that reference_url refuses ends the whole payload with that failure's own text; no body
  // is built with fewer references.
  host.script({testing::ImageHostFake::link("http://iili.test/i/1.jpg")});
  EXPECT_EQ(failure_text(testing::failure_of([&] { submit_ruruzode_payload(three, "a chair", "1024x1024"); })),
            "E-REFERENCE-UPLOAD");
}

}  // namespace
}  // namespace kestrune
