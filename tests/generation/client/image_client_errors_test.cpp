/*
 * Checks how provider failures are turned into short messages and sorted into kinds. Failures are
 * raised for real and kept as exception pointers, because the classifiers look at an exception's
 * type, its cause and its context as well as its text. Most tests are tables in which a named case
 * pairs an input with the expected answer. The tables cover the one-line error text, the message
 * for a reply that is not JSON, the marker words for gateway, reset, safety and queue failures,
 * and the codes of the failure classes.
 */
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/text.h"
#include "generation/client/provider_errors.h"
#include "records/generation_outcome.h"

namespace kestrune {
namespace {

// Runs the function and hands back whatever it threw, of any type, or null when it returned
// normally. Null is therefore the sign of success in the checks below.
std::exception_ptr raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// A failure raised while `inner` was being handled: `inner` is its context.
std::exception_ptr raised_during(const std::exception_ptr& inner, const std::string& outer) {
  // The outer error is thrown inside the handler, while `inner` is still the exception being
  // handled. Thrown after the catch block, it would have no context to pick up.
  return raised([&] {
    try {
      std::rethrow_exception(inner);
    } catch (...) {
      throw Error(outer);
    }
  });
}

TEST(ShortApiError, EveryDetailBecomesOneBoundedLine) {
  // Longer than the default limit, so the expected text is the first 1200 of its 1500 characters.
  const std::string long_text(1500, 'a');
  ojson record = ojson::parse(R"({"error": {"message": "余额不足", "code": 7}})");
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // CR and LF each become a blank, which is why "bad\r\ngateway" ends up with two. The limit
  // counts characters and not bytes: four Chinese characters take 12 bytes in UTF-8 and are kept
  // whole. Trimming comes before the limit, otherwise " x " cut to 1 would leave only a blank. For
  // broken UTF-8 just the first 6 characters are compared, the part in front of the damaged value.
  const std::vector<Case> cases = {
      {"CR LF between words", short_api_error("bad\r\ngateway"), "bad  gateway"},
      {"tabs stay, ends trimmed", short_api_error("  a\tb \n"), "a\tb"},
      {"record", short_api_error(record), R"({"error": {"message": "余额不足", "code": 7}})"},
      {"list", short_api_error(ojson::parse(R"([1, "二", null])")), R"([1, "二", null])"},
      {"default limit", short_api_error(long_text), std::string(1200, 'a')},
      {"limit counts characters", short_api_error("图片生成失败原因", 4), "图片生成"},
      {"limit 1 after trimming", short_api_error(" x ", 1), "x"},
      {"absent", short_api_error(std::nullopt), "None"},
      {"JSON null", short_api_error(ojson()), "None"},
      {"number", short_api_error(ojson(504)), "504"},
      {"text value", short_api_error(ojson("plain")), "plain"},
      {"failure", short_api_error(raised([] { throw Error("连接\n失败"); })), "连接 失败"},
      {"failure without a message", short_api_error(raised([] { throw Error(""); })), ""},
      {"broken UTF-8 in a record", short_api_error(ojson{{"k", std::string("\xff")}}).substr(0, 6), "{\"k\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// A content type of nullopt leaves the header out altogether, which is a different reply from one
// with an empty header value.
net::Response reply(int status, std::string body, std::optional<std::string> content_type) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  if (content_type) r.headers.emplace_back("Content-Type", *content_type);
  return r;
}

TEST(ParseResponseJson, ABodyThatIsNotJsonNamesStatusTypeAndSnippet) {
  EXPECT_EQ(parse_response_json(reply(200, R"({"data": [1]})", "application/json")), ojson::parse(R"({"data": [1]})"));

  // The accessor a transport replaced wins over the body.
  ProviderResponse merged{reply(200, "not json", "text/plain"), ojson{{"task_id", "t-1"}}};
  // The body here is no JSON at all, so the record can only have come from the replaced accessor.
  EXPECT_EQ(parse_response_json(merged), (ojson{{"task_id", "t-1"}}));

  struct Case {
    std::string name;
    net::Response resp;
    std::string context;
    std::string prefix;
  };
  // Each prefix ends before the decoder's own words, which are not fixed here. An empty body is
  // named as an empty response, and line breaks in a snippet become blanks, so "<html>\r\nbusy"
  // shows two of them.
  const std::vector<Case> cases = {
      {"gateway time-out", reply(504, "", "text/html"), "模型目录",
       "模型目录返回空内容或非JSON内容 HTTP 504，Content-Type=text/html，内容片段：空响应。"
       "通常是接口网关超时、502/504、连接被重置或接口临时异常。原始解析错误："},
      {"no content type", reply(200, "<html>\r\nbusy</html>", std::nullopt), "接口",
       "接口返回空内容或非JSON内容 HTTP 200，Content-Type=，内容片段：<html>  busy</html>。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failure = raised([&] { parse_response_json(c.resp, c.context); });
    // A null pointer means that the body was accepted, and the checks below need a failure to
    // read.
    ASSERT_TRUE(failure);
    const std::string text = failure_text(failure);
    EXPECT_TRUE(text::starts_with(text, c.prefix)) << text;
    EXPECT_GT(text.size(), c.prefix.size()) << "the decoder's own text ends the message";
    EXPECT_TRUE(is_retryable_gateway_error(failure));
    // A plain failure, raised while the decoding failure was handled.
    visit_failure(failure, [](const FailureView& v) {
      // The decoder's failure must appear as context and not as cause: it was being handled when
      // this one was raised, but was not named as its reason.
      EXPECT_EQ(v.type_name, "RuntimeError");
      EXPECT_TRUE(v.context);
      EXPECT_FALSE(v.cause);
    });
  }
}

TEST(FailureMarkers, GatewayResetSafetyAndQueueClassifiers) {
  // Written with capitals, so a match shows that the reset marker is found whatever its case.
  const auto reset_cause = raised([] { throw Error("Recv failure: Connection Reset By Peer"); });
  // The outer text has no marker of its own, so a match has to come from following the cause.
  const auto caused_by_reset = raised([&] { throw Error("图片请求失败", {.cause = reset_cause}); });
  const auto during_10054 = raised_during(raised([] { throw Error("socket error 10054"); }), "提交中断");
  const auto read_timeout = raised([] { throw Error("Read timed out. (read timeout=180)"); });
  const auto safety_class = raised([] { throw ContentSafetyRejected("E-CONTENT"); });
  // The marker starts right after 2000 characters. Dropping the first 10 moves it to positions
  // 1990 to 1995, inside the part that is searched.
  const std::string late_html = std::string(2000, 'x') + "<html>";

  struct Case {
    std::string name;
    // Kept as a function so that the classifier runs inside the loop, under the trace that names
    // the case.
    std::function<bool()> check;
    bool want;
  };
  // The reset check follows cause and context, while the gateway check reads only the failure's
  // own text: the same `caused_by_reset` is true for the first and false for the second. A 429
  // alone does not mean a full queue; it needs a queue or saturation word beside it, whereas
  // image_queue_full is enough by itself.
  const std::vector<Case> cases = {
      {"reset in the explicit cause", [&] { return is_connection_reset_10054(caused_by_reset); }, true},
      {"10054 in the context", [&] { return is_connection_reset_10054(during_10054); }, true},
      {"read time-out is no reset", [&] { return is_connection_reset_10054(read_timeout); }, false},
      {"read time-out is a gateway failure", [&] { return is_retryable_gateway_error(read_timeout); }, true},
      {"gateway marker only in the cause", [&] { return is_retryable_gateway_error(caused_by_reset); }, false},
      {"marker after 2000 characters", [&] { return is_retryable_gateway_error(late_html); }, false},
      {"marker within 2000 characters", [&] { return is_retryable_gateway_error(late_html.substr(10)); }, true},
      {"502 text", [] { return is_retryable_gateway_error("HTTP 502 Bad Gateway"); }, true},
      {"plain refusal", [] { return is_retryable_gateway_error("图片提交被拒绝 HTTP-400"); }, false},
      {"safety class whatever its text", [&] { return is_content_safety_error(safety_class); }, true},
      {"safety marker in any case", [] { return is_content_safety_error("Rejected by the Safety System"); }, true},
      {"Chinese safety marker", [] { return is_content_safety_error("提示词涉及敏感内容"); }, true},
      {"no safety marker", [] { return is_content_safety_error("quota exceeded"); }, false},
      {"429 alone", [] { return is_image_queue_full_error("HTTP 429 too many requests"); }, false},
      {"429 and queue", [] { return is_image_queue_full_error("429: upstream Queue is full"); }, true},
      {"429 and 负载已饱和", [] { return is_image_queue_full_error("429 当前负载已饱和"); }, true},
      {"image_queue_full", [] { return is_image_queue_full_error("image_queue_full"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(), c.want);
  }
}

// The HTTP client's own failure texts carry the words the classifiers look for.
TEST(FailureMarkers, HttpClientTextsCarryTheMarkers) {
  struct Case {
    std::string text;
    bool gateway;
    bool reset;
  };
  // A reset counts as both kinds, the other broken connections only as gateway failures. A refused
  // connection to the target itself is neither, although a proxy that refuses is a gateway
  // failure.
  const std::vector<Case> cases = {
      {"SSLError: TLS handshake with https://x.test failed: SSL_ERROR_SYSCALL", true, false},
      {"ProxyError: unable to connect to proxy: the proxy refused the connection", true, false},
      {"Connection aborted: remote disconnected: remote end closed connection without response", true, false},
      {"Connection aborted: connection reset by peer (error 10054) from https://x.test", true, true},
      {"Failed to establish a new connection to http://127.0.0.1:9: Connection refused", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_retryable_gateway_error(c.text), c.gateway);
    EXPECT_EQ(is_connection_reset_10054(c.text), c.reset);
  }
}

TEST(FailureClasses, CodesComeFromTheClassNames) {
  struct Case {
    std::exception_ptr failure;
    std::string code;
  };
  const std::vector<Case> cases = {
      {raised([] { throw ContentSafetyRejected("拒绝"); }), "E-CONTENT"},
      {raised([] { throw PrimaryRouteFailureLimitReached("达到阈值 10"); }), "E-SERVICE-STOP"},
      {raised([] { throw CompletedResultPending("", "结果待下载", ""); }), "E-DOWNLOAD"},
      {raised([] { throw GeneratedImageSaveError("写入失败"); }), "E-SAVE"},
      {raised([] { throw ChargedConnectionReset("远程主机强迫关闭了一个现有的连接 10054"); }), "NET-10054"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(failure_text(c.failure));
    EXPECT_EQ(error_code(c.failure), c.code);
    // Each is a plain run-time failure for whoever catches those.
    EXPECT_EQ(raised([&] {
                try {
                  std::rethrow_exception(c.failure);
                } catch (const Error&) {
                }
              }),
              nullptr);
  }
  // An empty task id and address are accepted and kept as given; the message is the middle
  // argument.
  CompletedResultPending pending("", "结果待下载", "");
  EXPECT_EQ(pending.task_id, "");
  EXPECT_EQ(pending.result_url, "");
  EXPECT_EQ(pending.message(), "结果待下载");
}

}  // namespace
}  // namespace kestrune
