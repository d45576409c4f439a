/*
 * Checks how a failure is turned into an error code, a one-line summary and the decisions whether
 * a submission surely never left and whether a chargeable one may be retried. Most tests are
 * tables: each row builds a text, an exception pointer or a context, and a loop compares the
 * function's answer with the expected one under a trace naming the row. The code tests pin the
 * order in which rules are tried, so many rows match two rules at once and show which wins.
 * Failures are linked through cause, context, reason and arguments, and the small helpers below
 * build those links. No state is shared between tests.
 */
#include "records/generation_outcome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <typeinfo>

#include "records/failures.h"

namespace kestrune {
namespace {

// Takes the failure by value and stores it under its static type E, so a GeneratedImageSaveError
// stays one inside the pointer. Passing a reference to a base class would slice it and the class
// rules would no longer match.
template <class E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

// Sets the kinds alone; cause, reason, arguments, code and response status keep their defaults, so
// a row tests nothing but its kinds and text.
ErrorOptions with_kinds(Kinds kinds) {
  ErrorOptions o;
  o.kinds = kinds;
  return o;
}

// Links an explicit cause, as opposed to the context, which needs a real throw inside a handler
// and is built by hand in ReadsTheWholeChain.
ErrorOptions with_cause(std::exception_ptr cause) {
  ErrorOptions o;
  o.cause = std::move(cause);
  return o;
}

// The first matching rule decides, so moving a rule in error_code changes results even when its
// pattern stays the same.
TEST(ErrorCode, TextRulesInOrder) {
  struct Case {
    std::string text, code;
  };
  // The rows are grouped by rule, in the order the rules are tried. The status rule takes three
  // digits and ignores what follows, so "status_code: 5031" gives HTTP-503, while 302 is no error
  // status and falls through to E-GENERATION. Among the key words the narrower one must come
  // first: "Connection timed out" holds a connection word too, yet has to give E-CONNECT-TIMEOUT.
  const std::vector<Case> cases = {
      // Quota and content words come before any explicit code.
      {"余额不足，请充值", "E-SERVICE-QUOTA"},
      {"Error: Insufficient_Quota for this key", "E-SERVICE-QUOTA"},
      {"QUOTA EXCEEDED E-SAVE", "E-SERVICE-QUOTA"},
      {"rejected by moderation E-SAVE", "E-CONTENT"},
      {"违反内容政策", "E-CONTENT"},
      {"blocked by our safety system", "E-CONTENT"},
      // Explicit codes, leftmost first, only a blank after HTTP is normalised.
      {"HTTP 502 Bad Gateway", "HTTP-502"},
      {"HTTP-404 then E-SAVE", "HTTP-404"},
      {"HTTP404", "HTTP404"},
      {"E-MJ-PENDING：同步请求未取得完整结果；原记录已保留，请在平台图片记录核对，禁止自动重新生成。", "E-MJ-PENDING"},
      {"错误代码：E-SAVE", "E-SAVE"},
      {"（E-CUSTOM-9）保存", "E-CUSTOM-9"},
      {"NET-10060 while reading", "NET-10060"},
      {"E-NOT-IN-TABLE", "E-NOT-IN-TABLE"},
      // Chinese characters are word characters: no boundary before or after.
      {"代码E-SAVE", "E-GENERATION"},
      {"E-SAVE全部", "E-GENERATION"},
      // Explicit codes are case-sensitive; the status rule is not.
      {"e-save", "E-GENERATION"},
      {"http 404 not found", "HTTP-404"},
      {"Http   500", "HTTP-500"},
      {"status_code=429", "HTTP-429"},
      {"STATUS_CODE : 503", "HTTP-503"},
      {"status_code: 5031", "HTTP-503"},
      {"xHTTP 404", "HTTP-404"},
      {"status_code=302", "E-GENERATION"},
      // Key words.
      {"WinError 10054", "NET-10054"},
      {"ConnectTimeout(...)", "E-CONNECT-TIMEOUT"},
      {"Connection timed out after 10001 milliseconds", "E-CONNECT-TIMEOUT"},
      {"Read timed out. (read timeout=60)", "E-READ-TIMEOUT"},
      {"ReadTimeout", "E-READ-TIMEOUT"},
      {"任务轮询超时", "E-POLL-TIMEOUT"},
      {"请求超时", "E-TIMEOUT"},
      {"socket TIMEOUT", "E-TIMEOUT"},
      {"SSL handshake failed", "E-TLS"},
      {"bad Certificate", "E-TLS"},
      {"Temporary failure in name resolution", "E-DNS"},
      {"getaddrinfo failed", "E-DNS"},
      {"Connection aborted", "E-CONNECTION"},
      {"连接中断", "E-CONNECTION"},
      {"No available channel for model", "E-NO-CHANNEL"},
      {"主线路连续失败 3 次", "E-SERVICE-STOP"},
      // A full disk, in the system's words or ours, also beside a stop; a disk
      // quota is no service quota.
      {"磁盘空间不足，任务已停止", "E-DISK-FULL"},
      {"磁盘配额已用完", "E-DISK-FULL"},
      {"write failed: No space left on device", "E-DISK-FULL"},
      {"open: Disk quota exceeded", "E-DISK-FULL"},
      {"任务已停止", "E-STOPPED"},
      {"something odd", "E-GENERATION"},
      {"", "E-GENERATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_code(c.text), c.code);
    // The same text wrapped in a plain Error must give the same code: with no kinds, status or
    // cause set, the exception overload has nothing but the text to go on.
    EXPECT_EQ(error_code(ptr(Error(c.text))), c.code);
  }
  // An absent text and a null pointer end in the same fallback as an empty text, so callers get a
  // code even when there is no failure to read.
  EXPECT_EQ(error_code(std::nullopt), "E-GENERATION");
  EXPECT_EQ(error_code(std::exception_ptr()), "E-GENERATION");
}

// Covers what the text alone can't tell: the response status, the kinds and the exception's class,
// and where each stands relative to the text rules.
TEST(ErrorCode, KindsStatusAndClassNames) {
  ErrorOptions status503;
  status503.response_status = 503;
  ErrorOptions status302;
  status302.response_status = 302;
  ErrorOptions status404_text;
  status404_text.response_status = 404;
  ErrorOptions status400;
  status400.response_status = 400;
  // 399 and 400 sit on either side of the limit: a response status counts as a refusal from 400
  // on, and anything lower is passed over so that later rules may still match.
  ErrorOptions status399;
  status399.response_status = 399;

  struct Case {
    std::string name;
    std::exception_ptr failure;
    std::string code;
  };
  // Kinds are not one block in the order. wrong_type beats the word "timeout" in its message, but
  // file_not_found loses to 连接 in "连接文件不存在" and decides only when no key word matches, as in
  // "原图不存在". Class rules come after the text as well: GeneratedImageSaveError gives E-SAVE for
  // "磁盘已满", which matches no disk phrase, but E-TIMEOUT for "写入超时".
  const std::vector<Case> cases = {
      {"response 503", ptr(Error("bad gateway", status503)), "HTTP-503"},
      {"response 302 goes on", ptr(Error("moved", status302)), "E-GENERATION"},
      {"response 400 is the first refusal", ptr(Error("bad request", status400)), "HTTP-400"},
      {"response 399 goes on", ptr(Error("odd", status399)), "E-GENERATION"},
      {"text status wins over response", ptr(Error("http 429", status404_text)), "HTTP-429"},
      {"not an image", ptr(Error("cannot identify image file", with_kinds(kinds_of(Kind::image_unidentified)))),
       "E-RESULT-NOT-IMAGE"},
      {"undefined name", ptr(Error("name 'x' is not defined", with_kinds(kinds_of(Kind::undefined_name)))),
       "E-CLIENT-NAME"},
      {"wrong type before timeout word", ptr(Error("timeout must be a number", with_kinds(kinds_of(Kind::wrong_type)))),
       "E-CLIENT-TYPE"},
      {"bad_cast is a wrong-type failure", ptr(std::bad_cast()), "E-CLIENT-TYPE"},
      {"file missing but text says 连接", ptr(Error("连接文件不存在", with_kinds(kinds_of(Kind::file_not_found)))),
       "E-CONNECTION"},
      {"file missing", ptr(Error("原图不存在", with_kinds(kinds_of(Kind::file_not_found)))), "E-FILE-MISSING"},
      {"filesystem error", ptr(std::filesystem::filesystem_error(
                               "cannot open", "/tmp/a.png", std::make_error_code(std::errc::no_such_file_or_directory))),
       "E-FILE-MISSING"},
      {"permission", ptr(std::system_error(EACCES, std::generic_category(), "open")), "E-FILE-PERMISSION"},
      {"route limit", ptr(PrimaryRouteFailureLimitReached("已停止本批")), "E-SERVICE-STOP"},
      {"content safety", ptr(ContentSafetyRejected("refused")), "E-CONTENT"},
      {"result pending", ptr(CompletedResultPending("t1", "结果待下载", "")), "E-DOWNLOAD"},
      {"save error", ptr(GeneratedImageSaveError("磁盘已满")), "E-SAVE"},
      {"reset class has no rule", ptr(ChargedConnectionReset("cut")), "E-GENERATION"},
      {"text rule before class rule", ptr(GeneratedImageSaveError("写入超时")), "E-TIMEOUT"},
      {"class of a cause is not read", ptr(Error("outer", with_cause(ptr(GeneratedImageSaveError("inner"))))),
       "E-GENERATION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_code(c.failure), c.code);
  }
}

// The texts along the chain are judged together, so a rule that comes early can match an inner
// failure before a later rule matches the outer one.
TEST(ErrorCode, ReadsTheWholeChain) {
  // The cause's text belongs to the full text: 10054 is tested before read time-outs.
  EXPECT_EQ(error_code(ptr(Error("read timed out", with_cause(ptr(Error("connection reset (10054)")))))), "NET-10054");

  // A summary raised from the failure it summarises keeps the summarised code,
  // unless a quota or content word occurs somewhere in the chain.
  auto inner = ptr(Error("Read timed out."));
  // The summary ends in "[错误代码：E-READ-TIMEOUT]", and the full-width colon leaves a word boundary
  // before the code, so it is read back as an explicit code.
  EXPECT_EQ(error_code(ptr(SubmittedTaskError(error_summary(inner), with_cause(inner)))), "E-READ-TIMEOUT");
  auto flagged = ptr(Error("blocked by moderation"));
  // The outer text names E-SAVE, but "moderation" in the cause belongs to the content rule, which
  // is tried before explicit codes.
  EXPECT_EQ(error_code(ptr(SubmittedTaskError("本地保存失败 [错误代码：E-SAVE]", with_cause(flagged)))), "E-CONTENT");

  // Raised while another failure was handled: that one is the context.
  std::exception_ptr handled;
  // The second Error has to be thrown inside the handler of the first, since that is what makes
  // the first its context. "保存前出错" matches no rule itself, so NET-10054 can come from the context
  // alone.
  try {
    try {
      throw Error("WinError 10054");
    } catch (const Error&) {
      throw Error("保存前出错");
    }
  } catch (const Error&) {
    handled = std::current_exception();
  }
  EXPECT_EQ(error_code(handled), "NET-10054");

  // A cause is followed instead of the context.
  const auto plain_cause = ptr(Error("内层"));
  std::exception_ptr caused;
  try {
    try {
      throw Error("WinError 10054");
    } catch (const Error&) {
      // This failure has both a cause and a context. Neither "外层" nor "内层" matches a rule, so
      // E-GENERATION proves that the 10054 in the context was left unread.
      throw Error("外层", with_cause(plain_cause));
    }
  } catch (const Error&) {
    caused = std::current_exception();
  }
  EXPECT_EQ(error_code(caused), "E-GENERATION");

  // A long chain is walked to its end.
  std::exception_ptr deep = ptr(Error("任务轮询超时"));
  // Each turn wraps the previous pointer as the cause of a new failure, giving 60 layers above the
  // time-out text. The layer texts match nothing, so a depth limit below that would show up as
  // E-GENERATION.
  for (int i = 0; i < 60; ++i) deep = ptr(Error("第" + std::to_string(i) + "层", with_cause(deep)));
  EXPECT_EQ(error_code(deep), "E-POLL-TIMEOUT");

}

// A code can be carried in the options instead of the message. It ranks with the explicit codes,
// at the position of its own failure in the chain.
TEST(ErrorCode, CodeSetOnTheFailureCountsAsExplicit) {
  ErrorOptions coded;
  coded.code = "E-CONFIG-SYNC";
  EXPECT_EQ(error_code(ptr(Error("服务器没有返回图片API凭证。", coded))), "E-CONFIG-SYNC");
  // Set on the failure, it stands before the failure's own text.
  EXPECT_EQ(error_code(ptr(Error("HTTP 500", coded))), "E-CONFIG-SYNC");
  // A code written in an outer text comes before a code set on a cause.
  EXPECT_EQ(error_code(ptr(Error("HTTP 500 upstream", with_cause(ptr(Error("inner", coded)))))), "HTTP-500");
  // "保存失败" holds no code, so the search goes on to the cause and finds the one set there; in the
  // check before, "HTTP 500" in the outer text ended it earlier.
  auto outer = with_cause(ptr(Error("inner", coded)));
  EXPECT_EQ(error_code(ptr(Error("保存失败", outer))), "E-CONFIG-SYNC");
  // Quota and content words still come first.
  EXPECT_EQ(error_code(ptr(Error("余额不足", coded))), "E-SERVICE-QUOTA");
}

TEST(ErrorSummary, DescriptionAndCode) {
  struct Case {
    std::string text, summary;
  };
  // The description depends on the code found, not on the words of the text. Codes without a
  // description of their own get 图片处理失败: "HTTP404" keeps its undashed form and lands there, while
  // HTTP-502 is described as a failed service request.
  const std::vector<Case> cases = {
      {"HTTP 502 Bad Gateway", "服务请求失败 [错误代码：HTTP-502]"},
      {"HTTP404", "图片处理失败 [错误代码：HTTP404]"},
      {"余额不足", "图片处理失败 [错误代码：E-SERVICE-QUOTA]"},
      {"Connection timed out", "连接超时 [错误代码：E-CONNECT-TIMEOUT]"},
      {"read timed out", "等待响应超时 [错误代码：E-READ-TIMEOUT]"},
      {"任务轮询超时", "查询任务结果超时 [错误代码：E-POLL-TIMEOUT]"},
      {"WinError 10054", "连接被重置 [错误代码：NET-10054]"},
      {"主线路连续失败", "连续故障，本批已停止 [错误代码：E-SERVICE-STOP]"},
      {"E-MJ-PENDING：未完成", "图片处理失败 [错误代码：E-MJ-PENDING]"},
      {"", "图片处理失败 [错误代码：E-GENERATION]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_summary(c.text), c.summary);
  }
  EXPECT_EQ(error_summary(std::nullopt), "图片处理失败 [错误代码：E-GENERATION]");
  // Here the code comes from the exception's class, so the summary must be made from the exception
  // itself; its text alone would give the general fallback.
  EXPECT_EQ(error_summary(ptr(GeneratedImageSaveError("磁盘已满"))), "本地保存失败 [错误代码：E-SAVE]");
  EXPECT_EQ(error_summary(ptr(CompletedResultPending("", "结果未取回", ""))), "结果暂未下载 [错误代码：E-DOWNLOAD]");
}

// The answer may be true only when the request surely never left. In doubt it must be false,
// because a request that did arrive may already have been charged.
TEST(SubmissionNotSent, OnlyDefiniteFailuresBeforeSending) {
  const Kinds conn = Kind::http | Kind::connection;
  ErrorOptions refused_reason = with_kinds(conn);
  refused_reason.reason = ptr(std::system_error(ECONNREFUSED, std::generic_category(), "connect"));
  // The evidence lies two steps down: the arguments hold "max retries", whose cause carries
  // name_resolution. A search that stopped at the direct arguments would miss it.
  ErrorOptions two_deep = with_kinds(conn);
  two_deep.arguments = {ptr(Error("max retries", with_cause(ptr(Error("lookup", with_kinds(kinds_of(Kind::name_resolution)))))))};
  // A reset can strike after the request went out, so finding one inside a connection failure
  // proves nothing and the answer stays false.
  ErrorOptions reset_inside = with_kinds(conn);
  reset_inside.reason = ptr(Error("reset", with_kinds(kinds_of(Kind::connection_reset))));

  struct Case {
    std::string name;
    std::exception_ptr failure;
    bool not_sent;
  };
  // TLS failures are settled before the phrases are looked at: one saying "connection refused" is
  // still false, and only a failed certificate check, by text or by kind, is true. The phrases
  // ignore case but count only together with the connection kind, so the same words on a plain
  // Error give false.
  const std::vector<Case> cases = {
      {"connect time-out", ptr(Error("t", with_kinds(Kind::http | Kind::connect_timeout | Kind::connection | Kind::timeout))), true},
      {"invalid url", ptr(Error("u", with_kinds(Kind::http | Kind::invalid_url))), true},
      {"missing scheme", ptr(Error("u", with_kinds(Kind::http | Kind::missing_scheme))), true},
      {"invalid scheme", ptr(Error("u", with_kinds(Kind::http | Kind::invalid_scheme))), true},
      {"body not JSON", ptr(Error("b", with_kinds(Kind::http | Kind::invalid_json_body))), true},
      {"bad header", ptr(Error("h", with_kinds(Kind::http | Kind::invalid_header))), true},
      {"certificate text", ptr(Error("[SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed",
                                     with_kinds(Kind::http | Kind::tls | Kind::connection))), true},
      {"certificate kind", ptr(Error("SSL certificate problem", with_kinds(Kind::tls | Kind::certificate_verify))), true},
      {"other TLS failure", ptr(Error("SSL: wrong version number", with_kinds(Kind::http | Kind::tls | Kind::connection))), false},
      {"TLS failure mentioning refusal", ptr(Error("connection refused", with_kinds(Kind::tls | Kind::connection))), false},
      {"read time-out", ptr(Error("Read timed out", with_kinds(Kind::http | Kind::read_timeout | Kind::timeout))), false},
      {"connection reset", ptr(Error("Connection reset by peer", reset_inside)), false},
      {"error status", ptr(Error("HTTP 500", with_kinds(Kind::http | Kind::http_status))), false},
      {"refused connection", ptr(Error("x", with_kinds(conn | Kind::connection_refused))), true},
      {"refused socket as reason", ptr(Error("x", refused_reason)), true},
      {"new connection as cause", ptr(Error("x", [&] {
                                      // The lambda is called on the spot to build options inside
                                      // the table. This row puts its evidence in the cause; the
                                      // two like it below use the reason and the arguments, so
                                      // each kind of link is followed at least once.
                                      auto o = with_kinds(conn);
                                      o.cause = ptr(Error("n", with_kinds(kinds_of(Kind::new_connection))));
                                      return o;
                                    }())),
       true},
      {"name resolution two levels deep", ptr(Error("x", two_deep)), true},
      {"layer connect time-out", ptr(Error("x", [&] {
                                       auto o = with_kinds(conn);
                                       o.reason = ptr(Error("n", with_kinds(kinds_of(Kind::layer_connect_timeout))));
                                       return o;
                                     }())),
       true},
      {"address look-up", ptr(Error("x", [&] {
                                auto o = with_kinds(conn);
                                o.arguments = {ptr(Error("n", with_kinds(kinds_of(Kind::address_lookup))))};
                                return o;
                              }())),
       true},
      {"phrase: new connection", ptr(Error("Failed to establish a new connection: [Errno 111]", with_kinds(conn))), true},
      {"phrase: name or service", ptr(Error("Name or service not known", with_kinds(conn))), true},
      {"phrase: connection refused", ptr(Error("Connection Refused", with_kinds(conn))), true},
      {"plain connection failure", ptr(Error("Connection aborted", with_kinds(conn))), false},
      {"phrase without connection kind", ptr(Error("connection refused")), false},
      {"foreign failure", ptr(std::runtime_error("boom")), false},
      {"nothing", std::exception_ptr(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(submission_not_sent(c.failure), c.not_sent);
  }
}

TEST(ChargeableSubmissionRetry, NeedsRetryFlagNoTaskAndNotMidjourney) {
  struct Case {
    SubmissionContext context;
    bool retry;
  };
  // The three conditions must hold together, and each false row breaks exactly one of them. An
  // empty model family is not midjourney and so does not prevent a retry.
  const std::vector<Case> cases = {
      {{"midjourney", true, ""}, false},
      {{"gpt-image", true, "abc"}, false},
      {{"gpt-image", true, ""}, true},
      {{"gpt-image", false, ""}, false},
      {{"", true, ""}, true},
  };
  for (const auto& c : cases) {
    // The trace leaves out the flag, so the two "gpt-image" rows without a task both show as
    // "gpt-image/"; the expected value tells them apart.
    SCOPED_TRACE(c.context.model_family + "/" + c.context.task_id);
    EXPECT_EQ(chargeable_submission_retry(c.context), c.retry);
  }
}

// Pins the reported class names and the constructors' argument order, which differs between
// classes: SubmittedTaskError takes the message first and the task id last.
TEST(FailureClasses, NamesAndFields) {
  SubmittedTaskError submitted("E-MJ-PENDING：未完成");
  EXPECT_EQ(submitted.task_id, "");
  EXPECT_EQ(SubmittedTaskError("m", {}, "task-9").task_id, "task-9");
  EXPECT_EQ(submitted.type_name(), "SubmittedTaskError");
  EXPECT_EQ(ChargedSubmissionRetry("m").type_name(), "ChargedSubmissionRetry");

  // Id, message and address are all strings here, so swapped arguments would still compile; the
  // checks below catch that. An empty id and an empty address are accepted and kept as empty.
  CompletedResultPending pending("", "已生成，待下载", "");
  EXPECT_EQ(pending.task_id, "");
  EXPECT_EQ(pending.result_url, "");
  EXPECT_EQ(pending.message(), "已生成，待下载");
  CompletedResultPending known("t-1", "detail", "https://cdn.example.com/r.png");
  EXPECT_EQ(known.task_id, "t-1");
  EXPECT_EQ(known.result_url, "https://cdn.example.com/r.png");
  EXPECT_EQ(known.type_name(), "CompletedResultPending");

  EXPECT_EQ(ContentSafetyRejected("x").type_name(), "ContentSafetyRejected");
  EXPECT_EQ(PrimaryRouteFailureLimitReached("x").type_name(), "PrimaryRouteFailureLimitReached");
  EXPECT_EQ(ChargedConnectionReset("x").type_name(), "ChargedConnectionReset");
  EXPECT_EQ(GeneratedImageSaveError("x").type_name(), "GeneratedImageSaveError");
}

}  // namespace
}  // namespace kestrune
