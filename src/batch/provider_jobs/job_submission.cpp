#include "batch/provider_jobs/job_submission.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "batch/provider_jobs/job_http.h"
#include "batch/provider_jobs/job_lookup.h"
#include "core/error.h"
#include "core/local_time.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "generation/formats/image_client_endpoints.h"
#include "net/errors.h"
#include "net/session.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"

namespace kestrune::batch {

namespace {

constexpr std::string_view REMEMBER_HINT =
    "现在软件不会退出；过一会儿直接点击右下角“查询结果”即可，不需要手动找 job.json。";

// Endings that are no failed submission. Each is told in a line of its own,
// with the failure's text on the next: the log turns a line that carries a
// failure into its error code alone, which would hide what the user must know.
struct NotAFailure : std::exception {
  NotAFailure(std::string head, std::string detail) : head(std::move(head)), detail(std::move(detail)) {}
  const char* what() const noexcept override { return detail.c_str(); }
  std::string head;
  std::string detail;
};
// A creating POST that failed once it may have reached the provider: the
// batch may exist and be billed.
struct UnconfirmedCreation : NotAFailure {
  using NotAFailure::NotAFailure;
};
// The provider accepted the batch and its job file stands; only the settings
// could not be saved.
struct SettingsNotSaved : NotAFailure {
  using NotAFailure::NotAFailure;
};

// What one submission shares between its steps: the host, the keys that no
// logged text may show, the job's files.
class Submission {
 public:
  Submission(const ojson& settings, JobHost& host) : host_(host) {
    std::vector<std::string> held;
    if (settings.is_object() && settings.contains("api_key") && settings["api_key"].is_string())
      held.push_back(settings["api_key"].get<std::string>());
    keys_ = secret_keys(held);
  }

  void log(std::string_view line) { host_.log(mask_keys(line, keys_)); }
  // A line of the submission's own: its names and the provider's ids of the
  // job shown as written, keys and addresses in an id excepted.
  void say(std::string_view own_text) { log(own_line(own_text)); }
  void say_id(std::string_view lead, std::string_view id) { say(std::string(lead) + name_without_secrets(id)); }
  JobHost& host() { return host_; }

  // The submission record, written before the creating POST.
  void write_record(const JobFiles& files, BatchProvider provider, std::string_view model,
                    const std::optional<std::string>& input_file_id, std::chrono::system_clock::time_point when) {
    ojson record = ojson::object();
    record["display_name"] = files.display_name;
    record["provider"] = std::string(provider_label(provider));
    record["model"] = std::string(model);
    record["input_file_id"] = input_file_id ? ojson(*input_file_id) : ojson(nullptr);
    record["time"] = format_local_time(when, "%Y-%m-%d %H:%M:%S");
    write_job_json(files.submitting, record);
  }

  // Sends the creating POST. A failure that proves nothing left takes the
  // record back; any other keeps it and becomes UnconfirmedCreation.
  net::Response create(const net::Session& session, net::Request request, const JobFiles& files) {
    try {
      return session.send(std::move(request));
    } catch (const std::exception& e) {
      if (submission_not_sent(std::current_exception())) {
        drop_record(files);
        throw;
      }
      // The job's own name, as the files in its folder carry it.
      throw UnconfirmedCreation(own_line("半价任务提交结果未确认：" + files.display_name), e.what());
    }
  }

  static void drop_record(const JobFiles& files) {
    std::error_code ec;
    fs::remove(files.submitting, ec);
  }

  // Records the accepted job in the window; a failing save is told apart from
  // a failed submission.
  void remember(const JobFiles& files, const fs::path& output_dir) {
    try {
      host_.remember_job(files.job, files.manifest, output_dir);
    } catch (const std::exception& e) {
      throw SettingsNotSaved(own_line("半价任务已提交，但未能保存设置：" + path_text(files.job)), e.what());
    }
  }

  // The outer catch of a worker: one line. Called while `e` is handled.
  void report(const std::exception& e) {
    if (const auto* told = dynamic_cast<const NotAFailure*>(&e)) {
      log(told->head);
      log(told->detail);
    } else {
      // The reason in words before the code: the log would turn the
      // failure's own text into its code alone.
      log(own_line("半价任务提交失败：" + failure_reason(std::current_exception())));
    }
  }

