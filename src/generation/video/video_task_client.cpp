#include "generation/video/video_task_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/failure_is.h"
#include "core/file_names.h"
#include "core/json_truth.h"
#include "core/local_iso_time.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "core/video_models.h"
#include "generation/client/image_client.h"
#include "generation/client/provider_errors.h"
#include "generation/video/video_failures.h"
#include "net/session.h"
#include "net/url.h"
#include "records/client_messages.h"
#include "records/paid_requests.h"
#include "records/generation_outcome.h"
#include "records/result_recovery.h"
#include "records/task_history.h"
#include "records/task_tracking.h"
#include "platform/platform_error.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kVideoExtension = ".mp4";
constexpr const char* kRetryNotice = "视频已完成，后台持续尝试下载原结果，不重新生成。";

std::mutex& video_timing_mutex() {
  static std::mutex m;
  return m;
}

VideoClientTiming& video_timing_slot() {
  static VideoClientTiming timing;
  return timing;
}

void history(const ojson& fields) { task_history::update(task_history::current(), fields); }

std::chrono::seconds seconds(long long n) { return std::chrono::seconds(n); }

// The task id as one path segment: every byte outside the unreserved set is
// escaped, so "/", "?" and "#" cannot move the keyed request elsewhere. "." and
// ".." would still climb the path however they are written, so such an id
// cannot be polled at all; the task was accepted, so that is final.
std::string task_segment(const std::string& task_id) {
  if (task_id == "." || task_id == "..") {
    throw SubmittedTaskError("视频任务ID无法用作查询地址，任务已提交，不会重新提交：" + task_id, {}, task_id);
  }
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, task_id.data(), static_cast<int>(task_id.size())), &curl_free);
  if (!escaped) throw Error("任务ID编码失败：" + task_id);
  return escaped.get();
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The task id of a creation reply: "id", else "task_id" (each only when set),
// trimmed; a number as its decimal text.
std::string created_task_id(const ojson& created) {
  if (!created.is_object()) return {};
  for (const char* key : {"id", "task_id"}) {
    const ojson* value = settings_value(created, key);
    if (value && json_truthy(*value)) return text::strip(json_text_form(*value));
  }
  return {};
}

std::vector<std::string> relay_hosts(const BuiltinServiceValues& service) {
  std::vector<std::string> hosts;
  for (const std::string* url : {&service.video_url, &service.keik_video_url, &service.yman_video_url}) {
    if (auto origin = net::url_origin(*url)) hosts.push_back(origin->host);
  }
  return hosts;
}

// The default relay's key: its own when set, else the image route's key, but
// only when the relay lives on one of that route's origins; the route's key
// was given for the route's hosts and goes nowhere else.
std::optional<std::string> default_relay_key(const BuiltinServiceValues& service) {
  if (!service.video_api_key.empty()) return service.video_api_key;
  const auto relay = net::url_origin(service.video_url);
  const std::vector<net::UrlOrigin> route = net::origins_of(active_route_addresses(service));
  if (relay && std::find(route.begin(), route.end(), *relay) != route.end()) return service.api_key;
  return std::nullopt;
}

std::string default_relay_refusal(std::string_view model) {
  return fmt::format(
      "视频模型 {} 所用的视频线路没有可用的密钥：当前图片线路不在这条视频线路上，它的密钥不会发往别的地址。"
      "请设置 {} 后重新启动软件。本次没有发送任何请求。",
      text::strip(model).empty() ? std::string("（默认）") : text::strip(model), VIDEO_API_KEY_VAR);
}

VideoEndpoint endpoint_in(const BuiltinServiceValues& service, std::string_view model) {
  if (is_keik_video_model(model)) return {service.keik_video_url, service.keik_video_api_key};
  if (is_yman_video_model(model)) return {service.yman_video_url, service.yman_video_api_key};
  if (auto key = default_relay_key(service)) return {service.video_url, std::move(*key)};
  throw Error(default_relay_refusal(model), {.code = std::string(VIDEO_KEY_REFUSED_CODE)});
}

std::string bearer(const std::string& key) { return "Bearer " + key; }

