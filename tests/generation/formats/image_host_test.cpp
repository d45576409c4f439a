// Midjourney's reference link against a loopback image host: the side-file
// link that needs neither key nor photo, the upload request as the host reads
// it, the JPEG it carries, and every way the reply is refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "core/error.h"
#include "fakes/image_host_fake.h"
#include "generation/formats/image_host.h"
#include "generation/image_client_fixture.h"
#include "images/image_fixtures.h"
#include "net/errors.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ImageHostFake;
using testing::ProviderReply;
using testing::TempDir;

using testing::IMAGE_HOST_FAKE_KEY;
using testing::ImageHostGuard;
constexpr const char* kFakeHostKey = IMAGE_HOST_FAKE_KEY;

// GoogleTest builds a new fixture for each test, so upload counts start at zero and files of one
// test are not seen by another.
class ReferenceUrl : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stand before `setting`: members are initialised in declaration order, and the guard is
  // built from this host's address. Destruction runs the other way, so the guard goes while the
  // host still exists.
  ImageHostFake host;
  ImageHostGuard setting{host.base_url()};
  testing::KeyGuard keys;

  void SetUp() override { keys.set(FREEIMAGE_API_KEY_VAR, std::string(kFakeHostKey)); }

  // The name is used as given, while the encoding follows the band count: four bands give PNG,
  // anything else JPEG. Pass a name whose suffix agrees with the picture.
  fs::path photo(const std::string& name, const vips::VImage& image) {
    const fs::path p = dir / name;
    // JPEG where there is no alpha: quicker to make and to read.
    testing::write_file(p, image.bands() == 4 ? testing::png_of(image) : testing::jpeg_of(image));
    return p;
  }
  // The failure's text; "" when the call succeeds.
  std::string failure_of(const fs::path& p) {
    // Returning text instead of throwing lets one table hold both refusals and the accepted row,
    // whose expected text is "".
    return failure_text(testing::failure_of([&] { reference_url(p); }));
  }
};

TEST_F(ReferenceUrl, AnHttpsSideFileLinkNeedsNeitherKeyNorPhoto) {
  keys.set(FREEIMAGE_API_KEY_VAR, std::nullopt);
  // The side file is named after the whole photo name plus ".url". The link is picked out of the
  // line: the "cdn: " before it and the line break after it are not part of the result. shoe.jpg
  // itself is not created, so opening it would fail the test.
  testing::write_file(dir / "shoe.jpg.url", "cdn: https://cdn.example.com/shoe.jpg\n");
  EXPECT_EQ(reference_url(dir / "shoe.jpg"), "https://cdn.example.com/shoe.jpg");
  EXPECT_EQ(host.upload_count(), 0u);
}

TEST_F(ReferenceUrl, AnHttpSideFileLinkIsUploadedInTheHostsFourParts) {
  const fs::path p = dir / "bag.jpg";
  testing::write_file(p, testing::jpeg_with_metadata(testing::photo(1000, 800)));
  // A plain http link is not handed on. The photo beside it is uploaded instead, and the result is
  // the host's link, not this one.
  testing::write_file(dir / "bag.jpg.url", "http://cdn.example.com/bag.png");
  host.script({ImageHostFake::link("https://iili.test/i/bag.jpg")});
  EXPECT_EQ(reference_url(p), "https://iili.test/i/bag.jpg");
  ASSERT_EQ(host.upload_count(), 1u);
  const testing::ImageHostUploadSeen seen = host.uploads().at(0);
  // Comparing vectors checks the order of the form parts as well as their names, and that there is
  // no fifth part.
  EXPECT_EQ(seen.part_names, (std::vector<std::string>{"key", "action", "format", "source"}));
  EXPECT_EQ(seen.key, kFakeHostKey);
  EXPECT_EQ(seen.action, "upload");
  EXPECT_EQ(seen.format, "json");
  EXPECT_EQ(seen.source_filename, "reference.jpg");
  EXPECT_EQ(seen.source_type, "image/jpeg");
  const testing::ProviderRequest request = host.requests().at(0);
  // The key travels as a form part. These two checks keep it out of the Authorization header and
  // out of the query string.
  EXPECT_FALSE(request.header("authorization").has_value());
  EXPECT_TRUE(request.query.empty());
  // A photo that fits is sent at its size, baseline, without metadata.
  const vips::VImage sent = testing::load(seen.source);
  EXPECT_EQ(sent.width(), 1000);
  EXPECT_EQ(sent.height(), 800);
  EXPECT_TRUE(testing::jpeg_is_baseline(seen.source));
  EXPECT_TRUE(testing::metadata_fields(sent).empty()) << "the camera's EXIF, GPS, XMP and IPTC stay home";
}

TEST_F(ReferenceUrl, AnEmptyKeyFailsBeforeThePhotoIsOpened) {
  keys.set(FREEIMAGE_API_KEY_VAR, std::string());
  // The photo does not exist, so an attempt to open it first would give some other failure.
  // Getting the key's failure shows which check comes first; an empty key and an absent one are
  // treated alike.
  EXPECT_EQ(failure_of(dir / "missing.jpg"), "E-REFERENCE-UPLOAD");
  keys.set(FREEIMAGE_API_KEY_VAR, std::nullopt);
  EXPECT_EQ(failure_of(dir / "missing.jpg"), "E-REFERENCE-UPLOAD");
  EXPECT_EQ(host.upload_count(), 0u);
}