 private:
  JobHost& host_;
  std::vector<std::string> keys_;
};

// Runs `body`, reports what it throws, then the final block.
template <typename Body>
void run_worker(const ojson& settings, JobHost& host, Body&& body) {
  Submission submission(settings, host);
  try {
    body(submission);
  } catch (const std::exception& e) {
    submission.report(e);
  } catch (...) {
    submission.say("半价任务提交失败：未知错误");
  }
  try {
    host.final_buttons();
  } catch (...) {
    // The window is going; nothing is left to reset.
  }
}

// Removes what a Gemini attempt wrote once the provider surely holds no batch.
void drop_gemini_attempt(const JobFiles& files) {
  std::error_code ec;
  fs::remove(files.manifest, ec);
  Submission::drop_record(files);
  fs::remove(files.folder, ec);  // only when nothing else is in it
}

void submit_gemini(const ojson& settings, Submission& sub, const BatchClock& clock) {
  JobHost& host = sub.host();
  std::optional<PreparedBatch> batch =
      prepare_batch_jobs(settings, BatchProvider::gemini, host, host.stop_flag(), clock);
  if (!batch) return;
  const auto when = clock();
  const fs::path output_dir = batch->output_dir;
  const JobFiles files = choose_job_files(output_dir, BatchProvider::gemini, when);

  std::string base = required_text_setting(settings, "base_url");
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string model = text::replace_all(required_text_setting(settings, "model"), "models/", "");
  const std::string api_key = required_text_setting(settings, "api_key");
  const double timeout = timeout_setting(settings);

  net::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/models/{}:batchGenerateContent", base, model);
  // The key travels in a header, never in the address, where proxies and
  // logs would keep it.
  request.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", api_key}};
  request.file_body =
      net::FileBody{gemini_batch_body_head(files.display_name), batch->requests->path(),
                    std::string(GEMINI_BATCH_BODY_TAIL)};
  request.timeout = net::Timeouts{timeout, timeout};
  const net::Session session(net::origins_of({request.url}));

  // The manifest and the record stand before the POST, so an answer lost on
  // the way still leaves the batch findable.
  write_job_json(files.manifest, batch->manifest);
  sub.write_record(files, BatchProvider::gemini, model, std::nullopt, when);
  sub.say("正在提交 Gemini 半价省钱任务。提交后不会马上返回图片。");
  net::Response reply;
  try {
    reply = sub.create(session, std::move(request), files);
  } catch (const UnconfirmedCreation&) {
    throw;
  } catch (...) {
    drop_gemini_attempt(files);
    throw;
  }
  if (!reply.ok()) {
    drop_gemini_attempt(files);
    throw Error(fmt::format("Gemini 半价任务提交失败 HTTP {}: {}", reply.status, reply_detail(reply)));
  }
  // From here the provider may hold the batch: the record stays until the
  // job file replaces it.
  const ojson job = reply.json();
  write_job_json(files.job, job);
  Submission::drop_record(files);
  sub.remember(files, output_dir);
  if (!job.is_object()) throw Error(fmt::format("Gemini 返回的任务不是对象：{}", json_text(job)));
  const std::string name =
      job.contains("name") && !job["name"].is_null() ? json_text(job["name"]) : std::string("未知任务名");
  sub.say_id("Gemini 半价任务已提交：", name);
  sub.say("任务文件已自动记录：" + path_text(files.job));
  sub.say(REMEMBER_HINT);
}

bool empty_id(const ojson& id) {
  return id.is_null() || (id.is_boolean() && !id.get<bool>()) || (id.is_number() && id.get<double>() == 0) ||
         (id.is_string() && id.get_ref<const std::string&>().empty());
}

void submit_openai(const ojson& settings, Submission& sub, const BatchClock& clock) {
  JobHost& host = sub.host();
  std::optional<PreparedBatch> batch =
      prepare_batch_jobs(settings, BatchProvider::openai, host, host.stop_flag(), clock);
  if (!batch) return;
  const auto when = clock();
  const fs::path output_dir = batch->output_dir;
  const JobFiles files = choose_job_files(output_dir, BatchProvider::openai, when);

  // The input file and the manifest stand before any request and stay.
  batch->requests->publish(files.input);
  write_job_json(files.manifest, batch->manifest);

  std::optional<std::string> base_url;
  if (settings.contains("base_url") && settings["base_url"].is_string())
    base_url = settings["base_url"].get<std::string>();
  const std::string root = openai_batch_root(base_url);
  const std::string model = required_text_setting(settings, "model");
  const std::string authorization = "Bearer " + required_text_setting(settings, "api_key");
  const double timeout = timeout_setting(settings);
  // The key goes to the API root's own origin only.
  const net::Session session(net::origins_of({root}));

  sub.say("正在上传 OpenAI 半价任务文件...");
  net::Request upload;
  upload.method = "POST";
  upload.url = root + "/files";
  upload.headers = {{"Authorization", authorization}};
  upload.form = {net::FormPart{.name = "purpose", .data = "batch"},
                 net::FormPart{.name = "file",
                               .file = files.input,
                               .filename = files.input.filename().string(),
                               .content_type = "application/jsonl"}};
  upload.timeout = net::Timeouts{timeout, timeout};
  const net::Response uploaded = session.send(std::move(upload));
  if (!uploaded.ok())
    throw Error(fmt::format("OpenAI 上传半价任务文件失败 HTTP {}: {}", uploaded.status, reply_detail(uploaded)));
  const ojson file_reply = uploaded.json();
  if (!file_reply.is_object()) throw Error(fmt::format("OpenAI 上传回复不是对象：{}", json_text(file_reply)));
  const ojson file_id = file_reply.contains("id") ? file_reply["id"] : ojson(nullptr);
  if (empty_id(file_id))
    throw Error(fmt::format("OpenAI 上传半价任务文件成功，但没有返回 file id: {}", json_text(file_reply)));
  const std::string file_id_text = json_text(file_id);

  ojson payload = ojson::object();
  payload["input_file_id"] = file_id;
  payload["endpoint"] =
      std::string(batch->first_url == EDITS_ENDPOINT ? EDITS_ENDPOINT : GENERATIONS_ENDPOINT);
  payload["completion_window"] = "24h";
  payload["metadata"] = ojson{{"app", "Pelorin"}, {"display_name", files.display_name}, {"model", model}};

  net::Request create;
  create.method = "POST";
  create.url = root + "/batches";
  create.headers = {{"Authorization", authorization}};
  create.json(payload);
  create.timeout = net::Timeouts{timeout, timeout};

  sub.write_record(files, BatchProvider::openai, model, file_id_text, when);
  sub.say("正在提交 OpenAI 半价省钱任务。提交后不会马上返回图片。");
  const net::Response reply = sub.create(session, std::move(create), files);
  if (!reply.ok()) {
    Submission::drop_record(files);
    throw Error(fmt::format("OpenAI 半价任务提交失败 HTTP {}: {}", reply.status, reply_detail(reply)));
  }
  const ojson created = reply.json();
  if (!created.is_object()) throw Error(fmt::format("OpenAI 返回的任务不是对象：{}", json_text(created)));
  write_job_json(files.job, openai_job_record(created, file_id_text, files.manifest, files.input));
  Submission::drop_record(files);
  sub.remember(files, output_dir);
  const std::string batch_id =
      created.contains("id") && !created["id"].is_null() ? json_text(created["id"]) : std::string("未知任务ID");
  sub.say_id("OpenAI 半价任务已提交：", batch_id);
  sub.say_id("输入文件ID：", file_id_text);
  sub.say("任务文件已自动记录：" + path_text(files.job));
  sub.say(REMEMBER_HINT);
}

// Whether this start may send a new batch, once every creation of the
// folder that was never confirmed has been looked up.
bool clear_to_submit(const ojson& settings, Submission& sub) {
  const fs::path output_dir = fs::u8path(required_text_setting(settings, "output_dir"));
  if (unconfirmed_submissions(output_dir).empty()) return true;
  JobHost& host = sub.host();
  const std::vector<SettledSubmission> settled = settle_unconfirmed_submissions(settings, host);
  auto any = [&](Settlement outcome) {
    return std::any_of(settled.begin(), settled.end(), [&](const auto& s) { return s.outcome == outcome; });
  };
  if (any(Settlement::found)) {
    host.status("本次没有提交新任务，以免重复计费。");
    host.status(REMEMBER_HINT);
    return false;
  }
  if (any(Settlement::unknown)) {
    if (!host.ask_default_no(UNCONFIRMED_TITLE, UNCONFIRMED_QUESTION)) {
      host.status("本次没有提交新任务。上次的提交记录仍然保留，下次开始时会再向服务商查询。");
      return false;
    }
    host.status("已选择仍要提交新任务。");
    return true;
  }
  host.status("上次未确认的半价任务都没有被服务商接受，现在提交新任务。");
  return true;
}

}  // namespace

void run_half_price_start(const ojson& settings, JobHost& host, const BatchClock& clock) {
  run_worker(settings, host, [&](Submission& sub) {
    if (!clear_to_submit(settings, sub)) return;
    if (batch_provider_of(required_text_setting(settings, "provider")) == BatchProvider::gemini)
      submit_gemini(settings, sub, clock);
    else
      submit_openai(settings, sub, clock);
  });
}

void run_gemini_batch_submit(const ojson& settings, JobHost& host, const BatchClock& clock) {
  run_worker(settings, host, [&](Submission& sub) { submit_gemini(settings, sub, clock); });
}

void run_openai_batch_submit(const ojson& settings, JobHost& host, const BatchClock& clock) {
  run_worker(settings, host, [&](Submission& sub) { submit_openai(settings, sub, clock); });
}

std::vector<fs::path> unconfirmed_submissions(const fs::path& output_dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(job_folder_of(output_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (text::ends_with(name, SUBMITTING_SUFFIX) && it->is_regular_file(ec)) found.push_back(it->path());
  }
  return found;
}

}  // namespace kestrune::batch