// One task of a relay, from the moment its id is known.
struct RelayTask {
  std::string model;
  std::string task_id;
  std::string poll_url;
  std::string api_key;
  net::Session session;  // the key goes to the relay's origin only
  std::optional<PendingVideo> record;
  VideoClientTiming timing;
  const VideoEmit* emit = nullptr;
  std::shared_ptr<platform::StopEvent> stop;

  void say(const std::string& line) const {
    if (*emit) (*emit)(mask_keys(line, secret_keys({api_key})));
  }
  // A line of the task's own: its task id and the paths it writes shown as
  // written.
  void say_own(const SellerLine& line) const { say(line.str()); }
  void say_own(std::string_view own_text) const { say(own_line(own_text)); }
  std::string shown_id() const { return name_without_secrets(task_id); }
  std::string content_url() const { return poll_url + "/content"; }
  void forget_record() {
    if (record) remove_pending_video(*record);
    record.reset();
  }
};

// ---- Streaming download ---------------------------------------------------


std::string read_small_file(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) throw Error("无法读取下载结果：" + platform::os_error_text(ec));
  if (size > net::JSON_BODY_LIMIT) throw Error("视频下载接口返回的JSON过大。");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path stream_video(const std::string& url, const fs::path& output_path, const net::Headers& headers,
                      const net::Session& session, int depth) {
  const auto origin = net::url_origin(url);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https")) {
    throw Error("视频结果地址无效（只接受http或https地址）：" + mask_url_secrets(url));
  }
  const fs::path folder = output_path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error(fmt::format("无法创建视频文件夹：{}（{}）", folder.string(), platform::os_error_text(ec)));
  }
  const fs::path part = video_part_path(output_path);

  net::Request request;
  request.url = url;
  request.headers = headers;
  request.timeout = {20, 180};
  request.body_limit = VIDEO_BODY_LIMIT;
  const net::Response response = session.download_to_file(request, part);
  net::raise_for_status(response);

  const std::string content_type = text::lower(response.header("Content-Type").value_or(""));
  if (content_type.find("application/json") != std::string::npos) {
    // Not the video but a pointer to it.
    std::string body = read_small_file(part);
    mask_keys_in_place(body, secret_keys());
    std::error_code ignored;
    fs::remove(part, ignored);
    const std::optional<ojson> pointer = parse_json(body);
    if (!pointer) throw Error("视频下载接口返回的内容不是有效JSON：" + short_api_error(body));
    const std::string nested = video_result_url(*pointer);
    if (nested.empty() || nested == url) throw Error("视频下载接口未返回视频内容：" + short_api_error(*pointer));
    if (depth >= VIDEO_POINTER_DEPTH) {
      throw Error(fmt::format("视频下载地址连续跳转超过{}次，已停止跟随：{}", VIDEO_POINTER_DEPTH,
                              mask_url_secrets(nested)));
    }
    return stream_video(nested, output_path, {}, net::Session(), depth + 1);
  }

  std::error_code ec;
  if (fs::file_size(part, ec) == 0 && !ec) throw Error("视频下载结果为空。");
  OutputReservations::Lease reservations;
  return publish_no_replace(part, output_path, &reservations);
}

// ---- Polling and download of one task -------------------------------------

// The poll reply's member as text; "" when absent or null.
std::string reply_text(const ojson& reply, const char* key) {
  const ojson* value = settings_value(reply, key);
  return value && !value->is_null() ? json_text_form(*value) : std::string();
}

