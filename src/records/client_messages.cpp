#include "records/client_messages.h"

#include <algorithm>
#include <functional>
#include <span>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>

#include "core/active_route.h"
#include "core/text.h"
#include "core/uregex.h"
#include "records/generation_outcome.h"

namespace kestrune {

namespace {

using Words = std::span<const std::string_view>;

bool has_any(std::string_view haystack, Words words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text::contains(haystack, w); });
}

// Texts that exist only for developers: the whole message is dropped.
constexpr std::string_view kDiagnosticMarkers[] = {"诊断：", "接口错误详情：", "响应结构=", "响应中未发现", "任务ID", "接口直接返回结果"};

// Raw transport and runtime dumps; they can carry hosts and keys, so only the
// code is shown. Beside the historical entries stand libcurl's texts for the
// same failures (connection failure, TLS failure, read and connect time-out).
constexpr std::string_view kSensitiveWords[] = {
    "api key", "api_key", "authorization", "httpsconnectionpool", "read timed out", "traceback",
    "connecttimeout", "sslerror",
    // libcurl
    "timeout was reached", "operation timed out", "could not connect to server", "couldn't connect to server",
    "failed to connect to", "connection refused", "could not resolve host", "couldn't resolve host",
    "could not resolve proxy", "couldn't resolve proxy", "ssl connect error", "ssl peer certificate",
    "ssl certificate problem"};

constexpr std::string_view kResponseFieldMarkers[] = {"响应头字段名=", "响应字段路径=", "诊断：", "接口错误详情："};

constexpr std::string_view kErrorWords[] = {"失败", "错误", "异常", "超时", "中断", "未完成：", "待下载",
                               "error", "timeout", "timed out", "http "};

constexpr std::string_view kCheckReportMarkers[] = {"任务输入核对：", "桌旗独立流程", "请求参数核对："};

constexpr std::string_view kTimeoutWords[] = {"read timed out", "readtimeout", "connecttimeout", "connection timed out",
                                 // libcurl
                                 "timeout was reached", "operation timed out"};

// A connection cut by the peer after the request went out.
constexpr std::string_view kResetWords[] = {"connectionreseterror",
                               // libcurl
                               "connection reset by peer", "recv failure", "send failure",
                               "failure when receiving data from the peer", "failed sending data to the peer"};

constexpr std::string_view kConnectionFailureWords[] = {
    "httpsconnectionpool", "connectionerror", "sslerror",
    // libcurl
    "could not connect to server", "couldn't connect to server", "failed to connect to", "connection refused",
    "could not resolve host", "couldn't resolve host", "could not resolve proxy", "couldn't resolve proxy",
    "ssl connect error", "ssl peer certificate", "ssl certificate problem"};

constexpr std::string_view kInternalMarkers[] = {"/v1/", "任务入口查询", "generationConfig.", "当前使用ROZuza", "当前使用 ROZuza"};

// Each pattern below runs only where its text can match: the fixed
// characters that every match holds (none of them letters that a
// case-insensitive pattern would fold) are looked for first.
constexpr std::string_view kSettingSeparators[] = {"=", ":", "："};
constexpr std::string_view kBlankPairs[] = {"  ", " \t", "\t ", "\t\t"};

constexpr std::string_view kImageService = "图片服务";
constexpr std::string_view kService = "服务";
constexpr std::string_view kCodeLabel = "错误代码：";

// Not inside a local path: after one "/" or "\\" or a label's dot. An
// address's "//" still counts as the start of a host.
#define NOT_IN_PATH R"((?<![\\.])(?<![^/]/)(?<!^/))"
#define FILE_EXTENSIONS \
  "jpg|jpeg|png|webp|gif|bmp|tif|tiff|avif|heic|mp4|mov|webm|mkv|avi|txt|json|jsonl|csv|xls|xlsx|zip|pdf|log|py|cpp"

