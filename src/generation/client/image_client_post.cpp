// The single-submission POST: the one way a generation request leaves the
// machine. A request that the provider may have received is never sent again
// by the client; what happened to it is written down (recovery checkpoints,
// submission state, task history, run log) before the caller sees the reply.
#include "generation/client/image_client_post.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/json_truth.h"
#include "core/local_iso_time.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "records/paid_requests.h"
#include "records/relay_task_id.h"
#include "records/task_history.h"

namespace kestrune {

namespace {

// Durations in the run log carry one decimal place, so 12.34 seconds reads "12.3".
std::string one_decimal(double seconds) { return fmt::format("{:.1f}", seconds); }

// A JSON text or integer as text; nullopt for anything else.
std::optional<std::string> id_text(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  // The JSON number 42 becomes "42", while 42.0 is a floating-point value to the parser and ends
  // in nullopt, as a boolean does.
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}

// Header names compare without regard to case, so a caller's own "connection" header keeps
// post_stable from adding a second one.
bool has_header(const net::Headers& headers, std::string_view name) {
  const std::string wanted = text::lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return text::lower(header.first) == wanted; });
}

// The header names of a reply, each once, in the order received.
std::string header_names(const net::ResponseHead& reply) {
  std::vector<std::string> names;
  for (const auto& [name, value] : reply.headers)
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return text::prefix(text::join(names, ","), 600);
}

// The body has to be an object: asking an array's iterator for its key throws. post_stable checks
// is_object() before it calls this.
std::string member_names(const ojson& body) {
  std::vector<std::string> names;
  for (auto it = body.begin(); it != body.end(); ++it) names.push_back(it.key());
  return text::prefix(text::join(names, ","), 400);
}

// The task id a reply names only in its headers.
std::string header_task_id(const net::ResponseHead& reply) {
  // "x-task-id" goes before "task-id"; a header that is present but empty is passed over.
  for (std::string_view name : {"x-task-id", "task-id"}) {
    if (auto value = reply.header(name); value && !value->empty()) return text::strip(*value);
  }
  return {};
}

}  // namespace

std::vector<std::string> candidate_ids(const ojson& value, std::string_view prefix, int depth) {
  std::vector<std::string> out;
  // The top level is depth 0, so objects down to depth 3 are read and a deeper one yields nothing.
  // A "data" that is an array yields nothing either.
  if (depth > 3 || !value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const bool id_key = key == "task_id" || key == "taskId" || key == "id" || key == "request_id";
    if (id_key) {
      if (auto text_value = id_text(it.value())) {
        out.push_back(fmt::format("{}{}={}", prefix, key, text::prefix(*text_value, 180)));
        continue;
      }
    }
    if (key == "data" || key == "result" || key == "task") {
      // The prefix grows with the path: {"data":{"id":7}} gives "data.id=7".
      for (std::string& entry : candidate_ids(it.value(), std::string(prefix) + key + ".", depth + 1))
        out.push_back(std::move(entry));
    }
  }
  return out;
}

// A synchronous reply passes through here twice: from the header hook without a body, then again
// once the body is read. The first pass keeps the tracking id even when the body never arrives.
void capture_response_metadata(MultiProviderImageClient& client, const net::ResponseHead& reply, const ojson* body) {
  ImageRequestContext& context = client.request_context();
  if (auto tracking = reply.header("x-aicost-task-id")) {
    // A blank header leaves the tracking id already in the context as it is.
    std::string id = text::strip(*tracking);
    if (!id.empty()) context.rozuza_task_id = std::move(id);
  }
  if (!body || !body->is_object()) return;
  // A top-level id that is there at all (even blank text or a fraction) hides
  // the nested one; only an empty one (null, false, 0, "", [] or {}) gives way.
  const ojson* found = nullptr;
  // With "mj":{"task_id":"m7"} beside it, an mj_task_id of 0 gives way and "m7" is stored. An
  // mj_task_id of 1.5 is chosen instead, fails id_text, and nothing is stored.
  if (auto it = body->find("mj_task_id"); it != body->end() && json_truthy(*it)) {
    found = &*it;
  } else if (auto mj = body->find("mj"); mj != body->end() && mj->is_object()) {
    if (auto nested = mj->find("task_id"); nested != mj->end()) found = &*nested;
  }
  if (!found) return;
  const std::optional<std::string> raw = id_text(*found);
  if (!raw) return;
  std::string id = text::strip(*raw);
  if (id.empty()) return;
  context.mj_task_id = id;
  context.task_id = id;
  task_history::update(task_history::current(), ojson{{"service_task_id", id}});
}

