// The reference photos of a video against a loopback image host: the order the
// prompt refers to, the model's limit, the run's link cache, the acceptance of
// the host's reply and the failure messages.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base64_decode.h"
#include "core/builtin_service.h"
#include "core/error.h"
#include "core/path_resolve.h"
#include "core/text.h"
#include "fakes/image_host_fake.h"
#include "fakes/loopback.h"
#include "generation/image_client_test_support.h"
#include "generation/video/video_reference_upload.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "net/errors.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ImageHostFake;
using testing::ProviderFault;
using testing::ProviderReply;
using testing::TempDir;

// Drives video_freeimage_reference_urls through a fixture that points the builtin service values
// at a loopback image host and puts the earlier values back after each test. A test scripts the
// host's replies, calls run(), which turns a thrown failure into a value, and then compares links,
// messages, causes and log lines. Uploads and log lines add up over a whole test, so later counts
// include the calls before them. The link cache belongs to the fixture but takes part only where a
// test passes it. The kilobyte rounding and the writer's picture are checked without an upload.
constexpr const char* kVideoHostKey = "fh-video-host-key-0002";

// After run() exactly one of the two is set: result when the call returned, failure when it threw.
// That lets a test print text() beside a failed expectation instead of losing the exception.
struct UploadOutcome {
  std::optional<VideoReferenceUrls> result;
  std::exception_ptr failure;
  std::string text() const { return failure_text(failure); }
  std::exception_ptr cause() const {
    std::exception_ptr out;
    // The cause is copied out because the view is only at hand inside the callback; out stays null
    // if the failure carries none.
    visit_failure(failure, [&](const FailureView& v) { out = v.cause; });
    return out;
  }
};

class VideoReferenceUpload : public ::testing::Test {
 protected:
  TempDir dir;
  ImageHostFake host;
  // Read while the fixture is built, before SetUp replaces the values, so TearDown has the earlier
  // ones to restore.
  std::shared_ptr<const BuiltinServiceValues> saved = builtin_service();
  testing::LogLines log;
  ReferenceLinkCache cache;

  void SetUp() override { use_host(host.base_url(), kVideoHostKey); }
  void TearDown() override { replace_builtin_service(*saved); }

  void use_host(const std::string& base, const std::string& key) {
    // Starts from the saved values, not the current ones, so a second call within a test changes
    // just the address and the key and inherits nothing from the first.
    BuiltinServiceValues v = *saved;
    v.image_host_url = base;
    v.freeimage_api_key = key;
    replace_builtin_service(std::move(v));
  }

  fs::path photo(const std::string& name) {
    const fs::path p = dir / name;
    // Written once per name, so asking again gives the same file. The bytes are JPEG whatever the
    // extension says: b.png holds a JPEG too.
    if (!fs::exists(p)) testing::write_file(p, testing::jpeg_of(testing::photo(48, 32)));
    return p;
  }
  std::vector<fs::path> photos(const std::vector<std::string>& names) {
    std::vector<fs::path> out;
    for (const auto& n : names) out.push_back(photo(n));
    return out;
  }
  // With the default null cache each photo in the list is uploaded, repeats included; tests of
  // reuse pass &cache.
  UploadOutcome run(const fs::path& main, const std::vector<fs::path>& all, int limit = 5, ReferenceLinkCache* c = nullptr) {
    UploadOutcome o;
    try {
      o.result = video_freeimage_reference_urls(main, all, ojson::object(), log.callback(), limit, c);
    } catch (...) {
      // current_exception keeps the exception alive past the catch block, so its text and cause
      // can be examined later.
      o.failure = std::current_exception();
    }
    return o;
  }
  std::vector<std::string> filenames() const {
    std::vector<std::string> out;
    for (const auto& u : host.uploads()) out.push_back(u.source_filename);
    return out;
  }
};

