/*
 * Checks how a model's reply becomes a title object and how failures on that way are told to the
 * user. response_text takes the text out of the first choice, extract_json strips the code fences
 * and reads the object from it, friendly_title_error picks the wording for a failure, and
 * is_retryable_connection_error says whether it counts as a failure of the exchange. The cases are
 * tables of inputs with the exact text expected, so changing a sentence in the engine means
 * changing it here. failure_of, throws_as and transfer are the shared helpers for catching and
 * building failures.
 */
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "core/uregex.h"
#include "net/errors.h"
#include "platform/keystore.h"
#include "records/client_messages.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {
namespace {

// Returns the marker when nothing is thrown, so a comparison with an expected sentence fails with
// a readable difference. An exception not derived from std::exception passes through to the test.
std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

// The handler also accepts types derived from Failure. False covers both a different exception and
// none at all; use failure_of where that difference matters.
template <class Failure>
bool throws_as(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Failure&) {
    return true;
  } catch (...) {
  }
  return false;
}

std::exception_ptr transfer(int curl_code, bool headers_received, std::string url = "https://api.example.test/v1") {
  net::TransferFailure f;
  f.curl_code = curl_code;
  f.headers_received = headers_received;
  // The system error is filled in only for a refused connection, the one code here that goes with
  // it.
  f.os_errno = curl_code == CURLE_COULDNT_CONNECT ? ECONNREFUSED : 0;
  f.url = std::move(url);
  return net::transfer_error(f);
}