// Compiled once; a compiled pattern may be used from many threads at once.
struct Patterns {
  Regex hidden_value{R"(\[(?:地址|凭证|KEY|密钥)(?:已)?隐藏\])"};
  Regex provider_setting{R"((?:协议|protocol|provider|供应商|服务商|平台)\s*[=:：]\s*[^;；，,\s。]+[;；，,]?)",
                         Regex::icase};
  Regex address{R"(\b(?:https?|wss?|ftp)://[^\s"'<>，；）]+)", Regex::icase};
  // Host names, but not file names: a last label that is a file extension of
  // pictures, videos, lists, workbooks, archives or our own sources is left
  // alone, and so is a name that goes on into a further label ("photo.final"
  // of "photo.final.mp4") or stands inside a path segment.
  Regex host{NOT_IN_PATH R"(\b(?:[a-z0-9-]+\.)+(?!(?:)" FILE_EXTENSIONS R"()\b)[a-z]{2,63}\b(?!\.[a-z0-9])(?::\d+)?)",
             Regex::icase};
  Regex ip{R"(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?)"};
  Regex provider_id{
      R"(\b(?:aicost|duckcoding|cangyuan|keik|yman|openai)(?:[_-][a-z0-9]+)*\b|[沧苍][元原渊](?:算力)?|小霸王|小霸龙)",
      Regex::icase};
  Regex route_word{R"((?:主|备用|备选|当前|图片|视频|SD[0-9]+)?线路(?:[一二三四五六七八九十0-9]+)?)"};
  Regex credential{R"((?:\bBearer\s+|\bsk-)[A-Za-z0-9_.\-]*)", Regex::icase};
  Regex reason_anchor{R"(原因[:：])"};
  Regex failure_anchor{R"((?:错误[:：]|失败[:：]))"};
  Regex gateway_status{R"((?:http\s*|status_code\s*[=:]\s*)(?:502|503|504)\b)"};
  Regex hint_separator{R"([;；]\s*提示[:：])"};
  Regex sweep_address{R"(https?://[^\s"'<>，；）]+)", Regex::icase};
  Regex sweep_host{
      NOT_IN_PATH R"(\b(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+(?:com|cn|net|org|me|io|ai|cc|site|xyz|cloud|top|vip|co|dev|app|tech|art|online)\b(?!\.[a-z0-9])(?::\d+)?)",
      Regex::icase};
  Regex sweep_ip{R"(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d+)?\b)", Regex::icase};
  Regex sweep_provider{R"(aicost|duckcoding|cangyuan|keik|yman|openai|苍渊算力|苍元算力|小霸王|小霸龙)", Regex::icase};
  Regex image_prefix{R"(^(.*?第\s*\d+\s*张)[：；])"};
  Regex blank_run{R"([ \t]{2,})"};
  Regex trailing_summary_code{R"(\s*\[错误代码：[^\]]*\]\s*$)"};
  Regex han{R"(\p{Han})"};
  Regex latin_word{R"([A-Za-z]{2,})"};
};

#undef FILE_EXTENSIONS
#undef NOT_IN_PATH

// Never destroyed, as every pattern held for the process: a background thread
// that words a failure while the process ends would otherwise match with a
// pattern the exit has already freed.
const Patterns& patterns() {
  static const Patterns& p = *new Patterns;
  return p;
}

// The text form of a route-name entry, or "" for an entry that does not count
// (null, false, zero, empty text or container).
std::string route_name_text(const ojson& v) {
  if (v.is_null()) return {};
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v == 0 ? std::string() : v.dump();
  if (v.empty()) return {};
  return v.dump();
}

// Distinct non-empty names, longest first so that a name inside a longer one
// cannot break the longer one apart.
std::vector<std::string> ordered_route_names(const std::vector<ojson>& route_names) {
  std::vector<std::string> names;
  for (const auto& entry : route_names) {
    std::string name = route_name_text(entry);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return text::length(a) > text::length(b); });
  return names;
}

std::string with_code(std::string_view lead, const std::string& code) {
  return std::string(lead) + std::string(kCodeLabel) + code;
}

// ---- Lines the program built -------------------------------------------
// A built line starts with a mark that no text from outside can forge: a
// private-use character followed by characters drawn once per process. Marks
// found anywhere else are removed, so a built line never carries a second one.

constexpr std::string_view kBuiltOpen = "\xEE\x80\x82";  // U+E002
constexpr char32_t kNonceBase = 0xE100;
constexpr int kNonceChars = 8;

std::string private_use(char32_t cp) {
  std::string out;
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
  return out;
}

const std::string& built_mark() {
  static const std::string& mark = *new std::string([] {
    std::random_device device;
    std::string out(kBuiltOpen);
    for (int i = 0; i < kNonceChars; ++i) out += private_use(kNonceBase + (device() & 0xFF));
    return out;
  }());
  return mark;
}

bool is_built(std::string_view value) { return text::starts_with(value, built_mark()); }

// Texts meant for developers only, which the wording drops whole: a line
// holding one is not shown at all.
bool is_diagnostic(std::string_view value) {
  if (is_built(value)) return false;
  const std::string raw(value);
  return has_any(raw, kDiagnosticMarkers) || has_any(raw, kResponseFieldMarkers) || has_any(raw, kCheckReportMarkers);
}

std::string without_marks(std::string_view value) { return text::replace_all(std::string(value), kBuiltOpen, ""); }

std::string wording(const std::string& value_text, const std::function<std::string()>& code_of,
                    const std::vector<ojson>& route_names, std::optional<bool> is_error) {
  const Patterns& p = patterns();
  if (is_built(value_text)) return value_text.substr(built_mark().size());
  const std::string plain = without_marks(value_text);
  const std::string raw = text::contains(plain, "隐藏") ? p.hidden_value.remove_all(plain) : plain;
  if (has_any(raw, kDiagnosticMarkers)) return "";
  if (has_any(text::lower(raw), kSensitiveWords)) return with_code("", code_of());

  std::string work = text::replace_all(raw, "中转站", kService);
  if (has_any(work, kSettingSeparators)) work = p.provider_setting.remove_all(work);
  if (text::contains(work, "://")) work = p.address.remove_all(work);
  if (text::contains(work, ".")) {
    // A key goes whole before host names are looked for: one with a dot in
    // it would otherwise lose only its part that reads like a host.
    work = p.credential.remove_all(work);
    work = p.host.remove_all(work);
    work = p.ip.remove_all(work);
  }

  const std::vector<std::string> names = ordered_route_names(route_names);
  for (const auto& name : names) work = text::replace_all_icase(work, name, kImageService);
  work = p.provider_id.replace_all(work, kImageService);
  if (text::contains(work, "线路")) work = p.route_word.replace_all(work, kService);
  work = p.credential.remove_all(work);

  if (has_any(work, kResponseFieldMarkers)) return "";
  const std::string code = code_of();
  const bool error = is_error.has_value() ? *is_error : has_any(text::lower(plain), kErrorWords);
  if (has_any(work, kCheckReportMarkers)) return "";

  const std::string low = text::lower(work);
  std::string_view sentence;
  if (has_any(low, kTimeoutWords))
    sentence = "请求超时，请稍后重试。";
  else if (text::contains(work, "10054") || has_any(low, kResetWords))
    sentence = "网络连接中断，正在检查任务结果。";
  else if (text::contains(low, "no available channel"))
    sentence = "图片服务暂时不可用，请稍后重试。";
  else if (has_any(low, kConnectionFailureWords))
    sentence = "网络连接异常，请稍后重试。";
  else if (text::contains(low, "50") && p.gateway_status.search(low))
    sentence = "图片服务暂时不可用，请稍后重试。";
  if (!sentence.empty()) {
    auto anchor = p.reason_anchor.find(work);
    if (!anchor) anchor = p.failure_anchor.find(work);
    work = anchor ? work.substr(0, anchor->end) + std::string(sentence) : std::string(sentence);
  }

  if (text::contains(work, "提示")) {
    if (auto hint = p.hint_separator.find(work)) work.resize(hint->begin);
  }

  if (has_any(work, kInternalMarkers))
    return error ? "图片处理异常 [" + with_code("", code) + "]" : "任务处理中，请稍候。";

  if (error) {
    auto prefix = text::contains(raw, "张") ? p.image_prefix.find(raw) : std::nullopt;
    return with_code(prefix ? prefix->str(1) + "：" : std::string(), code);
  }

  if (text::contains(work, "://")) work = p.sweep_address.remove_all(work);
  if (text::contains(work, ".")) {
    work = p.sweep_host.remove_all(work);
    work = p.sweep_ip.remove_all(work);
  }
  work = p.credential.remove_all(work);
  for (const auto& name : names) work = text::replace_all(work, name, kImageService);
  work = p.sweep_provider.replace_all(work, kService);
  if (text::contains(work, "线路")) work = p.route_word.replace_all(work, kService);
  work = text::replace_all(work, "中转站", kService);
  if (has_any(work, kBlankPairs)) work = p.blank_run.replace_all(work, " ");
  return text::strip(work);
}

constexpr std::string_view kNameKeys[] = {"name",          "label",         "route_name",  "vendor",
                                         "provider_name", "platform_name", "display_name"};

bool is_name_key(const std::string& key) {
  return std::find(std::begin(kNameKeys), std::end(kNameKeys), key) != std::end(kNameKeys);
}

// Names under name keys anywhere in a route record. Nested one-letter values
// are passed over: they would hide single characters everywhere.
void collect_nested_names(const ojson& v, int depth, std::vector<ojson>& out) {
  // A record nested without end is given up on; the names gathered so far count.
  if (depth > 200) throw std::length_error("route record nested too deeply");
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const ojson& item = it.value();
      if (is_name_key(it.key()) && item.is_string() && text::length(item.get_ref<const std::string&>()) >= 2)
        out.push_back(item);
      else if (item.is_structured())
        collect_nested_names(item, depth + 1, out);
    }
  } else if (v.is_array()) {
    for (const auto& item : v)
      if (item.is_structured()) collect_nested_names(item, depth + 1, out);
  }
}

