// Following an asynchronous image task to its image. A relay or ROZuza route
// answers a submission with a task; from then on the task is only ever read:
// GET queries under a fixed address until it reports success (the image is
// fetched), failure, or the service refuses the query. The creation request is
// never sent again.
//
// Waiting has limits the run controls: the retrieval stop (else the run's
// stop) is looked at before every query and during every pause, and a task
// that has not finished within the poll deadline is left as a pending result.
// Either way the task keeps its id and is fetched later by result recovery,
// never submitted again.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "core/failure_is.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "generation/formats/image_client_endpoints.h"
#include "generation/formats/openai_call.h"
#include "generation/formats/reply_nesting.h"
#include "generation/formats/route_protocols.h"
#include "net/session.h"
#include "records/generation_outcome.h"
#include "records/relay_task_id.h"
#include "records/task_history.h"

namespace kestrune {

namespace {

using std::chrono::seconds;

constexpr seconds kRunningPause{3};
constexpr seconds kTroublePause{5};
constexpr long long kDownloadLogEvery = 30;  // seconds between logged fetch failures

// Failures that no later query can mend. A query the session refused to send
// (its key may not go to that address) would be refused the same way until
// the deadline, so it ends the poll at once instead of being waited out.
bool ends_the_call(const std::exception_ptr& failure) {
  const std::string code = error_code(failure);
  return code == "HTTP-400" || code == "HTTP-401" || failure_is<net::CredentialRefused>(failure);
}

// The task id as one path segment. An id that would climb out of the query
// root or name another address under it is refused: the task was accepted, so
// the failure is final and the request is not sent again.
std::string task_path_segment(std::string_view context, const std::string& task_id) {
  if (task_id.find('/') != std::string::npos || task_id.find("..") != std::string::npos || task_id == ".") {
    throw SubmittedTaskError(
        std::string(context) +
            "异步任务ID会改变查询地址的路径（如含有“/”或“..”），无法查询结果；任务已提交，不会重新提交：task_id=" +
            task_id,
        {}, task_id);
  }
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, task_id.data(), static_cast<int>(task_id.size())), &curl_free);
  if (!escaped) throw Error("任务ID编码失败：task_id=" + task_id);
  return escaped.get();
}

// A member of a status reply as text: unset values are empty.
std::string member_text(const ojson& reply, std::string_view key) {
  if (!reply.is_object()) return {};
  auto it = reply.find(key);
  return it == reply.end() ? std::string() : text::strip(json_text_or_empty(*it));
}

bool is_success(std::string_view status) {
  return status == "completed" || status == "succeeded" || status == "success";
}

bool is_failure(std::string_view status) {
  return status == "failed" || status == "error" || status == "cancelled" || status == "canceled" ||
         status == "rejected" || status == "content_filter";
}

class TaskPoll {
 public:
  TaskPoll(OpenAiCall& call, std::string_view context, const net::Headers& headers)
      : call_(call), client_(call.client), context_(context), headers_(headers) {}

  std::string run(const ojson& created_payload, const std::string& create_url, std::string poll_root);

 private:
  std::string query_cycles();
  // Pauses `length`; a stop during the pause ends the poll with `stop_text`.
  void pause(seconds length, const std::string& stop_text);
  [[noreturn]] void stop_pending(const std::string& text);
  std::string stopped_text() const { return context_ + "异步轮询已由用户停止，task_id=" + task_id_; }
  void note_fetch_failure(const std::exception_ptr& failure);
  // The image of a finished task's reply, or "" when it names none.
  std::string finished_image(const ojson& parsed);

  OpenAiCall& call_;
  MultiProviderImageClient& client_;
  std::string context_;
  const net::Headers& headers_;
  std::function<bool()> stop_;
  std::string task_id_;
  std::string poll_url_;
  std::string result_address_;
  ClientClock::time_point started_{};
  std::optional<std::pair<std::string, std::string>> last_progress_;
  long long download_failures_ = 0;
  std::optional<ClientClock::time_point> last_download_log_;
};

std::string TaskPoll::run(const ojson& created_payload, const std::string& create_url, std::string poll_root) {
  const std::string query_root = task_query_root(route_protocol_or_fallback(call_.request_protocol),
                                                 client_.model_family(), create_url, std::move(poll_root));
  client_.checkpoint_submission("result", query_root, created_payload);

  std::exception_ptr failure;
  try {
    std::optional<std::string> image = extract_any_image(call_, created_payload);
    if (image && !image->empty()) return std::move(*image);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (failure_is<CompletedResultPending>(failure) || ends_the_call(failure)) std::rethrow_exception(failure);
    // Treated as a reply without an image: the task is followed instead.
    client_.log_route(context_ + "结果图下载网络波动，将保留原任务继续获取：" + short_api_error(failure));
  }

  task_id_ = relay_task_id::task_id(created_payload);
  if (task_id_.empty())
    throw Error(context_ + "异步提交成功，但返回中没有任务 ID：" + short_api_error(created_payload));
  client_.checkpoint_submission("result", query_root, created_payload);
  client_.request_context().task_id = task_id_;
  task_history::update(task_history::current(),
                       ojson{{"service_task_id", task_id_}, {"submission", "已取得任务ID"}, {"generation", "生成中"}});

  poll_url_ = without_trailing_slashes(query_root) + "/" + task_path_segment(context_, task_id_);
  client_.log_route(context_ == "原任务恢复" ? "正在查询原任务结果。" : "任务已接收，正在等待结果。");
  stop_ = client_.download_stop();
  started_ = client_.timing().clock();
  return query_cycles();
}