TEST_F(ReferenceUrl, ATallPhotoIsShrunkAndTransparencyKeepsItsStoredColours) {
  host.script({ImageHostFake::link("https://iili.test/i/1.jpg")});
  reference_url(photo("tall.jpg", testing::photo(2000, 3000)));
  vips::VImage sent = testing::load(host.uploads().at(0).source);
  // The long side is brought down to 2048 and the other follows: 2000 * 2048 / 3000 = 1365.33,
  // giving 1365.
  EXPECT_EQ(sent.width(), 1365);
  EXPECT_EQ(sent.height(), 2048);

  // Alpha 0 makes this picture fully transparent. Blending it onto a background would replace the
  // colour with the background's; dropping the alpha band keeps 10, 200, 30.
  reference_url(photo("clear.png", testing::solid(64, 64, {10, 200, 30, 0})));
  sent = testing::load(host.uploads().at(1).source);
  ASSERT_EQ(sent.bands(), 3);
  const std::vector<int> stored = testing::pixel(sent, 32, 32);
  // JPEG is lossy, so the stored colour comes back only approximately; 8 levels are allowed on
  // each channel.
  EXPECT_NEAR(stored[0], 10, 8);
  EXPECT_NEAR(stored[1], 200, 8);
  EXPECT_NEAR(stored[2], 30, 8);
}

TEST_F(ReferenceUrl, AnErrorStatusIsTheClientsStatusError) {
  const fs::path p = photo("a.jpg", testing::photo(64, 64));
  host.script({ProviderReply::json({{"status_code", 500}, {"error", {{"message", "boom"}}}}, 500)});
  try {
    reference_url(p);
    FAIL() << "no failure";
  } catch (const net::HttpStatusError& e) {
    EXPECT_EQ(e.response_status(), 500);
  }
  // Status 200 with an HTML page passes the status check and fails at parsing, hence another
  // exception type than for the 500.
  host.script({ProviderReply::html_page(200)});
  EXPECT_THROW(reference_url(p), net::InvalidJsonReply);
  // Two calls, two uploads: neither the 500 nor the unreadable page made the client send the photo
  // again.
  EXPECT_EQ(host.upload_count(), 2u);
}

TEST_F(ReferenceUrl, OnlyAnHttpsLinkWithAHostIsAccepted) {
  const fs::path p = photo("a.jpg", testing::photo(64, 64));
  struct Case {
    const char* what;
    ProviderReply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no image", ProviderReply::json({{"status_code", 200}, {"status_txt", "OK"}}), "E-REFERENCE-UPLOAD"},
      {"null image", ProviderReply::json({{"image", nullptr}}), "E-REFERENCE-UPLOAD"},
      {"no url", ProviderReply::json({{"image", {{"name", "x"}}}}), "E-REFERENCE-UPLOAD"},
      {"http link", ImageHostFake::link("http://iili.test/i/1.jpg"), "E-REFERENCE-UPLOAD"},
      {"capital scheme", ImageHostFake::link("HTTPS://iili.test/i/1.jpg"), "E-REFERENCE-UPLOAD"},
      {"no host", ImageHostFake::link("https:///i/1.jpg"), "E-REFERENCE-UPLOAD"},
      {"image as text", ProviderReply::json({{"image", "https://iili.test/i/1.jpg"}}), "图床返回的内容格式不正确。"},
      {"a list", ProviderReply::json(nlohmann::ordered_json::array({1, 2})), "图床返回的内容格式不正确。"},
      {"accepted", ImageHostFake::link("https://iili.test/i/1.jpg"), ""},
  };
  for (const Case& c : cases) {
    // One reply is scripted per row, just before its call, so a reply cannot slip to the next row.
    host.script({c.reply});
    EXPECT_EQ(failure_of(p), c.want) << c.what;
  }
}

TEST_F(ReferenceUrl, TheKeyGoesOnlyToAnHttpsOrLoopbackHost) {
  // This local guard takes over from the fixture's and is destroyed at the end of the test body,
  // before the fixture's members, so the two unwind in the right order.
  ImageHostGuard elsewhere("http://images.example.com");
  try {
    reference_url(photo("a.jpg", testing::photo(32, 32)));
    FAIL() << "no failure";
  } catch (const net::InvalidURL& e) {
    // The exception text may reach a log or the screen, so it must not carry the key that was
    // about to be sent.
    EXPECT_EQ(std::string(e.what()).find(kFakeHostKey), std::string::npos);
  }
  // The base ends in "/", and the joined path must not contain "//api".
  EXPECT_EQ(image_host_upload_url("https://freeimage.host/"), "https://freeimage.host/api/1/upload");
  EXPECT_EQ(image_host_upload_url(IMAGE_HOST_URL), "https://freeimage.host/api/1/upload");
}

}  // namespace
}  // namespace kestrune