// The names of the active image route: its display name, the top-level name
// fields of its record, then the longer names found anywhere in the record.
std::vector<ojson> names_of(const ActiveRoute* route) {
  std::vector<ojson> names{ojson(route ? route->name : std::string())};
  if (!route) return names;
  const ojson& cfg = route->cfg;
  if (cfg.is_object()) {
    for (std::string_view key : kNameKeys) {
      auto it = cfg.find(std::string(key));
      names.push_back(it == cfg.end() ? ojson("") : *it);
    }
  }
  try {
    collect_nested_names(cfg, 0, names);
  } catch (...) {
  }
  return names;
}

// The names of the route in force, gathered once per thread for each route
// applied: every status line of every task is worded with them, and the
// record they come from changes only when a configuration is applied.
std::shared_ptr<const std::vector<ojson>> active_route_names() {
  struct Gathered {
    std::weak_ptr<const ActiveRoute> route;
    std::shared_ptr<const std::vector<ojson>> names;
  };
  thread_local Gathered gathered;
  const std::shared_ptr<const ActiveRoute> route = active_route();
  if (!gathered.names || gathered.route.lock() != route) {
    gathered.names = std::make_shared<const std::vector<ojson>>(names_of(route.get()));
    gathered.route = route;
  }
  return gathered.names;
}

}  // namespace