// Polls until the task succeeds; returns the last reply. Failures pass on
// as they are; the caller turns them into SubmittedTaskError.
ojson poll_until_done(RelayTask& task) {
  const auto started = task.timing.clock();
  std::optional<std::pair<std::string, std::string>> last_marker;
  const std::function<bool()> never;  // the task is paid: Stop does not cut polling
  for (;;) {
    if (task.timing.clock() - started > task.timing.poll_limit) {
      // Named for what it is: without the code the summary would call it a
      // failed picture.
      throw Error("视频任务轮询超过60分钟：" + task.task_id, {.code = "E-POLL-TIMEOUT"});
    }
    net::Request request;
    request.url = task.poll_url;
    request.headers = {{"Authorization", bearer(task.api_key)}, {"Accept", "application/json"}};
    request.timeout = {20, 90};
    net::Response response;
    try {
      response = task.session.send(request);
    } catch (const net::CredentialRefused&) {
      throw;  // refused the same way on every later poll
    } catch (...) {
      task.say_own(SellerLine("轮询网络波动，保留 task_id 继续查询：" + task.shown_id() + "，")
                       .outside(short_api_error(std::current_exception())));
      task.timing.wait(seconds(6), never);
      continue;
    }
    mask_keys_in_place(response.body, secret_keys({task.api_key}));
    const int status = response.status;
    if (status == 429 || status >= 500) {
      task.say_own(fmt::format("轮询暂时不可用 HTTP {}，保留 task_id：{}", status, task.shown_id()));
      task.timing.wait(seconds(8), never);
      continue;
    }
    if (status >= 400) {
      throw Error(fmt::format("视频任务轮询失败 HTTP {}: {}", status, short_api_error(response.body)));
    }
    const ojson reply = parse_response_json(response, "视频任务轮询");
    if (!reply.is_object()) throw Error("视频任务轮询返回格式不正确：" + short_api_error(reply));

    const std::string state = text::lower(text::strip(reply_text(reply, "status")));
    const std::string progress = reply_text(reply, "progress");
    const std::pair<std::string, std::string> marker{state, progress};
    if (marker != last_marker) {
      std::string shown = progress;
      if (!shown.empty() && !shown.ends_with("%")) shown += "%";
      task.say_own(SellerLine("任务状态：" + task.shown_id() + " \u00B7 ")
                       .outside(state.empty() ? "unknown" : state)
                       .own(" \u00B7 ")
                       .outside(shown.empty() ? "-" : shown));
      last_marker = marker;
    }
    if (state == "completed" || state == "succeeded" || state == "success") return reply;
    if (state == "failed" || state == "error" || state == "cancelled" || state == "canceled" || state == "rejected") {
      // The relay ended the task for good: nothing is left to fetch.
      task.forget_record();
      throw Error("视频任务处理失败：" + task.task_id + "，" + short_api_error(reply));
    }
    task.timing.wait(seconds(6), never);
  }
}

[[noreturn]] void give_up_download(const RelayTask& task, bool stopped, const std::exception_ptr& last) {
  ErrorOptions options;
  options.code = "E-DOWNLOAD";
  options.cause = last;
  throw SubmittedTaskError(
      std::string(stopped ? "视频已生成，下载已停止" : "视频已生成，但30分钟内未能下载") + "；已保留任务记录，稍后继续获取，不会重新生成：task_id=" +
          task.task_id,
      std::move(options), task.task_id);
}

fs::path download_finished(RelayTask& task, const ojson& last_reply, const fs::path& output_path) {
  const auto started = task.timing.clock();
  const std::function<bool()> stopped = [stop = task.stop] { return stop && stop->is_set(); };
  long long failures = 0;
  for (;;) {
    try {
      std::string source = task.content_url();
      net::Headers headers{{"Authorization", bearer(task.api_key)}};
      if (!is_yman_video_model(task.model)) {
        if (std::string found = video_result_url(last_reply); !found.empty()) {
          source = std::move(found);
          headers.clear();
        }
      }
      const net::Session& session = headers.empty() ? net::Session() : task.session;
      return stream_video(source, output_path, headers, session, 0);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      ++failures;
      if (failures == 1 || failures % 10 == 0) task.say(kRetryNotice);
      if (stopped()) give_up_download(task, true, failure);
      const auto left = task.timing.download_deadline - (task.timing.clock() - started);
      if (left <= ClientClock::duration::zero()) give_up_download(task, false, failure);
      // The last wait ends at the deadline, where one more attempt is made.
      const ClientClock::duration pause = seconds(std::min<long long>(60, 3LL << std::min<long long>(failures, 5)));
      if (task.timing.wait(std::min(pause, left), stopped)) give_up_download(task, true, failure);
    }
  }
}

// Everything after the task id is known: polling, the download, the record.
fs::path follow_task(RelayTask& task, const fs::path& output_path, const VideoSaved& on_saved) {
  try {
    const ojson done = poll_until_done(task);
    const fs::path written = download_finished(task, done, output_path);
    if (on_saved) {
      try {
        on_saved(written);
      } catch (...) {
        task.say("诊断：已保存视频的记录写入失败：" + short_api_error(std::current_exception()));
      }
    }
    task.forget_record();
    if (written != output_path) task.say_own("视频文件名已被占用，已另存为：" + written.string());
    return written;
  } catch (const SubmittedTaskError&) {
    throw;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    ErrorOptions options;
    options.cause = failure;
    throw SubmittedTaskError(error_summary(failure), std::move(options), task.task_id);
  }
}

