#include "records/generation_outcome.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/uregex.h"
#include "records/failures.h"

namespace kestrune {

namespace {

constexpr const char* kFallbackCode = "E-GENERATION";
constexpr std::string_view DISK_FULL_CODE = "E-DISK-FULL";

// The messages of a failure and of the failures it came from, outermost first.
struct MessageChain {
  std::string full;  // messages joined by single blanks
  std::string low;   // `full` lower-cased
  // Codes set on the failures themselves, with the byte offset in `full` where
  // the message of their failure begins.
  std::vector<std::pair<size_t, std::string>> set_codes;
};

// The properties of the given failure itself (not of its causes) that the
// class, kind and response rules read.
struct TopFailure {
  std::string type_name;
  Kinds kinds = 0;
  std::optional<int> response_status;
};

void finish(MessageChain& chain) { chain.low = text::lower(chain.full); }

MessageChain chain_of(const std::exception_ptr& start) {
  MessageChain chain;
  std::vector<std::exception_ptr> visited;
  std::exception_ptr current = start;
  // Failures only point at failures that existed before them, but the walk
  // still stops at a repeated item rather than trusting that.
  while (current && std::find(visited.begin(), visited.end(), current) == visited.end()) {
    visited.push_back(current);
    std::exception_ptr next;
    visit_failure(current, [&](const FailureView& v) {
      if (visited.size() > 1) chain.full += ' ';
      if (v.error && !v.error->explicit_code().empty())
        chain.set_codes.emplace_back(chain.full.size(), v.error->explicit_code());
      chain.full += v.text;
      next = v.cause ? v.cause : v.context;
    });
    current = next;
  }
  finish(chain);
  return chain;
}

bool any_of_words(std::string_view haystack, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text::contains(haystack, w); });
}

std::string with_http_hyphen(std::string code) { return text::replace_all(code, "HTTP ", "HTTP-"); }

std::string decide(const MessageChain& c, const TopFailure* top) {
  // The system's "Disk quota exceeded" (a full disk quota) holds the service's
  // "quota exceeded" and is read by the disk rule below instead.
  const std::string service_words = text::replace_all(c.low, "disk quota exceeded", "");
  if (any_of_words(service_words,
                   {"余额不足", "剩余额度", "insufficient_quota", "insufficient balance", "quota exceeded"}))
    return "E-SERVICE-QUOTA";
  if (any_of_words(c.low, {"内容政策", "content_policy", "safety system", "moderation"})) return "E-CONTENT";

  // An explicit code wins; a code set on a failure counts as if it stood at the
  // start of that failure's message, so the leftmost one is taken either way.
  static const Regex& explicit_code = *new Regex(R"(\b(?:E-[A-Z0-9-]+|HTTP[- ]?[45]\d\d|NET-\d+)\b)");
  auto found = explicit_code.find(c.full);
  for (const auto& [offset, code] : c.set_codes)
    if (!found || offset <= found->begin) return with_http_hyphen(code);
  if (found) return with_http_hyphen(found->str());

  static const Regex& status = *new Regex(R"((?:status_code\s*[=:]\s*|http\s+)([45]\d\d))", Regex::icase);
  if (auto m = status.find(c.full)) return "HTTP-" + m->str(1);

  const Kinds kinds = top ? top->kinds : 0;
  auto is = [&](Kind k) { return (kinds & kinds_of(k)) != 0; };
  if (top && top->response_status && *top->response_status >= 400)
    return "HTTP-" + std::to_string(*top->response_status);
  if (is(Kind::image_unidentified)) return "E-RESULT-NOT-IMAGE";
  if (is(Kind::undefined_name)) return "E-CLIENT-NAME";
  if (is(Kind::wrong_type)) return "E-CLIENT-TYPE";

  if (text::contains(c.full, "10054")) return "NET-10054";
  if (any_of_words(c.low, {"connecttimeout", "connection timed out"})) return "E-CONNECT-TIMEOUT";
  if (any_of_words(c.low, {"readtimeout", "read timed out"})) return "E-READ-TIMEOUT";
  if (text::contains(c.full, "轮询超时")) return "E-POLL-TIMEOUT";
  if (text::contains(c.full, "超时") || text::contains(c.low, "timeout")) return "E-TIMEOUT";
  if (any_of_words(c.low, {"ssl", "certificate"})) return "E-TLS";
  if (any_of_words(c.low, {"name resolution", "getaddrinfo"})) return "E-DNS";
  if (text::contains(c.low, "connection") || text::contains(c.full, "连接")) return "E-CONNECTION";
  if (text::contains(c.low, "no available channel")) return "E-NO-CHANNEL";

  const std::string class_name = top ? top->type_name : std::string();
  if (text::contains(class_name, "PrimaryRouteFailureLimitReached") || text::contains(c.full, "连续失败"))
    return "E-SERVICE-STOP";
  if (text::contains(class_name, "ContentSafety")) return "E-CONTENT";
  if (text::contains(class_name, "CompletedResultPending")) return std::string(RESULT_PENDING_CODE);
  if (is(Kind::file_not_found)) return "E-FILE-MISSING";
  if (is(Kind::permission_denied)) return "E-FILE-PERMISSION";
  if (text::contains(class_name, "SaveError")) return "E-SAVE";
  // A disk that is full is told as such, the system's words in ours or its own.
  if (any_of_words(c.low, {"磁盘空间不足", "磁盘配额已用完", "no space left on device", "disk quota exceeded"}))
    return std::string(DISK_FULL_CODE);
  if (text::contains(c.full, "停止")) return "E-STOPPED";
  return kFallbackCode;
}