TEST_F(VideoReferenceUpload, TheMainPhotoComesFirstAndRepeatsStay) {
  host.script(ImageHostFake::links(4));
  const fs::path main = photo("主图:1.jpg");
  // The main photo stands second in the list on purpose. It must move to the front without being
  // counted twice, while the repeated b.png keeps both places: b, main, c, b becomes main, b, c,
  // b.
  const UploadOutcome o = run(main, {photo("b.png"), main, photo("c.jpg"), photo("b.png")});
  ASSERT_TRUE(o.result) << o.text();
  EXPECT_EQ(o.result->paths, (std::vector<fs::path>{main, dir / "b.png", dir / "c.jpg", dir / "b.png"}));
  EXPECT_EQ(o.result->urls, (std::vector<std::string>{ImageHostFake::link_url(1), ImageHostFake::link_url(2),
                                                      ImageHostFake::link_url(3), ImageHostFake::link_url(4)}));
  // The name sent to the host differs from the local one: the colon becomes an underscore, and the
  // extension becomes .jpg because the photo is sent as JPEG. Paths and log lines keep the local
  // name.
  EXPECT_EQ(filenames(), (std::vector<std::string>{"主图_1.jpg", "b.jpg", "c.jpg", "b.jpg"}));
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  // Only the start and the end are compared, since the size between them depends on the encoder.
  EXPECT_TRUE(text::starts_with(lines[0], "上传参考图 @Image1：主图:1.jpg → JPG ")) << lines[0];
  EXPECT_TRUE(text::ends_with(lines[0], "KB"));
  EXPECT_TRUE(text::starts_with(lines[3], "上传参考图 @Image4：b.png → JPG ")) << lines[3];
  for (const auto& seen : host.uploads()) {
    EXPECT_EQ(seen.part_names, (std::vector<std::string>{"key", "action", "format", "source"}));
    EXPECT_EQ(seen.key, kVideoHostKey);
    EXPECT_EQ(seen.source_type, "image/jpeg");
    EXPECT_FALSE(testing::jpeg_is_baseline(seen.source)) << "the re-encoded reference is progressive";
  }

  // With the run's cache the repeated photo goes up once.
  host.script(ImageHostFake::links(3, 11));
  const UploadOutcome cached = run(main, {photo("b.png"), main, photo("c.jpg"), photo("b.png")}, 5, &cache);
  ASSERT_TRUE(cached.result) << cached.text();
  // Four uploads from the first call plus three here; the second b.png takes its link from the
  // cache.
  EXPECT_EQ(host.upload_count(), 7u);
  EXPECT_EQ(cached.result->urls[3], cached.result->urls[1]);
  // A reused photo is still numbered by its place in the list, which is what the prompt refers to,
  // not by its upload.
  EXPECT_EQ(log.lines().back(), "复用已上传参考图 @Image4：b.png");
}

TEST_F(VideoReferenceUpload, TheLimitNamesOnlyTheExcessPhotosBeforeAnythingIsSent) {
  const std::vector<fs::path> all = photos({"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg", "g.jpg"});
  UploadOutcome o = run(all[0], all);
  // The main photo is also in the list and counts once, so the total is 7, not 8. The first five
  // fit, which leaves f and g to be named.
  EXPECT_EQ(o.text(), "当前视频模型最多支持 5 张参考图，本组共有 7 张；超出上限：f.jpg、g.jpg。");
  EXPECT_EQ(host.upload_count(), 0u);
  EXPECT_TRUE(log.lines().empty());

  host.script(ImageHostFake::links(5));
  // Exactly five photos pass: the limit is inclusive.
  o = run(all[0], {all.begin(), all.begin() + 5});
  ASSERT_TRUE(o.result) << o.text();
  EXPECT_EQ(o.result->urls.size(), 5u);
}