// The sent record of a request for `task_key`, written before it leaves;
// earlier sent records of the key go once it is written, since the caller
// chose to create the task again. Nothing is sent when it cannot be written.
std::optional<PendingVideo> put_on_record(const std::string& model, const fs::path& output_path,
                                          const std::string& task_key) {
  if (task_key.empty()) return std::nullopt;
  const std::vector<PendingVideo> earlier = find_sent_videos(task_key);
  std::optional<PendingVideo> sent;
  try {
    sent = write_sent_video(model, output_path.string(), task_key);
  } catch (...) {
    throw Error("视频任务的发送记录无法写入，本次没有发送任何请求：" + short_api_error(std::current_exception()),
                {.cause = std::current_exception()});
  }
  for (const PendingVideo& record : earlier) remove_pending_video(record);
  return sent;
}

// A reply that made no task: a 4xx status (429 too) whose body names none.
bool plain_refusal(const net::Response& response) {
  if (response.status < 400 || response.status >= 500) return false;
  const std::optional<ojson> body = parse_json(response.body);
  return !body || created_task_id(*body).empty();
}

fs::path submit_and_follow(ojson payload, const fs::path& output_path, const VideoEmit& emit,
                           const std::shared_ptr<platform::StopEvent>& stop, const std::string& task_key,
                           const VideoSaved& on_saved) {
  if (stop && stop->is_set()) throw Error("任务已停止，未提交。");
  const ojson* model_value = settings_value(payload, "model");
  const std::string model = model_value && json_truthy(*model_value) ? text::strip(json_text_form(*model_value)) : "";
  const VideoEndpoint endpoint = video_endpoint_for(model);

  history(ojson{{"submission", "发送中、结果待确认"}, {"submitted_at", local_iso_now()}});
  net::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.json(payload);
  // A body with inline reference images runs to tens of MB: neither its
  // record nor its text is kept while the task is polled for an hour.
  payload = ojson();
  request.headers.emplace_back("Authorization", bearer(endpoint.api_key));
  request.headers.emplace_back("Accept", "application/json");
  request.timeout = {20, 180};
  const net::Session session(net::origins_of({endpoint.url}));
  // On record before it leaves: a process that ends before the reply knows
  // nothing else of a task the relay may have made and charged.
  std::optional<PendingVideo> sent = put_on_record(model, output_path, task_key);
  // Paid once sent; lost with the process until the task's record is written.
  paid_requests::OnWire on_wire;
  net::Response response;
  try {
    response = session.send(request);
  } catch (...) {
    if (sent && submission_not_sent(std::current_exception())) remove_pending_video(*sent);
    throw;
  }
  request.body.reset();
  history(ojson{{"submission", "已收到响应"}});
  // A relay may echo the key; no failure text built from the reply may show it.
  mask_keys_in_place(response.body, secret_keys({endpoint.api_key}));

  const int status = response.status;
  if (sent && plain_refusal(response)) remove_pending_video(*sent);
  if (status >= 300 && status < 500 && status != 429) {
    throw SubmittedTaskError(fmt::format("视频任务提交失败 HTTP-{}", status));
  }
  if (status >= 400) {
    throw Error(fmt::format("视频任务提交失败 HTTP {}: {}", status, short_api_error(response.body)));
  }
  const ojson created = parse_response_json(response, "视频任务提交");
  const std::string task_id = created_task_id(created);
  if (task_id.empty()) throw Error("视频任务提交成功但没有 task_id：" + short_api_error(created));

  const VideoEmit quiet = [](const std::string&) {};
  RelayTask task{model,   task_id, {},      endpoint.api_key, session, std::nullopt, video_client_timing(),
                 emit ? &emit : &quiet, stop};
  task.say_own("任务已创建：" + task.shown_id() + "，开始异步轮询。");
  history(ojson{{"service_task_id", task_id}, {"submission", "已取得任务ID"}, {"generation", "生成中"}});
  task.poll_url = without_trailing_slashes(endpoint.url) + "/" + task_segment(task_id);
  try {
    if (sent) {
      record_video_task(*sent, task_id, task.poll_url);
      task.record = std::move(sent);
    } else {
      task.record = write_pending_video(task_id, model, task.poll_url, output_path.string(), task_key);
    }
    on_wire.answered();
  } catch (...) {
    // The task is paid and goes on; only a crash before it ends could lose it.
    task.say("诊断：待下载视频记录写入失败，任务继续：" + short_api_error(std::current_exception()));
  }
  return follow_task(task, output_path, on_saved);
}

}  // namespace