namespace {

// Codes whose failure comes from outside (the service, the network, the
// machine's files): their texts are no sentence of ours, so the line gives
// the code's explanation.
bool outside_code(std::string_view code) {
  static constexpr std::string_view kOutside[] = {"E-TLS", "E-DNS", "E-CONNECTION", "E-NO-CHANNEL",
                                                  "E-RESULT-NOT-IMAGE", "E-CONTENT", "E-SERVICE-QUOTA",
                                                  "E-FILE-PERMISSION", "E-FILE-MISSING", UNREADABLE_REPLY_CODE};
  return text::starts_with(code, "HTTP-") || text::starts_with(code, "NET-") || text::contains(code, "TIMEOUT") ||
         std::find(std::begin(kOutside), std::end(kOutside), code) != std::end(kOutside);
}

constexpr std::size_t kReasonMaxChars = 80;
constexpr std::size_t kProviderReasonMaxChars = 60;

std::string cut(std::string sentence, std::size_t max_chars) {
  if (text::length(sentence) > max_chars) sentence = text::prefix(sentence, max_chars - 1) + "…";
  return sentence;
}

// A sentence of the program bounded by its words only: the paths it names
// count for nothing and are never cut, so a deep folder keeps its whole path
// and the system's reason after it.
std::string cut_words(std::string_view sentence, std::size_t max_chars) {
  // A path begins at "/" or a drive letter that no word or number leads into,
  // and runs up to a blank or a sentence's comma, stop or quote; brackets and
  // colons stay in it, as folder names hold them.
  static const Regex& path = *new Regex(R"((?<![\p{L}\p{N}_.:/\\])(?:/|[A-Za-z]:[\\/])[^\s，；、。"“”]+)");
  std::string out;
  std::size_t words = 0;
  std::size_t at = 0;
  auto add_words = [&](std::string_view part) {
    const std::size_t n = text::length(part);
    if (words + n <= max_chars) {
      out += part;
      words += n;
      return true;
    }
    out += text::prefix(part, words + 1 < max_chars ? max_chars - 1 - words : 0) + "…";
    return false;
  };
  for (const RegexMatch& found : path.find_all(sentence)) {
    if (!add_words(sentence.substr(at, found.begin - at))) return out;
    out += sentence.substr(found.begin, found.end - found.begin);
    at = found.end;
  }
  add_words(sentence.substr(at));
  return out;
}