ProviderResponse MultiProviderImageClient::post_stable(net::Request request, std::vector<ResponseHook> hooks) {
  if (!has_header(request.headers, "Connection")) request.headers.emplace_back("Connection", "close");

  ImageRequestContext& context = request_context();
  // This comes before the wire count, the checkpoint and the history update, so a blocked second
  // attempt leaves the record of the first one untouched.
  if (context.submission_used()) {
    log_route("诊断：后续接口或格式尝试被一次提交规则阻止；未再次发送。");
    throw Error("本次生成已停止提交");
  }
  // Read before the "attempted" checkpoint; send_failed needs the state from before this attempt.
  const std::string previous = submission_state();
  // The request is moved into send below, but the later checkpoints still need its address.
  const std::string url = request.url;

  // Counted from before the first byte leaves until the reply is in the
  // journal: a process ending in between loses a result already paid for.
  paid_requests::OnWire on_wire;
  // The attempt is written down before begin_send and before the transport is called. If this
  // throws, the call ends with nothing sent.
  checkpoint_submission("attempted", url, ojson::object());
  context.begin_send();
  const ClientClock::time_point started = timing_.clock();
  log_route(fmt::format("诊断：正在发送生成请求；格式={}；超时=({}, {})秒。", request.form.empty() ? "JSON" : "文件上传",
                        request.timeout.connect, request.timeout.read));
  {
    std::string model = last_request_model();
    if (model.empty()) model = model_;
    task_history::update(task_history::current(), ojson{{"submission", "发送中、结果待确认"},
                                                        {"submitted_at", local_iso_now()},
                                                        {"model", model}});
  }

  std::vector<ClientClock::time_point> header_received;
  // The client's own hook goes first, so the arrival time is noted and a synchronous reply's ids
  // are checkpointed before a caller's hook runs, which might throw.
  hooks.insert(hooks.begin(), [&](const net::ResponseHead& reply) {
    // This stays empty when the transport never reports headers; the log of the body's receiving
    // time is then skipped.
    header_received.push_back(timing_.clock());
    if (context.mj_sync) {
      capture_response_metadata(*this, reply);
      checkpoint_submission("headers", url, ojson::object());
    }
    log_route(fmt::format("诊断：收到响应头；提交至响应头耗时 {}秒。",
                          one_decimal(seconds_between(started, header_received.back()))));
  });
  // The request's own callback is moved to the end of the list before on_headers is replaced
  // below; otherwise it would be lost.
  if (request.on_headers) hooks.push_back(std::move(request.on_headers));
  request.method = "POST";
  // Following a redirect would mean another request after the one submission. A 3xx therefore
  // comes back as an ordinary reply and is only logged.
  request.max_redirects = 0;
  // The limit is raised to the image size where it is lower; a larger one set by the caller stays.
  request.body_limit = std::max(request.body_limit, net::IMAGE_BODY_LIMIT);
  // The hooks are held by reference, which works because they are a parameter of this function and
  // outlive the send call.
  request.on_headers = [&hooks](const net::ResponseHead& reply) {
    for (const ResponseHook& hook : hooks)
      if (hook) hook(reply);
  };

  // Copied before the move, because masking the reply needs the headers that were sent.
  const net::Headers sent_headers = request.headers;
  ProviderResponse response;
  try {
    response.http = stable_session().send(std::move(request));
  } catch (...) {
    // The context gets both the exception and the earlier state to settle what this attempt counts
    // as; the exception then goes on to the caller unchanged.
    context.send_failed(std::current_exception(), previous);
    throw;
  }
  // Masking comes before the body is parsed, logged or checkpointed, so those steps work on the
  // masked reply.
  mask_reply_secrets(response.http, sent_headers);
  const net::Response& http = response.http;
  const ClientClock::time_point body_received = timing_.clock();
  if (!header_received.empty()) {
    log_route(fmt::format("诊断：响应内容接收完成；响应头后接收耗时 {}秒。",
                          one_decimal(seconds_between(header_received.back(), body_received))));
  }

  // A body that is not JSON leaves an empty object here and response.parsed unset, so the steps
  // below need no special case. Valid JSON may still be an array or a scalar, hence the later
  // is_object() checks.
  ojson body = ojson::object();
  if (std::optional<ojson> parsed = parse_json(http.body)) {
    body = std::move(*parsed);
    response.parsed = body;
  } else {
    log_route("诊断：接口返回非JSON内容：" + task_history::clean(text::prefix(http.body, 400)));
  }

  const int status = http.status;
  const std::optional<std::string> content_type = http.header("Content-Type");
  log_route(fmt::format("诊断：收到生成响应：HTTP-{}；耗时 {}秒；响应类型={}。", status,
                        one_decimal(seconds_between(started, timing_.clock())),
                        content_type ? *content_type : std::string("未知")));
  if (status >= 300 && status < 400) log_route("服务器返回地址跳转；当前规则未自动跟随。");
  if (status >= 400) {
    // call_openai_with_failover reads this code after a failure to choose which exception to
    // throw.
    context.diagnostic_error = error_code(dumps(body, compact_style()));
    log_route("接口错误详情：" + context.diagnostic_error);
  }

  log_route(body.is_object() ? "诊断：响应结构=" + member_names(body) : std::string("诊断：响应不是JSON对象"));
  log_route("诊断：响应字段路径=" + relay_task_id::response_shape(body));
  log_route("诊断：响应头字段名=" + header_names(http));
  const std::vector<std::string> candidates = candidate_ids(body);
  log_route(candidates.empty() ? std::string("响应中未发现编号字段；将按原有逻辑解析图片结果。")
                               : "响应编号字段（仅诊断）：" + text::join(candidates, "；"));

  // A synchronous reply skips the task id search and the refusal check, so even a 4xx status is
  // returned to the caller. The ids are captured before the checkpoint is written.
  if (context.mj_sync) {
    capture_response_metadata(*this, http, &body);
    context.record_reply(ReplyOutcome::synchronous);
    checkpoint_submission("response", url, body);
    return response;
  }

  // The reply is checkpointed as received before the search for an id, then once more if a header
  // supplies one.
  checkpoint_submission("response", url, body);
  std::string task_id = relay_task_id::task_id(body);
  if (task_id.empty()) {
    task_id = header_task_id(http);
    if (!task_id.empty() && body.is_object()) {
      // Putting the header's id into the body lets the checkpoint and response.parsed carry it
      // like any other. A non-JSON reply with "x-task-id: t5" ends up with the parsed body
      // {"task_id":"t5"}.
      body["task_id"] = task_id;
      checkpoint_submission("response", url, body);
      response.parsed = body;
    }
  }
  // Called only after the reply's checkpoints, in keeping with the rule at on_wire's declaration.
  on_wire.answered();

  const ReplyOutcome outcome = classify_reply(status, body, task_id, false);
  if (outcome == ReplyOutcome::task_created) {
    task_history::update(task_history::current(), ojson{{"service_task_id", task_id},
                                                        {"submission", "已取得任务ID"},
                                                        {"generation", "生成中"}});
    log_route("服务任务ID：" + task_id);
  }
  // The outcome is recorded before the throw below, so the context knows of a final refusal even
  // though no reply is returned.
  context.record_reply(outcome, task_id);
  if (outcome == ReplyOutcome::final_refusal) throw Error(final_refusal_message(status));

  // A success without an id is no failure: the branch only logs, and the caller reads the pictures
  // from this same response.
  if (task_id.empty() && status < 300) {
    log_route("诊断：本次响应未提供可识别的服务任务ID（不以请求追踪ID代替）。");
    if (body.is_object()) {
      auto data = body.find("data");
      if (data != body.end() && json_truthy(*data)) log_route("诊断：接口直接返回结果；继续读取原响应，不再次提交。");
    }
  }
  return response;
}

}  // namespace kestrune