bool VideoClientTiming::wait(ClientClock::duration length, const std::function<bool()>& stopped) const {
  return pause ? pause(length, stopped) : interruptible_pause(length, stopped);
}

VideoClientTiming video_client_timing() {
  std::lock_guard<std::mutex> lock(video_timing_mutex());
  return video_timing_slot();
}

void set_video_client_timing(VideoClientTiming timing) {
  std::lock_guard<std::mutex> lock(video_timing_mutex());
  video_timing_slot() = std::move(timing);
}

VideoEndpoint video_endpoint_for(std::string_view model) { return endpoint_in(*builtin_service(), model); }

std::optional<std::string> video_key_refusal(std::string_view model) {
  const auto service = builtin_service();
  if (is_keik_video_model(model) || is_yman_video_model(model) || default_relay_key(*service)) return std::nullopt;
  return default_relay_refusal(model);
}

fs::path create_poll_download_video(ojson payload, const fs::path& output_path, const VideoEmit& emit,
                                    const std::shared_ptr<platform::StopEvent>& stop_event,
                                    const std::string& task_key, const VideoSaved& on_saved) {
  // The history reads the model and the resolution alone; the whole body
  // would be a second copy of every inline image.
  ojson subject = ojson::object();
  for (const char* key : {"model", "resolution"})
    if (const ojson* value = settings_value(payload, key)) subject[key] = *value;
  return tracked_operation("视频生成", operation_subject(ojson(), subject, {}, output_path), [&] {
    return submit_and_follow(std::move(payload), output_path, emit, stop_event, task_key, on_saved);
  });
}

fs::path resume_pending_video(const PendingVideo& record, const fs::path& output_path, const VideoEmit& emit,
                              const std::shared_ptr<platform::StopEvent>& stop_event, const VideoSaved& on_saved) {
  const auto service = builtin_service();
  if (!journal_address_allowed(record.poll_url, relay_hosts(*service))) {
    throw SubmittedTaskError("待下载视频的查询地址不属于当前视频线路，已拒绝，不会重新生成：task_id=" + record.task_id +
                                 "，地址=" + mask_url_secrets(record.poll_url),
                             {}, record.task_id);
  }
  if (!is_keik_video_model(record.model) && !is_yman_video_model(record.model) && !default_relay_key(*service)) {
    throw SubmittedTaskError(default_relay_refusal(record.model), {.code = std::string(VIDEO_KEY_REFUSED_CODE)},
                             record.task_id);
  }
  const VideoEndpoint endpoint = endpoint_in(*service, record.model);
  const VideoEmit quiet = [](const std::string&) {};
  RelayTask task{record.model,
                 record.task_id,
                 record.poll_url,
                 endpoint.api_key,
                 net::Session(net::origins_of({endpoint.url})),
                 record,
                 video_client_timing(),
                 emit ? &emit : &quiet,
                 stop_event};
  task.say_own("继续获取已提交的视频任务：" + task.shown_id() + "，不重新提交。");
  return follow_task(task, output_path, on_saved);
}

fs::path video_part_path(const fs::path& output_path) {
  return output_path.parent_path() / (output_path.filename().string() + std::string(kPartSuffix));
}

bool video_part_name(std::string_view file_name) {
  if (!text::ends_with(file_name, kPartSuffix)) return false;
  file_name.remove_suffix(kPartSuffix.size());
  return file_name.size() > kVideoExtension.size() &&
         text::lower(file_name.substr(file_name.size() - kVideoExtension.size())) == kVideoExtension;
}

fs::path download_video_stream(const std::string& url, const fs::path& output_path, const net::Headers& headers) {
  return stream_video(url, output_path, headers, net::Session(net::origins_of({url})), 0);
}

}  // namespace kestrune
