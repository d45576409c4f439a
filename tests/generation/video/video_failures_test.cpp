// The video flow's two failure tests and the search for the finished video's
// address in a relay's reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "generation/video/video_failures.h"

namespace kestrune {
namespace {

TEST(VideoFailureTest, FinalAndReuploadMarkersAreIndependentSubstringTests) {
  struct Case {
    std::string message;
    bool final_failure;
    bool reupload;
  };
  // The rows mix upper and lower case because the markers match in either. The two answers do not
  // exclude each other: a status 400 about a reference photo that failed to download is both final
  // and a reason to upload again, while a timeout or a 502 is neither.
  const std::vector<Case> cases = {
      {"视频任务提交失败 HTTP 400: bad duration", true, false},
      {"upstream said Http 400 Bad Request", true, false},
      {"HTTP 4001 something", true, false},  // a longer status beginning with 400 counts
      {"Read timed out. (read timeout=180)", false, false},
      {"视频任务提交失败 HTTP 502: Bad Gateway", false, false},
      {"provider: CONTENT_POLICY_VIOLATION detected", true, false},
      {"Content_Policy_Violation", true, false},
      {"账户余额不足，请充值", true, false},
      {"error code ERR_INSUFFICIENT_QUOTA", true, false},
      {"HTTP 401 Unauthorized", true, false},
      {"Invalid Token supplied", true, false},
      {"resolution is Not Supported", true, false},
      {"Failed To Fetch Reference Image from link", false, true},
      {"参考图要求：链接须 https 公网可访问", false, true},
      {"http 400: 参考图下载失败", true, true},
      {"reference image is not publicly accessible", false, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(video_failure_is_non_retryable(c.message), c.final_failure);
    EXPECT_EQ(video_failure_needs_reference_reupload(c.message), c.reupload);
    // A failure is tested by its message.
    const auto failure = std::make_exception_ptr(Error(c.message));
    // The overloads for a std::exception_ptr must agree with the text ones on every row.
    // std::make_exception_ptr builds the failure without a throw in the test.
    EXPECT_EQ(video_failure_is_non_retryable(failure), c.final_failure);
    EXPECT_EQ(video_failure_needs_reference_reupload(failure), c.reupload);
  }
}

TEST(VideoResultUrlTest, SearchOrderAndOddReplies) {
  struct Case {
    const char* what;
    ojson reply;
    std::string url;
  };
  // The search looks at the top level, then in data, result and output, and takes the first text
  // that is not blank, trimmed. Only data may be a list, whose elements are tried in turn. A data
  // value of 0, an empty text or an empty list does not stop the search from going on to the
  // others. The row with all three objects writes them in reverse priority, so following the
  // written order would pick the output address.
  const std::vector<Case> cases = {
      {"top-level url beats data.video_url",
       ojson{{"url", "https://a/top.mp4"}, {"data", {{"video_url", "https://a/data.mp4"}}}}, "https://a/top.mp4"},
      {"second element of a data list, trimmed",
       ojson{{"data", ojson::array({{{"id", 1}}, {{"download_url", "  https://a/2.mp4 \n"}}})}}, "https://a/2.mp4"},
      {"a number and a blank text are passed over",
       ojson{{"video_url", 7}, {"url", "   "}, {"result", {{"url", "https://a/r.mp4"}}}}, "https://a/r.mp4"},
      {"deeper levels are not searched", ojson{{"data", {{"result", {{"video_url", "https://a/deep.mp4"}}}}}}, ""},
      {"empty-like data counts as absent",
       ojson{{"data", 0}, {"output", {{"video_url", "https://a/o.mp4"}}}}, "https://a/o.mp4"},
      {"empty text data", ojson{{"data", ""}, {"result", {{"download_url", "https://a/d.mp4"}}}}, "https://a/d.mp4"},
      {"empty list data", ojson{{"data", ojson::array()}, {"output", {{"url", "https://a/e.mp4"}}}}, "https://a/e.mp4"},
      {"data beats result beats output",
       ojson{{"output", {{"url", "https://a/o"}}}, {"result", {{"url", "https://a/r"}}}, {"data", {{"url", "https://a/d"}}}},
       "https://a/d"},
      {"a result list is not expanded", ojson{{"result", ojson::array({{{"url", "https://a/x"}}})}}, ""},
      {"key order within a level", ojson{{"download_url", "https://a/3"}, {"url", "https://a/2"}}, "https://a/2"},
      {"a list", ojson::array({{{"url", "https://a/l"}}}), ""},
      {"a text", ojson("https://a/t.mp4"), ""},
      {"nothing", ojson(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty text means that no address was found. Replies that are not objects give the same
    // answer instead of throwing.
    EXPECT_EQ(video_result_url(c.reply), c.url);
  }
}

}  // namespace
}  // namespace kestrune