// The description error_summary puts in front of a code.
std::string_view description_of(std::string_view code) {
  static const std::array<std::pair<std::string_view, std::string_view>, 21> descriptions{{
      {"E-CONNECT-TIMEOUT", "连接超时"},
      {"E-READ-TIMEOUT", "等待响应超时"},
      {"E-POLL-TIMEOUT", "查询任务结果超时"},
      {"E-TIMEOUT", "任务超时"},
      {"E-TLS", "安全连接失败"},
      {"E-DNS", "域名解析失败"},
      {"NET-10054", "连接被重置"},
      {"E-CONNECTION", "网络连接异常"},
      {"E-NO-CHANNEL", "图片服务暂不可用"},
      {"E-SERVICE-STOP", "连续故障，本批已停止"},
      {"E-CONTENT", "内容审核未通过"},
      {"E-DOWNLOAD", "结果暂未下载"},
      {"E-FILE-MISSING", "原图不存在"},
      {"E-FILE-PERMISSION", "文件访问被拒绝"},
      {"E-SAVE", "本地保存失败"},
      {"E-STOPPED", "任务已停止"},
      {UNCONFIRMED_SUBMISSION_CODE, UNCONFIRMED_SUBMISSION_TEXT},
      {NOT_SUBMITTED_CODE, NOT_SUBMITTED_TEXT},
      {DISK_FULL_CODE, "磁盘空间不足"},
      {REFERENCE_NOT_PICTURE_CODE, REFERENCE_NOT_PICTURE_TEXT},
      {UNREADABLE_REPLY_CODE, UNREADABLE_REPLY_TEXT},
  }};
  for (const auto& [c, d] : descriptions)
    if (c == code) return d;
  return text::starts_with(code, "HTTP-") ? "服务请求失败" : "图片处理失败";
}

std::string summary_of(const std::string& code) {
  return std::string(description_of(code)) + " [错误代码：" + code + "]";
}

std::string fallback_summary() { return std::string("图片处理失败 [错误代码：") + kFallbackCode + "]"; }

}  // namespace

std::string error_code(const std::exception_ptr& failure) noexcept {
  try {
    if (!failure) return kFallbackCode;
    TopFailure top;
    visit_failure(failure, [&](const FailureView& v) {
      top.type_name = v.type_name;
      top.kinds = v.kinds;
      top.response_status = v.response_status;
    });
    return decide(chain_of(failure), &top);
  } catch (...) {
    return kFallbackCode;
  }
}

std::string error_code(std::string_view text) noexcept {
  try {
    MessageChain chain;
    chain.full = std::string(text);
    finish(chain);
    return decide(chain, nullptr);
  } catch (...) {
    return kFallbackCode;
  }
}

std::string error_code(std::nullopt_t) noexcept { return kFallbackCode; }

std::string error_summary(const std::exception_ptr& failure) noexcept {
  try {
    return summary_of(error_code(failure));
  } catch (...) {
    return fallback_summary();
  }
}

std::string error_summary(std::string_view text) noexcept {
  try {
    return summary_of(error_code(text));
  } catch (...) {
    return fallback_summary();
  }
}

std::string error_summary(std::nullopt_t) noexcept {
  try {
    return summary_of(kFallbackCode);
  } catch (...) {
    return fallback_summary();
  }
}

