// Result download: once a provider has made the image and answered with its
// address, the bytes are fetched until they arrive. The task is generated
// already, so nothing here ever causes a new submission: a download that
// cannot finish (the run stops, or the deadline passes) leaves the task as a
// pending result with its task id and address, for the recovery to fetch.
//
// All downloads of the process share the result download slots, so however
// many workers and clients run, no more than RESULT_DOWNLOAD_SLOT_COUNT result
// transfers are open at once. A slot is held for one attempt only, never
// during the pause between attempts.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/module_records.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "imaging/result_verify.h"
#include "net/url.h"
#include "records/task_history.h"

namespace kestrune {

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kAccept = "image/avif,image/webp,image/apng,image/*,*/*;q=0.8";
// Midjourney's image CDN wants to see its own site as the referring page.
constexpr std::string_view kMidjourneyCdnHost = "cdn.midjourney.com";
constexpr std::string_view kMidjourneyHome = "https://www.midjourney.com/";
constexpr net::Timeouts kDownloadTimeouts{20, 120};

constexpr std::string_view kStoppedText = "结果下载已暂停，保留原任务";
constexpr std::string_view kDeadlineText = "结果下载在限定时间内未完成，保留原任务稍后获取，不重新生成";

// The route's key goes with a download only to the route's own origin (scheme,
// host and port), over https or to exact loopback, and only where the client's
// session would send it.
bool authorization_allowed(const std::string& url, const std::string& route_base_url,
                           const std::vector<net::UrlOrigin>& owners) {
  const auto target = net::url_origin(url);
  const auto route = net::url_origin(text::strip(route_base_url));
  if (!target || !route || *target != *route) return false;
  return net::credential_destination_allowed(url, owners);
}

// The body length a reply announces; 0 when it names none or no number.
std::size_t announced_length(const net::ResponseHead& head) {
  const std::optional<std::string> value = head.header("Content-Length");
  const auto length = value ? text::parse_int(*value) : std::nullopt;
  return length && *length > 0 ? static_cast<std::size_t>(*length) : 0;
}

}  // namespace

std::string MultiProviderImageClient::download_result_image(const std::string& url, const std::string& route_base_url,
                                                            const std::string& request_api_key) {
  net::Headers headers = {{"User-Agent", std::string(kUserAgent)},
                          {"Accept", std::string(kAccept)},
                          {"Connection", "close"},
                          {"Accept-Encoding", "identity"}};
  if (authorization_allowed(url, route_base_url, credential_origins_))
    headers.emplace_back("Authorization", "Bearer " + request_api_key);
  if (const auto origin = net::url_origin(url); origin && origin->host == kMidjourneyCdnHost)
    headers.emplace_back("Referer", std::string(kMidjourneyHome));

  ImageRequestContext& context = request_context();
  if (auto done = context.downloaded_results.find(url); done != context.downloaded_results.end()) return done->second;

  context.diagnostic_stage = "下载图片";
  // The download relies on the task's id: its journal is on the disk first.
  settle_journal(context);
  task_history::update(task_history::current(), ojson{{"generation", "已生成"}, {"download", "下载中"}});

  const std::function<bool()>& stop = download_stop();
  auto stopped = [&stop] { return stop && stop(); };
  auto pending = [&](std::string_view detail) {
    return CompletedResultPending(context.task_id, std::string(detail), url);
  };

  long long failures = 0;
  const ClientClock::time_point wait_start = timing_.clock();
  const ClientClock::time_point deadline = wait_start + timing_.download_deadline;
  bool first_slot = true;
  log_route("已取得结果链接，等待下载通道。");

  BoundedSlots& slots = result_download_slots();
  for (;;) {
    if (stopped()) throw pending(kStoppedText);
    if (timing_.clock() >= deadline) throw pending(kDeadlineText);
    if (!slots.try_acquire_for(timing_.slot_wait)) continue;
    SlotLease slot(slots);
    try {
      const ClientClock::time_point attempt_start = timing_.clock();
      if (first_slot) {
        log_route(fmt::format("诊断：下载通道等待 {:.1f}秒，开始获取图片。", seconds_between(wait_start, attempt_start)));
        first_slot = false;
      }
      net::Request request;
      request.url = url;
      request.headers = headers;
      request.timeout = kDownloadTimeouts;
      // Alternate between the environment's proxy and a direct connection,
      // beginning with the proxy.
      request.trust_env = failures % 2 == 0;
      request.fresh_connection = true;
      request.forbid_reuse = true;
      request.body_limit = net::IMAGE_BODY_LIMIT;
      net::check_credential_destination(request, credential_origins_);

      std::string bytes;
      bool error_status = false;
      request.on_headers = [&](const net::ResponseHead& head) {
        error_status = head.status >= 400;
        // One allocation of the announced size instead of a doubling chain of
        // copies; never more than the body may grow to.
        if (!error_status) bytes.reserve(std::min(announced_length(head), request.body_limit));
      };
      request.on_body = [&](std::string_view chunk) {
        if (stopped()) throw Error(std::string(kStoppedText));
        if (timing_.clock() - attempt_start > timing_.attempt_limit) {
          throw Error("本轮结果下载超过120秒，稍后继续获取原结果", {.kinds = kinds_of(Kind::timeout)});
        }
        if (!error_status) bytes.append(chunk);
      };
      const net::Response reply = net::send(request);
      net::raise_for_status(reply);
      if (bytes.empty()) throw Error("下载结果为空");
      verify_result_image_bytes(bytes);

      log_route(fmt::format("诊断：图片下载完成；本轮耗时 {:.1f}秒；大小 {:.2f}MB。",
                            seconds_between(attempt_start, timing_.clock()),
                            static_cast<double>(bytes.size()) / 1048576.0));
      // The cache keeps the bytes for a second request of the same address
      // within this submission; the caller gets its own copy.
      return context.downloaded_results.emplace(url, std::move(bytes)).first->second;
    } catch (...) {
      slot.reset();
      const std::exception_ptr failure = std::current_exception();
      const std::string code = error_code(failure);
      if (code == "HTTP-400" || code == "HTTP-401") throw;
      ++failures;
      if (failures == 1 || failures % 10 == 0) {
        log_route(fmt::format("结果下载未完成，第 {} 次获取；错误代码：{}。保留原结果继续下载，不重新生成。", failures,
                              code));
      }
    }
    const ClientClock::duration pause =
        failures <= 1 ? ClientClock::duration::zero() : std::chrono::seconds(std::min<long long>(5, failures));
    if (timing_.wait(pause, stopped)) throw pending(kStoppedText);
  }
}

}  // namespace kestrune