// `sentence` as a failure line's reason when the program wrote it and the
// wording would show it exactly; "" otherwise.
std::string own_sentence(std::string_view written) {
  const Patterns& p = patterns();
  const bool built = is_built(written);
  std::string sentence = text::strip(without_marks(line_text(written)));
  // A sentence that carries a summary of its cause keeps its words; the code
  // follows once, at the end of the line.
  if (text::contains(sentence, "错误代码")) sentence = text::strip(p.trailing_summary_code.remove_all(sentence));
  // A text already worded down to its code is no sentence.
  if (sentence.empty() || !p.han.search(sentence) || text::contains(sentence, kCodeLabel)) return "";
  if (!built && public_status_text(sentence) != sentence) return "";
  return cut_words(sentence, kReasonMaxChars);
}

// The message of a JSON error body: "error" as text, or the "message" of an
// "error" object, else a top-level "message", "msg" or "detail".
std::string body_message(const ojson& body) {
  auto text_at = [](const ojson& object, std::string_view key) -> std::string {
    if (!object.is_object()) return {};
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!body.is_object()) return body.is_string() ? body.get<std::string>() : std::string();
  if (auto it = body.find("error"); it != body.end()) {
    if (it->is_string()) return it->get<std::string>();
    for (std::string_view key : {"message", "msg"})
      if (std::string said = text_at(*it, key); !said.empty()) return said;
  }
  for (std::string_view key : {"message", "msg", "detail"})
    if (std::string said = text_at(body, key); !said.empty()) return said;
  return {};
}

// What the provider said when it refused a request ("… HTTP <status>: <body>"),
// worded like any text from outside; "" when it said nothing the wording
// would show.
std::string provider_said(std::string_view failure) {
  static const Regex& status = *new Regex(R"(HTTP[ -]?[45]\d\d\s*[:：]\s*)", Regex::icase);
  const auto found = status.find(failure);
  if (!found) return {};
  std::string said = text::strip(failure.substr(found->end));
  // A page of markup says nothing the seller could read.
  if (text::starts_with(said, "<")) return {};
  if (auto body = parse_json(said)) said = body_message(*body);
  said = text::strip(text::replace_all(text::replace_all(said, "\r", " "), "\n", " "));
  if (said.empty()) return {};
  std::string worded = public_status_text(said);
  if (worded.empty() || text::contains(worded, kCodeLabel)) return {};
  return cut(std::move(worded), kProviderReasonMaxChars);
}

std::string with_reason_code(std::string reason, std::string_view code) {
  return reason + "（" + std::string(kCodeLabel) + std::string(code) + "）";
}

}  // namespace

std::string failure_reason(std::string_view sentence, std::string_view code) {
  std::string reason = own_sentence(sentence);
  if (reason.empty()) reason = code_explanation(code);
  return with_reason_code(std::move(reason), code);
}

std::string outside_failure_reason(std::string_view masked_text, std::string_view code) {
  if (!outside_code(code)) return {};
  std::string reason = code_explanation(code);
  if (const std::string said = provider_said(masked_text); !said.empty()) reason += "；服务返回：" + said;
  return with_reason_code(std::move(reason), code);
}