void TaskPoll::stop_pending(const std::string& text) { throw CompletedResultPending(task_id_, text, result_address_); }

void TaskPoll::pause(seconds length, const std::string& stop_text) {
  const std::function<bool()>& stop = stop_;
  if (client_.timing().wait(length, [&stop] { return stop && stop(); })) stop_pending(stop_text);
}

void TaskPoll::note_fetch_failure(const std::exception_ptr& failure) {
  ++download_failures_;
  const ClientClock::time_point now = client_.timing().clock();
  if (download_failures_ == 1 || !last_download_log_ || now - *last_download_log_ >= seconds(kDownloadLogEvery)) {
    client_.log_route("结果下载中断，保留原任务继续取图。错误代码：" + error_code(failure));
    last_download_log_ = now;
  }
  const long long retry_delay = std::min<long long>(30, 5LL << std::min<long long>(download_failures_ - 1, 3));
  pause(seconds(retry_delay), "结果下载已由用户停止");
}

std::string TaskPoll::finished_image(const ojson& parsed) {
  const std::string address = extract_result_url(parsed);
  if (!address.empty()) result_address_ = address;
  std::optional<std::string> image = extract_any_image(call_, parsed);
  if (image && !image->empty()) return std::move(*image);
  // A task that names its image only as a result address ("result_url",
  // "result_urls", ...): the address is the image, so it is fetched.
  if (!address.empty()) return client_.download_result_image(address, call_.route_base_url, call_.request_api_key);
  return {};
}

std::string TaskPoll::query_cycles() {
  const long long timeout = std::min<long long>(60, std::max<long long>(10, client_.timeout()));
  const ClientClock::time_point deadline = started_ + client_.timing().poll_deadline;
  for (;;) {
    if (stop_ && stop_()) stop_pending(stopped_text());
    if (client_.timing().clock() >= deadline) {
      stop_pending(context_ +
                   "异步任务在限定时间内未完成，任务已保留，稍后继续获取结果，不重新提交：task_id=" + task_id_);
    }

    // Failures are looked at outside their handlers, so that a pending
    // result raised by a later pause is not chained to them.
    net::Response reply;
    std::exception_ptr failure;
    try {
      net::Request request;
      request.url = poll_url_;
      request.headers = headers_;
      request.timeout = net::Timeouts{static_cast<double>(timeout), static_cast<double>(timeout)};
      reply = client_.get_stable(std::move(request));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (ends_the_call(failure)) std::rethrow_exception(failure);
      client_.log_route(context_ + "异步轮询网络波动，保留原 task_id 继续查询：task_id=" + task_id_ +
                        "，原因=" + short_api_error(failure));
      pause(kTroublePause, stopped_text());
      continue;
    }

    if (reply.status == 429 || reply.status >= 500) {
      client_.log_route(fmt::format("{}异步轮询暂时不可用 HTTP {}，保留原 task_id 继续查询：task_id={}", context_,
                                    reply.status, task_id_));
      pause(kTroublePause, stopped_text());
      continue;
    }
    if (reply.status >= 400) {
      throw Error(fmt::format("{}异步轮询失败 HTTP {}，task_id={}: {}", context_, reply.status, task_id_,
                              short_api_error(reply.body)));
    }

    std::optional<ojson> parsed_reply;
    try {
      parsed_reply = parse_response_json(reply, context_ + "异步轮询");
    } catch (...) {
      parsed_reply.reset();
    }
    if (!parsed_reply) {
      client_.log_route("任务查询返回暂不可读，保留原任务继续查询。");
      pause(kTroublePause, stopped_text());
      continue;
    }
    const ojson& parsed = *parsed_reply;

    const std::string status = text::lower(member_text(parsed, "status"));
    const std::string progress = member_text(parsed, "progress");
    ImageRequestContext& request = client_.request_context();
    if (request.history_status != status) {
      request.history_status = status;
      task_history::update(task_history::current(), ojson{{"generation", status.empty() ? "等待结果" : status}});
    }
    if (last_progress_ != std::pair(status, progress)) {
      client_.log_route(context_ + "异步任务状态：task_id=" + task_id_ + "，status=" +
                        (status.empty() ? "unknown" : status) + "，progress=" + (progress.empty() ? "-" : progress));
      last_progress_ = std::pair(status, progress);
    }

    if (is_success(status)) {
      std::string image;
      try {
        image = finished_image(parsed);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (failure_is<CompletedResultPending>(failure) || failure_is<ReplyNestingTooDeep>(failure) || ends_the_call(failure)) {
          std::rethrow_exception(failure);
        }
        note_fetch_failure(failure);
        continue;
      }
      if (image.empty()) {
        throw Error(context_ + "异步任务已完成但没有 PNG URL，task_id=" + task_id_ + ": " + short_api_error(parsed));
      }
      client_.log_route(fmt::format("诊断：原任务查询及取图完成；取得任务ID后耗时 {:.1f}秒。",
                                    seconds_between(started_, client_.timing().clock())));
      return image;
    }
    if (is_failure(status)) {
      throw Error(context_ + "异步任务失败，task_id=" + task_id_ + ": " + short_api_error(parsed));
    }
    pause(kRunningPause, stopped_text());
  }
}

}  // namespace

std::string poll_async_task(OpenAiCall& call, const ojson& created_payload, const std::string& create_url,
                            std::string_view context, const net::Headers& headers, std::string poll_root) {
  return TaskPoll(call, context, headers).run(created_payload, create_url, std::move(poll_root));
}

}  // namespace kestrune