std::string code_explanation(std::string_view code) noexcept {
  try {
    // What the seller can act on, where the description alone would not say it.
    static const std::array<std::pair<std::string_view, std::string_view>, 7> explanations{{
        {"HTTP-401", "密钥未被服务接受"},
        {"HTTP-403", "密钥未被服务接受"},
        {"HTTP-429", "请求过于频繁，请稍后重试"},
        {"E-RESULT-NOT-IMAGE", "内容无法识别为图片"},
        {"E-FILE-PERMISSION", "文件夹无法写入"},
        {"E-SERVICE-QUOTA", "服务余额不足"},
        {"E-KEY-ADDRESS", "地址不安全，密钥未发送"},
    }};
    for (const auto& [c, e] : explanations)
      if (c == code) return std::string(e);
    static const Regex& server_failure = *new Regex(R"(^HTTP-5\d\d$)");
    if (server_failure.search(code)) return "服务出错，请稍后重试";
    return std::string(description_of(code));
  } catch (...) {
    return "图片处理失败";
  }
}

bool submission_not_sent(const std::exception_ptr& failure) noexcept {
  try {
    if (!failure) return false;
    Kinds kinds = 0;
    std::string low;
    visit_failure(failure, [&](const FailureView& v) {
      kinds = v.kinds;
      low = text::lower(v.text);
    });
    auto is_any = [](Kinds k, Kinds set) { return (k & set) != 0; };

    // Failures raised before any byte could leave the machine.
    if (is_any(kinds, Kind::connect_timeout | Kind::invalid_url | Kind::missing_scheme | Kind::invalid_scheme))
      return true;
    if (is_any(kinds, Kind::invalid_json_body | Kind::invalid_header)) return true;
    // A handshake refused over the peer's certificate sent nothing; any other
    // TLS failure may have come after the request was written.
    if (is_any(kinds, kinds_of(Kind::tls)))
      return text::contains(low, "certificate_verify_failed") || is_any(kinds, kinds_of(Kind::certificate_verify));
    if (!is_any(kinds, kinds_of(Kind::connection))) return false;

    // A connection failure counts as never sent only when something inside it
    // shows the connection was never made.
    const Kinds never_connected = Kind::certificate_verify | Kind::connection_refused | Kind::new_connection |
                                  Kind::name_resolution | Kind::layer_connect_timeout | Kind::address_lookup;
    std::vector<std::exception_ptr> pending{failure};
    std::vector<std::exception_ptr> visited;
    while (!pending.empty()) {
      std::exception_ptr item = pending.back();
      pending.pop_back();
      if (!item || std::find(visited.begin(), visited.end(), item) != visited.end()) continue;
      visited.push_back(item);
      bool proof = false;
      visit_failure(item, [&](const FailureView& v) {
        if (is_any(v.kinds, never_connected)) {
          proof = true;
          return;
        }
        pending.push_back(v.cause);
        pending.push_back(v.context);
        pending.push_back(v.reason);
        pending.insert(pending.end(), v.arguments.begin(), v.arguments.end());
      });
      if (proof) return true;
    }
    return any_of_words(low, {"newconnectionerror", "nameresolutionerror", "failed to establish a new connection",
                              "getaddrinfo failed", "name or service not known", "connection refused"});
  } catch (...) {
    return false;
  }
}

bool chargeable_submission_retry(const SubmissionContext& context) noexcept {
  // A Midjourney submission is never repeated; a known task id means the job
  // exists at the provider and is fetched, not submitted again.
  if (context.model_family == "midjourney") return false;
  return context.chargeable_retry && context.task_id.empty();
}

std::optional<std::string> not_submitted_reason(const std::exception_ptr& failure) {
  std::vector<std::exception_ptr> seen;
  for (std::exception_ptr current = failure; current && std::find(seen.begin(), seen.end(), current) == seen.end();) {
    seen.push_back(current);
    std::optional<std::string> found;
    std::exception_ptr next;
    visit_failure(current, [&](const FailureView& v) {
      if (v.type_name == "TaskNotSubmitted") found = v.text;
      next = v.cause ? v.cause : v.context;
    });
    if (found) return found;
    current = next;
  }
  return std::nullopt;
}

void throw_not_submitted(std::string sentence, std::exception_ptr cause) {
  ErrorOptions options;
  options.code = std::string(NOT_SUBMITTED_CODE);
  options.cause = std::move(cause);
  throw TaskNotSubmitted(std::move(sentence), std::move(options));
}

}  // namespace kestrune