std::string failure_reason(const std::exception_ptr& failure) {
  const std::string code = error_code(failure);
  if (!failure || !outside_code(code)) return failure_reason(failure ? failure_text(failure) : std::string(), code);
  return outside_failure_reason(failure_text(failure), code);
}

SellerLine failure_line(std::string_view subject, const std::exception_ptr& failure) {
  return std::move(SellerLine("失败：").own(subject).own(" · ").reason(failure));
}

SellerLine failure_line(std::string_view subject, std::string_view sentence, std::string_view code) {
  return std::move(SellerLine("失败：").own(subject).own(" · ").reason(sentence, code));
}

SellerLine& SellerLine::own(std::string_view text) {
  text_ += without_marks(line_text(text));
  return *this;
}

SellerLine& SellerLine::outside(std::string_view raw) {
  if (is_diagnostic(raw)) dropped_ = true;
  const std::string worded = public_display_text(raw);
  if (worded.empty()) return *this;
  // The blanks around the outside text belong to the line, not to the text.
  if (text::starts_with(raw, " ") && !text_.empty() && !text::ends_with(text_, " ")) text_ += ' ';
  text_ += worded;
  if (text::ends_with(raw, " ") && !text::ends_with(worded, " ")) text_ += ' ';
  return *this;
}

SellerLine& SellerLine::outside(const std::exception_ptr& failure) {
  if (failure && is_diagnostic(failure_text(failure))) dropped_ = true;
  text_ += public_display_text(failure);
  return *this;
}

SellerLine& SellerLine::reason(const std::exception_ptr& failure) {
  text_ += failure_reason(failure);
  return *this;
}

SellerLine& SellerLine::reason(std::string_view sentence, std::string_view code) {
  text_ += failure_reason(sentence, code);
  return *this;
}

std::string SellerLine::text() const { return dropped_ ? std::string() : text_; }

std::string SellerLine::str() const { return built_mark() + text(); }

std::string name_without_secrets(std::string_view name) {
  const Patterns& p = patterns();
  std::string out = line_text(name);
  if (text::contains(out, "://")) out = p.address.remove_all(out);
  out = p.credential.remove_all(out);
  if (has_any(out, kBlankPairs)) out = p.blank_run.replace_all(out, " ");
  return text::strip(out);
}

std::string own_line(std::string_view text) { return SellerLine(text).str(); }

std::string line_text(std::string_view line) {
  if (is_built(line)) return std::string(line.substr(built_mark().size()));
  return std::string(line);
}

std::string public_message(const std::exception_ptr& value, const std::vector<ojson>& route_names,
                           std::optional<bool> is_error) {
  const std::string text = failure_text(value);
  std::string worded = wording(text, [&] { return error_code(value); }, route_names, is_error);
  // A library's or provider's failure in another language (libvips, libcurl,
  // the JSON reader) is told in Chinese by its code.
  if (!is_built(text) && !worded.empty() && !patterns().han.search(worded) && patterns().latin_word.search(worded)) {
    std::string type;
    visit_failure(value, [&](const FailureView& v) { type = v.type_name; });
    // A reply that came but cannot be read is no failure of the connection.
    const bool unreadable_reply = type == "InvalidJsonReply" || type == "ContentTooLarge";
    const std::string code = error_code(value);
    return (unreadable_reply ? std::string(UNREADABLE_REPLY_TEXT) : code_explanation(code)) + "（" +
           std::string(kCodeLabel) + code + "）";
  }
  return worded;
}

std::string public_message(std::string_view value, const std::vector<ojson>& route_names,
                           std::optional<bool> is_error) {
  return wording(std::string(value), [&] { return error_code(value); }, route_names, is_error);
}

std::string public_display_text(const std::exception_ptr& value) {
  return public_message(value, *active_route_names(), std::nullopt);
}

std::string public_display_text(std::string_view value) {
  return public_message(value, *active_route_names(), std::nullopt);
}

std::string public_status_text(std::string_view own_line) {
  return public_message(own_line, *active_route_names(), false);
}

}  // namespace kestrune