TEST_F(VideoReferenceUpload, ACachedPhotoGoesUpOnceAcrossGroupsByItsResolvedPath) {
  host.script(ImageHostFake::links(3));
  const fs::path shared = photo("shared.jpg");
  ASSERT_TRUE(run(photo("one.jpg"), {shared}, 5, &cache).result);
  fs::create_symlink(shared, dir / "alias.jpg");
  const UploadOutcome second = run(photo("two.jpg"), {dir / "alias.jpg"}, 5, &cache);
  ASSERT_TRUE(second.result) << second.text();
  EXPECT_EQ(host.upload_count(), 3u);
  // The first call took link 1 for one.jpg and link 2 for shared.jpg. Here two.jpg takes link 3,
  // and the alias resolves to shared.jpg and gets link 2 again.
  EXPECT_EQ(second.result->urls, (std::vector<std::string>{ImageHostFake::link_url(3), ImageHostFake::link_url(2)}));
  EXPECT_EQ(log.lines().back(), "复用已上传参考图 @Image2：alias.jpg");
  EXPECT_EQ(cache.at(resolved_path(shared).string()), ImageHostFake::link_url(2));

  // Without a cache every call uploads every photo.
  host.script(ImageHostFake::links(2, 20));
  ASSERT_TRUE(run(photo("one.jpg"), {shared}).result);
  // Three earlier uploads plus two: the fixture's cache holds both photos, but this call was not
  // given it.
  EXPECT_EQ(host.upload_count(), 5u);
}

TEST(VideoReferenceKilobytes, RoundToTheNearestWithTiesToEven) {
  // 512 bytes are 0.5 KB and go to 0, 1536 are 1.5 and go to 2, 2560 are 2.5 and go to 2: a tie
  // takes the even neighbour. One byte past a tie, as in 513 or 2561, rounds up.
  const std::pair<std::size_t, long long> cases[] = {{0, 0}, {512, 0}, {513, 1}, {1535, 1}, {1536, 2},
                                                     {2560, 2}, {2561, 3}, {3584, 4}, {8388608, 8192}};
  for (const auto& [bytes, kb] : cases) EXPECT_EQ(reference_kilobytes(bytes), kb) << bytes;
}

TEST_F(VideoReferenceUpload, TheReplyIsAcceptedOnlyAsTheHostMeansIt) {
  const fs::path main = photo("m.jpg");
  // Longer than the 300 kept by either count: 406 characters, or 1206 bytes, as the repeated
  // character takes three bytes in UTF-8.
  const std::string long_body = "<html>" + [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "网";
    return s;
  }();
  struct Case {
    const char* what;
    ProviderReply reply;
    std::string want;  // the link, or the failure text
  };
  // A link counts only with HTTP 200, a numeric status_code of 200 and an https address, whose
  // scheme may be in capitals. Otherwise the message takes its detail from the reply's error, then
  // from status_txt when the error is empty or absent, then from the start of the raw body.
  const std::vector<Case> cases = {
      {"capital scheme, case kept", ImageHostFake::link("HTTPS://IILI.test/i/A.jpg"), "HTTPS://IILI.test/i/A.jpg"},
      {"escaped slashes and blanks",
       ProviderReply{.body = R"({"status_code": 200, "image": {"url": "  https:\\/\\/iili.test\\/i\\/2.jpg "}})"},
       "https://iili.test/i/2.jpg"},
      {"status_code as text",
       ProviderReply::json({{"status_code", "200"}, {"status_txt", "OK"}, {"image", {{"url", "https://iili.test/x"}}}}),
       "Freeimage上传失败：m.jpg · HTTP 200 · OK"},
      {"no image", ProviderReply::json({{"status_code", 200}, {"status_txt", "OK"}}),
       "Freeimage上传失败：m.jpg · HTTP 200 · OK"},
      {"http link", ImageHostFake::link("http://iili.test/i/3.jpg"), "Freeimage上传失败：m.jpg · HTTP 200 · OK"},
      {"accepted body, refused status", ImageHostFake::link("https://iili.test/i/4.jpg", 500),
       "Freeimage上传失败：m.jpg · HTTP 500 · OK"},
      {"the host's error first", ImageHostFake::refusal(400, "Invalid API v1 key."),
       R"(Freeimage上传失败：m.jpg · HTTP 400 · {"message": "Invalid API v1 key.", "code": 400})"},
      {"an empty error passes to status_txt", ProviderReply::json({{"error", ""}, {"status_txt", "Forbidden"}}, 403),
       "Freeimage上传失败：m.jpg · HTTP 403 · Forbidden"},
      {"a gateway page", ProviderReply{.status = 502, .body = long_body, .content_type = "text/html"},
       "Freeimage上传失败：m.jpg · HTTP 502 · " + text::prefix(long_body, 300)},
  };
  for (const Case& c : cases) {
    host.script({c.reply});
    const UploadOutcome o = run(main, {});
    // One column serves both outcomes, so a reply wrongly accepted shows up as a link where a
    // failure text was wanted, and the reverse.
    EXPECT_EQ(o.result ? o.result->urls.at(0) : o.text(), c.want) << c.what;
  }
}

