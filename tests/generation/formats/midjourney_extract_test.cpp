// Every picture of one Midjourney reply: where references are found and where
// not, in which order they are fetched or decoded, and the replies that fail
// the whole reading.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "generation/formats/midjourney_images.h"
#include "generation/formats/reply_nesting.h"
#include "generation/image_client_fixture.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes_urls.h"
#include "net/http.h"

namespace kestrune {
namespace {

using midjourney::extract_four;

// A picture whose width tells which one it is.
std::string picture(int width) { return testing::png_of(testing::solid(width, 4, {10, 120, 40})); }

// The digit in each name is also the width of the picture served for it, so a list of widths shows
// which links were read and in which order.
const std::string U1 = "https://cdn.test/u1.png", U2 = "https://cdn.test/u2.png", U3 = "https://cdn.test/u3.png",
                  U9 = "https://cdn.test/u9.png";

// A download that records what it was asked for and serves a picture for each
// known link.
struct RecordingDownload {
  std::vector<std::string> asked;
  // A default member initialiser builds the map anew for each object, so a test may change or
  // clear it without touching the others.
  std::map<std::string, std::string> served = {
      {U1, picture(1)}, {U2, picture(2)}, {U3, picture(3)}, {U9, picture(9)}};
  midjourney::Download callable() {
    // The lambda holds `this`, not a copy: the record fills while extract_four runs. The
    // RecordingDownload must outlive the callable.
    return [this](const std::string& url) {
      asked.push_back(url);
      auto it = served.find(url);
      // The link was already recorded above, so `asked` also shows attempts that failed.
      if (it == served.end()) throw Error("下载失败：" + url);
      return it->second;
    };
  }
};

std::string data_url(const std::string& bytes) { return "data:image/png;base64," + base64_encode(bytes); }

std::vector<int> widths(const std::vector<std::string>& pictures) {
  std::vector<int> out;
  for (const std::string& p : pictures) out.push_back(testing::load(p).width());
  return out;
}

TEST(MidjourneyExtract, TheWorkedReplyGivesThreeDownloadsAndOneDecodingInOrder) {
  // Traced: "data" is an array, so its sibling U9 is not looked at. The first element's empty
  // b64_json gives way to its url, U1; the second gives U2 through image_url; the third repeats U1
  // and adds nothing. In the fourth, "images" is skipped with its U9, and result.output yields U3
  // and an inline picture of width 4.
  const ojson reply = {{"id", "job-1"},
                       {"sibling", U9},
                       {"data",
                        ojson::array({
                            {{"url", U1}, {"b64_json", ""}},
                            {{"image_url", U2}},
                            {{"url", U1}},
                            {{"images", ojson::array({U9})},
                             {"result", {{"output", ojson::array({U3, data_url(picture(4))})}}}},
                        })}};
  RecordingDownload download;
  const auto pictures = extract_four(reply, download.callable());
  ASSERT_TRUE(pictures.has_value());
  // Three downloads for four pictures: the repeated U1 is not fetched again, and the data URL is
  // decoded without a download.
  EXPECT_EQ(download.asked, (std::vector<std::string>{U1, U2, U3}));
  EXPECT_EQ(widths(*pictures), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ((*pictures)[0], download.served[U1]) << "bytes as downloaded, never re-encoded";
}

TEST(MidjourneyExtract, WhereReferencesAreFound) {
  struct Case {
    std::string name;
    ojson reply;
    std::optional<std::vector<int>> expected;  // widths, nullopt for no reference
  };
  const std::string b64_5 = base64_encode(picture(5));
  // Some rows depend on small differences. An array under "data" hides its siblings, but an object
  // under "data" does not, so "more" is found too. Once an object gives a picture through
  // b64_json, its other members are not walked: "other" yields nothing. Base64 without a data URL
  // prefix counts under b64_json but not as a plain array element. Five references give five
  // pictures, so there is no cut at four.
  const std::vector<Case> cases = {
      {"an error object", {{"error", {{"message", "quota"}, {"url", U1}}}}, std::nullopt},
      {"a running task", {{"status", "running"}, {"progress", 40}}, std::nullopt},
      {"an empty object", ojson::object(), std::nullopt},
      {"null", nullptr, std::nullopt},
      {"b64_json wins over url", {{"url", U1}, {"b64_json", b64_5}, {"other", U2}}, std::vector<int>{5}},
      {"an empty url gives way to image_url", {{"url", ""}, {"image_url", U2}}, std::vector<int>{2}},
      {"a link twice is fetched once", ojson::array({U1, {{"url", U1}}, {{"x", {U1, U2}}}}), std::vector<int>{1, 2}},
      {"skipped members",
       {{"images", {U1}}, {"input", {U1}}, {"prompt", U1}, {"mj", {{"url", U1}}}, {"buttons", {U1}},
        {"error", U1}, {"message", U1}},
       std::nullopt},
      {"only the data array", {{"data", ojson::array({{{"url", U2}}})}, {"url", U1}}, std::vector<int>{2}},
      {"data as an object is walked whole", {{"data", {{"url", U2}}}, {"more", U3}}, std::vector<int>{2, 3}},
      {"an http element is ignored", ojson::array({"http://cdn.test/u1.png", U2}), std::vector<int>{2}},
      {"an array under url is walked", {{"url", ojson::array({U3, 7, true, nullptr})}}, std::vector<int>{3}},
      {"bare base64 under b64_json", {{"b64_json", b64_5}}, std::vector<int>{5}},
      {"five references in order", ojson::array({U3, U2, U1, U9, data_url(picture(6))}),
       std::vector<int>{3, 2, 1, 9, 6}},
      {"a bare base64 string as element is no reference", ojson::array({b64_5}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDownload download;
    const auto pictures = extract_four(c.reply, download.callable());
    // nullopt means that the reply held no reference, which is not a failure. ASSERT guards the
    // dereference of `expected` below, which would be undefined for a row that expects nothing.
    ASSERT_EQ(pictures.has_value(), c.expected.has_value());
    if (pictures) {
      EXPECT_EQ(widths(*pictures), *c.expected);
    }
  }
}

TEST(MidjourneyExtract, ReferencesThatFailTheWholeReading) {
  struct Case {
    std::string name;
    ojson reply;
    std::string failure;  // "" for any failure
  };
  // The "missing padding" row needs a '=' in this text, which base64 has only when the byte count
  // is not a multiple of 3. If the test picture changes to such a length, find returns npos and
  // the row holds a valid picture.
  const std::string b64 = base64_encode(picture(5));
  std::string wrapped = b64;
  // The break falls after eight characters, between two groups of four, so the groups themselves
  // stay whole and just the foreign character is at issue.
  wrapped.insert(8, "\n");
  // An http link under "url" fails the reading, although the same link as a plain array element is
  // passed over in the table above. Good references before the bad one do not rescue the reply: in
  // the first and last rows U1 comes first, and the call still throws. The text of a failed
  // download comes through unchanged.
  const std::vector<Case> cases = {
      {"http under url", ojson::array({{{"url", U1}}, {{"url", "http://cdn.test/u1.png"}}}), "E-RESULT-URL"},
      {"capital scheme goes to base64", {{"url", "HTTPS://cdn.test/u1.png"}}, ""},
      {"a line break in base64", {{"b64_json", wrapped}}, ""},
      {"missing padding", {{"b64_json", b64.substr(0, b64.find('='))}}, ""},
      {"padding in the middle", {{"b64_json", "QQ==QUFB"}}, ""},
      {"url-safe letters", {{"b64_json", "ab-_"}}, ""},
      {"base64 of no image", {{"b64_json", base64_encode("not a picture at all")}}, ""},
      {"a cut picture", {{"b64_json", base64_encode(picture(5).substr(0, 40))}}, ""},
      {"a failed download", ojson::array({U1, "https://cdn.test/missing.png"}), "下载失败：https://cdn.test/missing.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDownload download;
    const std::exception_ptr failure = testing::failure_of([&] { extract_four(c.reply, download.callable()); });
    // A null pointer here means the call returned normally. Rows with an empty `failure` stop at
    // this check, so their wording is free to change.
    ASSERT_NE(failure, nullptr);
    if (!c.failure.empty()) {
      EXPECT_EQ(failure_text(failure), c.failure);
    }
  }
}

// The image body cap holds for what a reply carries inline and for what a
// link gives: either, one byte over, fails the reading before any decoding.
TEST(MidjourneyExtract, APictureOverTheBodyCapFailsTheReading) {
  const std::string too_large = "接口返回的图片数据超过大小上限";
  RecordingDownload download;
  download.served[U1] = std::string(net::IMAGE_BODY_LIMIT + 1, '\0');
  EXPECT_EQ(failure_text(testing::failure_of([&] { extract_four(ojson{{"url", U1}}, download.callable()); })),
            too_large);
  // With no link served, any download would fail with another text, so the next check can pass
  // only on the inline data.
  download.served.clear();
  // The count is a multiple of four without padding, so it is well-formed base64 and fails for its
  // size alone. It decodes to LIMIT / 3 * 3 + 6 bytes, which is four to six over the limit after
  // rounding down. With a limit of 10: 20 letters, 15 bytes.
  ojson inline_reply{{"b64_json", std::string(net::IMAGE_BODY_LIMIT / 3 * 4 + 8, 'A')}};
  EXPECT_EQ(failure_text(testing::failure_of([&] { extract_four(inline_reply, download.callable()); })), too_large);
}

TEST(MidjourneyExtract, APictureBeyondTheResultLimitsIsNeverDecoded) {
  // A PNG header that declares 60000 x 60000 pixels.
  const std::string huge = testing::png_of(testing::solid(1, 1, {0, 0, 0}));
  std::string declared = huge;
  // PNG stores its numbers with the high byte first: 60000 is 0xEA60 and is written as 00 00 EA
  // 60.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) declared[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  // Width is at offset 16, after the 8-byte signature, the 4-byte chunk length and the 4-byte
  // chunk type; height follows at 20.
  put(16, 60000);
  put(20, 60000);
  RecordingDownload download;
  EXPECT_NE(testing::failure_of([&] { extract_four(ojson{{"b64_json", base64_encode(declared)}}, download.callable()); }),
            nullptr);
}

TEST(MidjourneyExtract, AReplyNestedTenThousandDeepFailsCleanly) {
  std::string text;
  // Each round opens an object and an array, so the link lies 20000 containers deep. The second
  // loop closes them in reverse, "]" before "}".
  for (int i = 0; i < 10000; ++i) text += "{\"a\":[";
  text += "\"" + U1 + "\"";
  for (int i = 0; i < 10000; ++i) text += "]}";
  const ojson reply = ojson::parse(text);
  RecordingDownload download;
  EXPECT_THROW(extract_four(reply, download.callable()), ReplyNestingTooDeep);
  // The depth failure comes before any link is fetched.
  EXPECT_TRUE(download.asked.empty());

  // Shallow enough: found.
  std::string shallow;
  // Ten rounds are 20 containers. Together the two halves pin the permitted depth between 20 and
  // 20000 without fixing its value.
  for (int i = 0; i < 10; ++i) shallow += "{\"a\":[";
  shallow += "\"" + U1 + "\"";
  for (int i = 0; i < 10; ++i) shallow += "]}";
  EXPECT_TRUE(extract_four(ojson::parse(shallow), download.callable()).has_value());
}

}  // namespace
}  // namespace kestrune