TEST(ExtractJson, FindsTheObjectInFencesAndChatter) {
  struct Case {
    std::string name, text;
  };
  // Each text holds one object whose title is 狼, wrapped in a different way. In the last case the
  // inner object closes before the outer one, so reading must go on to the last "}" and not end at
  // the first.
  const std::vector<Case> cases = {
      {"bare", R"({"title": "狼"})"},
      {"blanks around", "\n\t {\"title\": \"狼\"}  \n"},
      {"json fence", "```json\n{\"title\": \"狼\"}\n```"},
      {"JSON fence in capitals", "```JSON\n{\"title\": \"狼\"}\n```"},
      {"plain fence", "```\n{\"title\": \"狼\"}```"},
      {"prose around", "Here is the result:\n{\"title\": \"狼\"}\nHope it helps."},
      {"fence after prose stays, braces still found", "Result:\n```json\n{\"title\": \"狼\"}\n```"},
      {"object across lines with braces inside", "好的：{\n \"title\": \"狼\",\n \"risk\": {\"level\": \"低\"}\n}谢谢"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ojson value = extract_json(c.text);
    EXPECT_EQ(value["title"], "狼");
  }
}

TEST(ExtractJson, FailsWithItsOwnSentencesOrTheJsonReadersWords) {
  EXPECT_EQ(failure_of([] { extract_json(""); }), "模型没有返回可识别的 JSON 标题结果。");
  EXPECT_EQ(failure_of([] { extract_json("抱歉，我无法识别这张图片。"); }), "模型没有返回可识别的 JSON 标题结果。");
  // An array is readable JSON, so it is refused for its shape; the object inside its brackets is
  // not picked out instead.
  EXPECT_EQ(failure_of([] { extract_json("[{\"title\": \"狼\"}]"); }), "模型返回格式不正确。");
  EXPECT_EQ(failure_of([] { extract_json("```json\n\"只是文字\"\n```"); }), "模型返回格式不正确。");
  EXPECT_EQ(failure_of([] { extract_json("null"); }), "模型返回格式不正确。");
  // Two objects: the stretch runs from the first "{" to the last "}".
  const auto two = [] { extract_json("first {\"title\": \"a\"} then {\"title\": \"b\"}"); };
  EXPECT_TRUE(throws_as<TitleReplySyntaxError>(two));
  EXPECT_TRUE(text::contains(failure_of(two), "parse error"));
  // Two thousand open brackets are never closed, and this too must arrive as the reply's own
  // syntax error.
  EXPECT_TRUE(throws_as<TitleReplySyntaxError>([] { extract_json("{" + std::string(2000, '[') + "}"); }));
}

TEST(ExtractJson, DropsCodeFencesAsThePatternOfFencesDoes) {
  // The regular expression the fences were once removed with is the oracle
  // on small texts; the scanner must agree with it everywhere.
  const Regex fences("^```(?:json)?\\s*|\\s*```$", Regex::icase | Regex::dotall);
  // The entries aim at the places where a hand-written scanner could differ from the pattern. In
  // "````" the opening fence takes three backticks and leaves one, too few for a closing fence.
  // Others have Unicode blanks next to a fence, or the long s in "jſon", which Unicode case
  // folding equates with s.
  const std::vector<std::string> texts = {
      "", "`", "```", "````", "``````", "```json```", "```JSON", "```Json \n{}\n ```", "```jſon\n{}```",
      "```js\n{}", "```\u3000{}\u2028```", "{} \x0b```", "```\x0b{}", "a```", "``` ```", "  ```json\n{\"a\": 1}\n```  ",
      "prose ``` inside ``` text", "```json\n```json\n{}\n```\n```", "\xE3\x80\x80```\t\r\n", "x\xC2\xA0```", "{}\xC2\x85```",
      "{}\x1c```", "```\xE1\x9A\x80x",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The pattern is applied to stripped text because its anchors look only at the two ends;
    // strip_code_fences has to do that stripping itself.
    EXPECT_EQ(strip_code_fences(text), fences.remove_all(text::strip(text)));
  }
}

TEST(ExtractJson, RepliesOfMegabytesOfBlanksOrBracesAreReadOrRefused) {
  // 16 MiB. A scanner that tried again from each blank or brace would need quadratic time and
  // effectively never finish at this size.
  const std::size_t size = std::size_t{16} << 20;
  const std::string no_json = "模型没有返回可识别的 JSON 标题结果。";
  EXPECT_EQ(failure_of([&] { extract_json("x" + std::string(size, ' ') + "x"); }), no_json);
  EXPECT_EQ(failure_of([&] { extract_json(std::string(size, '{')); }), no_json);
  // Both kinds of brace occur, but the last "}" comes before the first "{", so there is no stretch
  // to read.
  EXPECT_EQ(failure_of([&] { extract_json(std::string(size, '}') + "{"); }), no_json);
  EXPECT_TRUE(extract_json("{" + std::string(size, ' ') + "}").empty());
  EXPECT_TRUE(throws_as<TitleReplySyntaxError>([&] { extract_json("x{" + std::string(size, '{') + "}"); }));
  const ojson value = extract_json("```json" + std::string(size, '\n') + "{\"title\": \"狼\"}" + std::string(size, '\t') + "```");
  EXPECT_EQ(value["title"], "狼");
}

TEST(ResponseText, ReadsTheFirstChoicesContent) {
  struct Case {
    std::string name;
    ojson reply;
    std::string text;
  };
  // Builds the smallest reply with the given content: choices[0].message.content.
  const auto with_content = [](ojson content) {
    return ojson{{"choices", {{{"message", {{"content", std::move(content)}}}}}}};
  };
  // In the list case there are four parts but two line feeds: of the two middle entries, one
  // counts as an empty line and the other is left out. Zero content reads as empty text while 12
  // becomes "12", so content is tested for being empty or zero before it is turned into text.
  const std::vector<Case> cases = {
      {"text unchanged", with_content("  {\"title\": 1}\n"), "  {\"title\": 1}\n"},
      {"parts joined by line feeds",
       with_content(ojson::array({{{"type", "text"}, {"text", "一"}},
                                  {{"type", "image_url"}, {"image_url", {{"url", "data:"}}}},
                                  "not an object",
                                  {{"type", "text"}, {"text", "二"}}})),
       "一\n\n二"},
      {"part text that is no text", with_content(ojson::array({{{"text", 5}}, {{"text", nullptr}}})), "5\n"},
      {"null content", with_content(nullptr), ""},
      {"zero content", with_content(0), ""},
      {"number content", with_content(12), "12"},
      {"no content", ojson{{"choices", {{{"message", ojson::object()}}}}}, ""},
      {"null message", ojson{{"choices", {{{"message", nullptr}}}}}, ""},
      {"no message", ojson{{"choices", {ojson::object()}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(response_text(c.reply), c.text);
  }
  // A null content ends in the reader's "no JSON" sentence.
  EXPECT_EQ(failure_of([&] { extract_json(response_text(with_content(nullptr))); }),
            "模型没有返回可识别的 JSON 标题结果。");
}

TEST(ResponseText, NoChoicesShowsTheStartOfTheReplyWithKeysMasked) {
  auto& store = platform::KeyStore::instance();
  // The key store is one instance for the whole process, so its contents are kept here and put
  // back below.
  const auto saved = store.snapshot();
  store.set("QVRN_TITLE_OPENAI_API_KEY", "sk-title-secret-123456");
  // The padding makes the reply far longer than the part that is shown, so the cut is exercised as
  // well as the masking.
  const ojson reply = {{"error", "bad key sk-title-secret-123456"}, {"pad", std::string(1000, 'x')}, {"choices", ojson::array()}};
  const std::string message = failure_of([&] { response_text(reply); });
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // the test key in place for later tests.
  store.clear();
  for (const auto& [k, v] : saved) store.set(k, v);

  ASSERT_TRUE(text::starts_with(message, "接口未返回标题内容："));
  const std::string shown = message.substr(std::string("接口未返回标题内容：").size());
  // 300 characters after the opening sentence, counted in characters and not bytes, with the mask
  // already in place of the key.
  EXPECT_EQ(text::length(shown), 300u);
  EXPECT_TRUE(text::starts_with(shown, "{\"error\": \"bad key ***\""));
  EXPECT_FALSE(text::contains(message, "secret"));

  // An absent, null or empty "choices" is treated alike, as a reply without choices.
  for (const ojson& none : {ojson::object(), ojson{{"choices", nullptr}}, ojson{{"choices", ""}}}) {
    SCOPED_TRACE(none.dump());
    EXPECT_TRUE(text::starts_with(failure_of([&] { response_text(none); }), "接口未返回标题内容："));
  }
}

TEST(ResponseText, AReplyOfTheWrongShapeIsAnOrdinaryFailure) {
  // Here "choices" has something in it, or the reply is no object at all, so the sentence about an
  // empty reply would be wrong. The failure must still be an Error and not an exception of the
  // JSON library.
  for (const ojson& reply : {ojson::array({1}), ojson{{"choices", "abc"}}, ojson{{"choices", {nullptr}}},
                             ojson{{"choices", {{{"message", "text"}}}}}}) {
    SCOPED_TRACE(reply.dump());
    EXPECT_TRUE(throws_as<Error>([&] { response_text(reply); }));
    EXPECT_FALSE(text::starts_with(failure_of([&] { response_text(reply); }), "接口未返回标题内容"));
  }
}

TEST(FriendlyTitleError, PolicyWordsFirstThenTheExchangeThenThePublicWording) {
  const std::string plain = "图片解码失败：文件损坏";
  struct Case {
    std::string name;
    std::exception_ptr failure;
    std::string wording;
  };
  // The order of the checks shows where two rules apply. In the second case the failure is a
  // time-out whose URL contains SAFETY: the policy wording wins, and letter case does not matter.
  // A reply that is no JSON belongs to the exchange, yet it gets its own wording, because the
  // connection did work.
  const std::vector<Case> cases = {
      {"connect time-out", transfer(CURLE_OPERATION_TIMEDOUT, false), "接口连接失败"},
      {"connect time-out mentioning safety", transfer(CURLE_OPERATION_TIMEDOUT, false, "https://SAFETY.example.test/v1"),
       "违反平台政策"},
      {"read time-out", transfer(CURLE_OPERATION_TIMEDOUT, true), "接口连接失败"},
      {"refused", transfer(CURLE_COULDNT_CONNECT, false), "接口连接失败"},
      // A reply came: it is not told as a failed connection.
      {"reply no JSON", std::make_exception_ptr(net::InvalidJsonReply("Expecting value: line 1")), "服务返回的内容无法使用"},
      {"reply nested too deeply", std::make_exception_ptr(net::InvalidJsonReply("JSON nesting deeper than 512")),
       "服务返回的内容无法使用"},
      {"status with content_filter",
       std::make_exception_ptr(Error("接口错误 HTTP 400：{\"error\": {\"code\": \"content_filter\"}}")), "违反平台政策"},
      {"Chinese policy word", std::make_exception_ptr(Error("图片未通过审核")), "违反平台政策"},
      {"Content Policy in capitals", std::make_exception_ptr(Error("Blocked by Content Policy")), "违反平台政策"},
      {"moderation", std::make_exception_ptr(Error("MODERATION flagged")), "违反平台政策"},
      {"plain failure", std::make_exception_ptr(Error(plain)), public_message(plain)},
      {"blank failure", std::make_exception_ptr(Error("   ")), "接口处理失败"},
      {"no failure", nullptr, "接口处理失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(friendly_title_error(c.failure), c.wording);
  }
}

TEST(FriendlyTitleError, APublicWordingIsCutTo160Characters) {
  std::string longer;
  // 13 characters repeated 40 times make 520, well past the limit of 160.
  for (int i = 0; i < 40; ++i) longer += "标题服务暂时繁忙请稍后重试";
  const std::string wording = friendly_title_error(std::make_exception_ptr(Error(longer)));
  // The cut comes after public_message, so the limit holds for the wording the user sees.
  // text::prefix counts characters, which keeps a Chinese character of several bytes whole.
  EXPECT_EQ(wording, text::prefix(public_message(longer), 160));
  EXPECT_EQ(text::length(wording), 160u);
}

TEST(IsRetryableConnectionError, OnlyFailuresOfTheExchangeItself) {
  // A time-out counts whether or not headers had arrived.
  EXPECT_TRUE(is_retryable_connection_error(transfer(CURLE_OPERATION_TIMEDOUT, true)));
  EXPECT_TRUE(is_retryable_connection_error(transfer(CURLE_OPERATION_TIMEDOUT, false)));
  EXPECT_TRUE(is_retryable_connection_error(transfer(CURLE_COULDNT_CONNECT, false)));
  EXPECT_TRUE(is_retryable_connection_error(transfer(CURLE_COULDNT_RESOLVE_HOST, false)));
  EXPECT_TRUE(is_retryable_connection_error(std::make_exception_ptr(net::InvalidJsonReply("Expecting value"))));
  EXPECT_TRUE(is_retryable_connection_error(std::make_exception_ptr(net::TooManyRedirects("Exceeded 5 redirects."))));

  // From here on the server answered or the fault lies in the content. An HTTP 500 is not retried,
  // neither as a plain Error nor as an HttpStatusError.
  EXPECT_FALSE(is_retryable_connection_error(std::make_exception_ptr(Error("接口错误 HTTP 500：busy"))));
  EXPECT_FALSE(is_retryable_connection_error(
      std::make_exception_ptr(net::HttpStatusError("500 Server Error", {.kinds = Kind::http | Kind::http_status}))));
  EXPECT_FALSE(is_retryable_connection_error(std::make_exception_ptr(Error("模型返回格式不正确。"))));
  // Compare with InvalidJsonReply above: a response body that is no JSON is retryable, while a
  // title text that cannot be read is not.
  EXPECT_FALSE(is_retryable_connection_error(std::make_exception_ptr(TitleReplySyntaxError("parse error"))));
  EXPECT_FALSE(is_retryable_connection_error(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_FALSE(is_retryable_connection_error(nullptr));
}

}  // namespace
}  // namespace kestrune::titles