TEST_F(VideoReferenceUpload, AKeyTheHostEchoesIsMaskedAndAnEmptyKeyIsSent) {
  host.script({ImageHostFake::refusal(400, std::string("Invalid key ") + kVideoHostKey)});
  UploadOutcome o = run(photo("m.jpg"), {});
  EXPECT_EQ(o.text().find(kVideoHostKey), std::string::npos) << o.text();
  EXPECT_NE(o.text().find("Invalid key ***"), std::string::npos) << o.text();

  use_host(host.base_url(), "");
  host.script({ImageHostFake::refusal(400, "Empty upload key.")});
  // An empty key is not refused locally: the request goes out and the user reads the host's own
  // answer.
  o = run(photo("m.jpg"), {});
  EXPECT_NE(o.text().find("Empty upload key."), std::string::npos) << o.text();
  EXPECT_EQ(host.uploads().back().key, "");
}

TEST_F(VideoReferenceUpload, TransportFailuresAreWrappedWithTheirCause) {
  const fs::path main = photo("m.jpg");
  host.script({ProviderReply::failing(ProviderFault::reset_after_request)});
  UploadOutcome o = run(main, {});
  EXPECT_TRUE(text::starts_with(o.text(), "Freeimage上传失败：m.jpg · ")) << o.text();
  // EXPECT_THROW also accepts derived types, so this asks only for some request failure, while the
  // closed port below must give a ConnectionError.
  EXPECT_THROW(std::rethrow_exception(o.cause()), net::RequestException);

  use_host("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()), kVideoHostKey);
  o = run(main, {});
  EXPECT_TRUE(text::starts_with(o.text(), "Freeimage上传失败：m.jpg · ")) << o.text();
  EXPECT_THROW(std::rethrow_exception(o.cause()), net::ConnectionError);

  // Plain http to a loopback address got as far as connecting above; for this host the address
  // itself is refused.
  use_host("http://images.example.com", kVideoHostKey);
  o = run(main, {});
  EXPECT_TRUE(text::starts_with(o.text(), "Freeimage上传失败：m.jpg · 图床地址必须使用HTTPS")) << o.text();
}

TEST_F(VideoReferenceUpload, UploadsBeforeAFailureStayCachedAndAreReusedOnTheNextCall) {
  const std::vector<fs::path> group = photos({"a.jpg", "b.jpg", "c.jpg"});
  host.script({ImageHostFake::link(ImageHostFake::link_url(1)), ImageHostFake::link(ImageHostFake::link_url(2)),
               ImageHostFake::refusal(429, "Too many uploads")});
  UploadOutcome o = run(group[0], group, 5, &cache);
  EXPECT_TRUE(text::starts_with(o.text(), "Freeimage上传失败：c.jpg · HTTP 429 · ")) << o.text();
  EXPECT_EQ(cache.size(), 2u);

  host.script({ImageHostFake::link(ImageHostFake::link_url(3))});
  o = run(group[0], group, 5, &cache);
  ASSERT_TRUE(o.result) << o.text();
  // Three uploads in the first call, the refused one included, plus c.jpg alone in the second; a
  // and b come from the cache.
  EXPECT_EQ(host.upload_count(), 4u);
  EXPECT_EQ(o.result->urls, (std::vector<std::string>{ImageHostFake::link_url(1), ImageHostFake::link_url(2),
                                                      ImageHostFake::link_url(3)}));
}

TEST_F(VideoReferenceUpload, AConversionFailureNamesThePhotoAndKeepsItsCause) {
  // One link is enough: m.jpg is the only photo here that reaches the host, as the others fail in
  // conversion.
  host.script(ImageHostFake::links(1));
  testing::write_file(dir / "bomb.png", testing::png_claiming(60000, 60000));
  // Begins with the marker bytes of a JPEG but has no picture behind them, so it fails in
  // decoding, not for want of a JPEG start.
  testing::write_file(dir / "broken.jpg", "\xFF\xD8\xFF truncated");
  UploadOutcome o = run(photo("m.jpg"), {dir / "bomb.png"}, 5, &cache);
  EXPECT_TRUE(text::starts_with(o.text(), "参考图转JPG失败：bomb.png · 图片声明的尺寸为 60000×60000")) << o.text();
  EXPECT_THROW(std::rethrow_exception(o.cause()), imaging::ImageTooLarge);
  // Photos are converted and sent one after another, so a bad second photo does not undo the first
  // one's upload or its cached link.
  EXPECT_EQ(cache.size(), 1u) << "the main photo went up before";

  o = run(dir / "broken.jpg", {});
  EXPECT_TRUE(text::starts_with(o.text(), "参考图转JPG失败：broken.jpg · ")) << o.text();
  o = run(dir / "gone.jpg", {});
  EXPECT_TRUE(text::starts_with(o.text(), "参考图转JPG失败：gone.jpg · 无法读取图片文件")) << o.text();
  EXPECT_EQ(host.upload_count(), 1u);
}

// The prompt writer is shown a photo before it is published: the picture the
// host would get (transparency on white, as the video model sees it), only
// smaller, and nothing goes to the host.
TEST_F(VideoReferenceUpload, TheWriterSeesThePublishedPictureSmallerAndNothingIsSent) {
  // Left half: red; right half: fully transparent black.
  vips::VImage rgba = testing::solid(2000, 1000, {255, 0, 0, 255});
  // The transparent half is black underneath, so merely dropping the alpha would show black; only
  // laying it on white gives a bright pixel.
  rgba = rgba.insert(testing::solid(1000, 1000, {0, 0, 0, 0}), 1000, 0);
  testing::write_file(dir / "cut.png", testing::png_of(rgba));
  const std::string uri = writer_reference_image(dir / "cut.png");
  const std::string lead = "data:image/jpeg;base64,";
  ASSERT_TRUE(text::starts_with(uri, lead));
  const std::optional<std::string> jpeg = base64_decode(uri.substr(lead.size()));
  ASSERT_TRUE(jpeg);
  const vips::VImage seen = testing::load(*jpeg);
  EXPECT_EQ(seen.width(), WRITER_PHOTO_MAX_SIDE);
  EXPECT_EQ(seen.height(), WRITER_PHOTO_MAX_SIDE / 2);
  // Three quarters across is the middle of the transparent half. Row 320 must lie inside the
  // picture, so WRITER_PHOTO_MAX_SIDE has to stay above 640. The bound of 249 instead of 255
  // leaves room for JPEG loss.
  for (int v : testing::pixel(seen, WRITER_PHOTO_MAX_SIDE * 3 / 4, 320)) EXPECT_GE(v, 249);
  EXPECT_EQ(host.upload_count(), 0u);

  try {
    writer_reference_image(dir / "gone.jpg");
    // Reached only if nothing was thrown; without it a call that returned normally would let the
    // test pass.
    ADD_FAILURE() << "a missing photo was shown";
  } catch (const Error& e) {
    EXPECT_TRUE(text::starts_with(e.message(), "参考图转JPG失败：gone.jpg · 无法读取图片文件")) << e.message();
  }
}

}  // namespace
}  // namespace kestrune
