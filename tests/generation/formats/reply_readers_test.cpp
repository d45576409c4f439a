// Reading the image and the result address out of every reply shape: inline
// base64 (read leniently, padding never made up), data URLs, links fetched
// with the credentials of the call's route, the Midjourney reader's several
// images, and the order in which candidates win.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64_lenient.h"
#include "images/image_fixtures.h"
#include "generation/formats/openai_call.h"
#include "generation/formats/reply_nesting.h"
#include "generation/formats/reply_test_support.h"
#include "imaging/image_bytes_urls.h"
#include "records/generation_outcome.h"

namespace kestrune {
namespace {

using testing::failure_of;
using testing::ProviderFake;
using testing::ProviderReply;

TEST(LenientBase64, SkipsWhatIsOutsideTheAlphabetAndNeverMakesUpPadding) {
  struct Case {
    std::string name;
    std::string text;
    // No value means that decoding failed. An empty string is a success that yielded no bytes, as
    // for "@@@", and callers treat the two differently.
    std::optional<std::string> bytes;
  };
  // Skipped characters do not count towards a group: "QU-J_D" becomes "QUJD" and decodes to "ABC".
  // What remains must form whole groups of four. "QUI" lacks its pad and "QUJDR" leaves one
  // character over, so both fail. A pad after a single character is passed over, but a pad that
  // completes a group ends the text, so "QQ==QUJD" gives just "A".
  const std::vector<Case> cases = {
      {"plain", "QUJD", "ABC"},
      {"one pad", "QUI=", "AB"},
      {"two pads", "QQ==", "A"},
      {"line breaks and blanks", "Q U\r\nJ\tD", "ABC"},
      {"stray marks", "Q*U!J@D", "ABC"},
      {"non-ASCII is outside", "QU\xE4\xB8\xADJD", "ABC"},
      {"url-safe characters are outside", "QU-J_D", "ABC"},
      {"the standard extra characters", "+/8=", std::string("\xFB\xFF")},
      {"missing padding fails", "QUI", std::nullopt},
      {"half padding fails", "QQ=", std::nullopt},
      {"one character too many fails", "QUJDR", std::nullopt},
      {"a pad too early is passed over", "Q=UJD", "ABC"},
      {"what follows closing padding is ignored", "QQ==QUJD", "A"},
      {"nothing of the alphabet is empty", "@@@", ""},
      {"a stray mark after whole groups", "QUJDREVG\nR0hJ", "ABCDEFGHI"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64_decode_lenient(c.text), c.bytes);
  }
  // Every byte value through every position of a group, in whole groups and
  // with a line break every 76 characters, as mail-style encoders wrap.
  std::string every;
  // A group encodes three bytes, and 256 leaves a remainder of 1 when divided by 3. Each round
  // therefore starts one place further in the group, and three rounds put each value in each of
  // the three places. The 768 bytes encode to 1024 characters without padding.
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  const std::string text = base64_encode(every);
  std::string wrapped;
  // The 1024 characters give 13 full lines and a last one of 36. Since 76 is a multiple of four,
  // these breaks fall between groups; breaks inside a group are covered by the table above.
  for (std::size_t at = 0; at < text.size(); at += 76) wrapped += text.substr(at, 76) + "\r\n";
  EXPECT_EQ(base64_decode_lenient(text), every);
  EXPECT_EQ(base64_decode_lenient(wrapped), every);
}

// The expected end of one reply shape.
struct ReplyShape {
  std::string name;
  ojson reply;
  std::optional<std::string> image;  // nullopt: no result
  // The default of zero is a claim too. A row that leaves it out asserts that no file was fetched,
  // for instance that inline data won before a link was tried.
  std::size_t downloads = 0;         // result files fetched from the route's fake
};

TEST(ExtractAnyImage, EveryReplyShapeAndTieBreak) {
  testing::ReplyCallSetup t;
  const std::string red = testing::tiny_png_bytes();
  const std::string green = testing::png_of(testing::solid(2, 2, {0, 255, 0}));
  // The first file yields the tiny PNG and the second the green picture. As their bytes differ,
  // the returned image tells which of two competing links was followed.
  const std::string a = t.fake.serve_result("/files/a.png");
  const std::string b = t.fake.serve_result("/files/b.png", ProviderReply::image_file(green));
  const ojson arr = ojson::array();

  // Within one object the inline base64 keys come first, then the link keys, then a data URL under
  // "data"; nested values follow in the reply's order. A candidate that cannot be decoded, such as
  // "QUI", lets the search go on. An empty decode is special: in the object itself it ends the
  // search with an empty result, so the link beside "@@@" is not fetched, but coming from a nested
  // object it lets the parent try its next member.
  const std::vector<ReplyShape> shapes = {
      {"inline b64_json", {{"b64_json", "QUJD"}}, "ABC"},
      {"inline image_base64", {{"image_base64", "QUJD"}}, "ABC"},
      {"inline base64", {{"base64", "QUJD"}}, "ABC"},
      {"inline b64", {{"b64", "QUJD"}}, "ABC"},
      {"inline data_base64", {{"data_base64", "QUJD"}}, "ABC"},
      {"inline keys in table order, not member order", {{"data_base64", "REVG"}, {"b64_json", "QUJD"}}, "ABC"},
      {"base64 under data[] found by the walk", {{"data", ojson::array({{{"b64_json", "QUJD"}}})}}, "ABC"},
      {"link under data[] downloaded", {{"data", ojson::array({{{"url", a}}})}}, red, 1},
      {"blank b64_json skipped for the link", {{"b64_json", "   "}, {"url", a}}, red, 1},
      {"inline data URL trimmed and unwrapped", {{"b64_json", "  data:image/png;base64,QUJD \n"}}, "ABC"},
      {"a data URL after separators and Unicode white space",
       {{"b64_json", "\x1c\x1f\u3000\u00a0data:image/png;base64,QUJD\u2003"}},
       "ABC"},
      {"a data URL after the separators U+001C..U+001F", {{"b64_json", "\x1c\x1d\x1e\x1f data:image/png;base64,QUJD"}},
       "ABC"},
      {"Unicode white space alone is blank", {{"b64_json", "\u3000\u2003 "}, {"url", a}}, red, 1},
      {"white space after closing padding", {{"b64_json", "QQ==\u3000\n"}}, "A"},
      {"a data URL behind a non-space character is plain base64",
       {{"b64_json", "\u00e9data:image/png;base64,QUJD"}},
       std::nullopt},
      {"broken data URL under url, link under image_url",
       {{"url", "data:image/png;base64,QUJDR"}, {"image_url", b}},
       green,
       1},
      {"data URL under a link key decoded", {{"url", "data:image/png;base64,QUJD"}}, "ABC"},
      {"a blank before the scheme is no link", {{"image_url", " " + a}}, std::nullopt},
      {"capital scheme is no link", {{"url", "HTTP" + a.substr(4)}}, std::nullopt},
      {"output_url downloaded", {{"output_url", a}}, red, 1},
      {"download_url downloaded", {{"download_url", b}}, green, 1},
      {"url before image_url", {{"image_url", b}, {"url", a}}, red, 1},
      {"inline before link", {{"url", a}, {"b64_json", "QUJD"}}, "ABC"},
      {"data URL under data", {{"data", "data:image/png;base64,QUJD"}}, "ABC"},
      {"plain base64 under data is no image", {{"data", "QUJD"}}, std::nullopt},
      {"outer link beats nested base64", {{"items", ojson::array({{{"b64_json", "QUJD"}}})}, {"url", a}}, red, 1},
      {"own base64 beats a nested link", {{"nested", {{"url", a}}}, {"b64_json", "REVG"}}, "DEF"},
      {"nested candidates in the reply's order",
       {{"second", {{"b64_json", "REVG"}}}, {"first", {{"b64_json", "QUJD"}}}},
       "DEF"},
      {"unpadded base64 fails, next inline key tried", {{"b64_json", "QUI"}, {"base64", "REVG"}}, "DEF"},
      {"an array of objects searched element by element", ojson::array({{{"id", 1}}, {{"b64", "QUJD"}}}), "ABC"},
      {"an empty decode ends the object's search", {{"b64_json", "@@@"}, {"url", a}}, std::string()},
      {"an empty nested decode lets the parent go on",
       {{"first", {{"b64_json", "@@@"}}}, {"second", {{"b64_json", "QUJD"}}}},
       "ABC"},
      {"null", nullptr, std::nullopt},
      {"bare text at the top", "QUJD", std::nullopt},
      {"bare link in an array", ojson::array({a}), std::nullopt},
      {"number", 7, std::nullopt},
      {"empty object", ojson::object(), std::nullopt},
      {"non-text values passed over", {{"b64_json", 5}, {"url", arr}, {"data", true}}, std::nullopt},
  };
  for (const ReplyShape& s : shapes) {
    SCOPED_TRACE(s.name);
    // The rows share one client, so submission state left by a download is cleared before the next
    // reply is read.
    t.client->reset_submission();
    // The fake counts requests across the whole table, so the row is measured by the difference
    // and not by the total.
    const std::size_t before = t.fake.get_count();
    EXPECT_EQ(extract_any_image(*t.call, s.reply), s.image);
    EXPECT_EQ(t.fake.get_count() - before, s.downloads);
  }
  EXPECT_EQ(t.fake.post_count(), 0u);
}

TEST(ExtractAnyImage, LinksGoWithTheKeyOnlyToTheCallsRouteHost) {
  testing::ReplyCallSetup t;
  // A second provider stands for a foreign host. Its link is fetched all the same; what differs is
  // that the route's key must not go with it.
  ProviderFake second;
  const std::string own = t.fake.serve_result("/files/own.png");
  const std::string foreign = second.serve_result("/files/foreign.png");

  ASSERT_EQ(extract_any_image(*t.call, ojson{{"data", ojson::array({{{"url", own}}})}}), testing::tiny_png_bytes());
  ASSERT_EQ(extract_any_image(*t.call, ojson{{"url", foreign}}), testing::tiny_png_bytes());
  EXPECT_EQ(t.fake.received("/files/own.png").at(0).header("Authorization"), "Bearer sk-route");
  EXPECT_FALSE(second.received("/files/foreign.png").at(0).header("Authorization").has_value());

  // The reader reads the call when it runs: another key, and a base address
  // on another host, change what goes with the next link.
  t.client->reset_submission();
  t.call->request_api_key = "sk-later";
  ASSERT_TRUE(extract_any_image(*t.call, ojson{{"url", own}}));
  EXPECT_EQ(t.fake.received("/files/own.png").at(1).header("Authorization"), "Bearer sk-later");
  t.client->reset_submission();
  // Now the link that carried the key twice is the foreign one. Whether the key is sent thus
  // depends on the call's current base address and not on where earlier requests went.
  t.call->route_base_url = second.base_url();
  ASSERT_TRUE(extract_any_image(*t.call, ojson{{"url", own}}));
  EXPECT_FALSE(t.fake.received("/files/own.png").at(2).header("Authorization").has_value());
}

TEST(ExtractAnyImage, AFailedDownloadEndsTheSearchWithItsOwnFailure) {
  testing::ReplyCallSetup t;
  // A refused link, then base64 that a later member would have given.
  const std::string refused = t.fake.serve_result("/files/refused.png", ProviderReply::error(401, "no key"));
  // The base64 in the later member is valid. Getting the download's failure instead of "ABC" shows
  // that a failed fetch is not treated like an undecodable candidate, which would be skipped.
  std::exception_ptr failure = failure_of([&] {
    extract_any_image(*t.call, ojson{{"url", refused}, {"more", {{"b64_json", "QUJD"}}}});
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(error_code(failure), "HTTP-401");

  // A link that never gives its bytes ends as a pending result once the
  // download's own deadline passes.
  t.client->set_timing(t.clock.timing(std::chrono::seconds(20)));
  // The pending failure takes its task id from the request context. Together with the link it
  // names what is needed to ask for the result again.
  t.client->request_context().task_id = "task-9";
  const std::string missing = t.fake.url("/files/missing.png");
  failure = failure_of([&] { extract_any_image(*t.call, ojson{{"url", missing}, {"more", {{"b64", "QUJD"}}}}); });
  ASSERT_TRUE(failure);
  // The type is what matters, so the failure is rethrown and caught by type; anything else is
  // reported with its text.
  try {
    std::rethrow_exception(failure);
  } catch (const CompletedResultPending& pending) {
    EXPECT_EQ(pending.task_id, "task-9");
    EXPECT_EQ(pending.result_url, missing);
  } catch (...) {
    ADD_FAILURE() << failure_text(failure);
  }
  EXPECT_EQ(t.fake.post_count(), 0u);
}

TEST(ExtractAnyImage, MidjourneyRepliesKeepEveryImage) {
  testing::ReplyCallSetup t;
  testing::TempDir certs;
  // This host has a TLS identity, so its link is an https one, unlike the plain http link at the
  // end of the test, which the reader refuses.
  testing::TrustedTlsIdentity identity(certs.path());
  testing::ProviderFake other_host(identity);
  // The client's model family selects the reader that keeps several images. The reply below could
  // also be read the ordinary way, which would stop at its first image.
  t.client->set_model_family("midjourney");
  const std::string link = other_host.serve_result("/files/mj.png");
  // The two pictures differ in shape and colour, so their bytes differ and the comparison of the
  // kept list also checks the order.
  const std::string second = testing::png_of(testing::solid(3, 2, {10, 200, 10}));
  const std::string third = testing::png_of(testing::solid(2, 3, {10, 10, 200}));

  // Every picture: the first is returned, all are kept; the link lies on a
  // host that is not the route's, so it is fetched without the route's key.
  ImageRequestContext& context = t.client->request_context();
  // The three elements use three carriers: a link, plain base64 and a data URL. They must end up
  // in one list in the order of the reply.
  const ojson reply{{"data",
                     {{{"url", link}},
                      {{"b64_json", base64_encode(second)}},
                      {{"image_url", "data:image/png;base64," + base64_encode(third)}}}}};
  EXPECT_EQ(extract_any_image(*t.call, reply), testing::tiny_png_bytes());
  ASSERT_TRUE(context.result_images);
  // The first image appears both as the return value and as the first entry of the list, so a
  // reader of the list must not add the returned one again.
  EXPECT_EQ(*context.result_images, (std::vector<std::string>{testing::tiny_png_bytes(), second, third}));
  EXPECT_EQ(other_host.received("/files/mj.png").at(0).header("Authorization"), std::nullopt);

  // No picture: no result, and the kept pictures stay as they were.
  for (const ojson& none : {ojson{{"data", ojson::array()}}, ojson{{"status", "running"}, {"mj", {{"url", link}}}}}) {
    SCOPED_TRACE(none.dump());
    EXPECT_EQ(extract_any_image(*t.call, none), std::nullopt);
    // In the second reply a working link lies under "mj" while the status is "running". It must
    // not be taken as an image, nor may the three kept ones be cleared.
    EXPECT_EQ(context.result_images->size(), 3u);
  }

  // The reader's own failure ends the extraction.
  EXPECT_EQ(failure_text(failure_of([&] {
              extract_any_image(*t.call, ojson{{"data", {{{"url", "http://cdn.test/x.png"}}}}});
            })),
            "E-RESULT-URL");
  EXPECT_EQ(other_host.post_count() + t.fake.post_count(), 0u);
}

// `levels` objects, each under "a" of the one above, the innermost holding
// `inner`.
ojson nested(int levels, const ojson& inner) {
  // The value is built from the inside out: two levels around an inner value x give {"a": {"a":
  // x}}. Moving the value hands over the chain built so far, where copying it again at each level
  // would be costly for thousands of levels.
  ojson value = inner;
  for (int i = 0; i < levels; ++i) value = ojson{{"a", std::move(value)}};
  return value;
}

TEST(ReplyReaders, PathologicalNestingIsAFailureNotACrash) {
  testing::ReplyCallSetup t;
  // Deep but within the bound: still read.
  EXPECT_EQ(extract_any_image(*t.call, nested(100, {{"b64_json", "QUJD"}})), "ABC");
  EXPECT_EQ(extract_result_url(nested(100, {{"url", "https://cdn.test/r.png"}})), "https://cdn.test/r.png");

  // With 5000 levels this lies far beyond the bound of 128 that the message names, while the 100
  // levels above stay below it. Both readers have to stop with the same failure, since unbounded
  // recursion could exhaust the stack.
  const ojson deep = nested(5000, {{"b64_json", "QUJD"}});
  for (const auto& [name, read] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"image", [&] { extract_any_image(*t.call, deep); }}, {"address", [&] { extract_result_url(deep); }}}) {
    SCOPED_TRACE(name);
    const std::exception_ptr failure = failure_of(read);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure_text(failure), "接口返回的数据层级过深（超过128层），无法读取结果");
    // The type is checked besides the text, so that callers can tell this failure from others
    // without comparing messages.
    EXPECT_THROW(std::rethrow_exception(failure), ReplyNestingTooDeep);
  }
}

TEST(RaiseResultMissing, NamesTheReplyOnOneLine) {
  // The members keep the reply's order and the Chinese text stays readable. The line break inside
  // the value is escaped, which is what holds the message on one line.
  EXPECT_EQ(failure_text(failure_of([] {
              raise_result_missing(ojson{{"data", "QUJD"}, {"备注", "无\n图"}});
            })),
            "接口返回中没有图片数据: {\"data\": \"QUJD\", \"备注\": \"无\\n图\"}");
  const std::string long_text(3000, 'x');
  const std::string message = failure_text(failure_of([&] { raise_result_missing(ojson{{"t", long_text}}); }));
  // The limit of 1200 applies to the printed reply without the leading sentence. The opening {"t":
  // " takes 7 characters, so 1193 of the 3000 filler characters remain and the closing quote and
  // brace are cut off.
  EXPECT_EQ(message, "接口返回中没有图片数据: " + ("{\"t\": \"" + long_text).substr(0, 1200));
}

TEST(ExtractResultUrl, EveryReplyShapeAndTieBreak) {
  const std::string a = "https://cdn.test/a.png";
  const std::string b = "https://cdn.test/b.png";
  struct Case {
    std::string name;
    ojson reply;
    // An empty text means that the reply holds no address; the function reports this without a
    // failure.
    std::string address;
  };
  // Single keys are asked first, in the order result_url, output_url, download_url, image_url,
  // url. Lists such as images and result_urls come next, and nested objects last. Keys are tied to
  // their kind: a plain text under result_urls is ignored. In a list the first usable element
  // wins, so "pending" and 3 are passed over for the address after them.
  const std::vector<Case> cases = {
      {"result_url before url whatever the order", {{"url", b}, {"result_url", a}}, a},
      {"blanks around the address removed", {{"result_url", "  " + a + "\n"}}, a},
      {"single keys in table order",
       {{"url", "https://cdn.test/5"},
        {"image_url", "https://cdn.test/4"},
        {"download_url", "https://cdn.test/3"},
        {"output_url", "https://cdn.test/2"}},
       "https://cdn.test/2"},
      {"http is an address", {{"url", "http://cdn.test/p.png"}}, "http://cdn.test/p.png"},
      {"images list: the first", {{"images", {a, b}}}, a},
      {"images list: an object holding url", {{"images", ojson::array({{{"url", a}}, b})}}, a},
      {"list elements that are no address passed over", {{"output_urls", {"pending", 3, b}}}, b},
      {"texts of a list inside a list are not addresses", {{"result_urls", ojson::array({ojson::array({a})})}}, ""},
      {"output_url in a nested data object", {{"id", "t"}, {"data", {{"output_url", a}}}}, a},
      {"lists before the walk", {{"data", {{"url", b}}}, {"result_urls", {a}}}, a},
      {"single keys before lists", {{"images", {b}}, {"url", a}}, a},
      {"a single address under result_urls is not taken", {{"result_urls", a}}, ""},
      {"a data URL is no address", {{"image_url", "data:image/png;base64,QUJD"}}, ""},
      {"capital scheme", {{"url", "HTTPS://cdn.test/a.png"}}, ""},
      {"an array of replies", ojson::array({{{"status", "ok"}}, {{"url", a}}}), a},
      {"bare text", a, ""},
      {"nothing", {{"status", "completed"}, {"b64_json", "QUJD"}}, ""},
      {"null", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function works on the reply alone, without a call or a download. It is also looser than
    // the image reader in one point, as it trims blanks around an address, and stricter in
    // another, as it does not accept a data URL.
    EXPECT_EQ(extract_result_url(c.reply), c.address);
  }
}

}  // namespace
}  // namespace kestrune
