// An OpenAI-style batch's result: the batch's state, then its result file,
// one line per task, with the image inline or at an address.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "batch/provider_jobs/job_files.h"
#include "batch/provider_jobs/job_http.h"
#include "batch/provider_jobs/job_retrieval_internal.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "generation/formats/image_client_endpoints.h"
#include "net/session.h"
#include "net/url.h"

namespace kestrune::batch {

namespace {

// The image an entry names by address, fetched without any key.
std::string fetch_result_image(const std::string& url, const net::Timeouts& timeouts) {
  // The address comes from the provider's result line, so it is checked before any request goes
  // out. The address is masked in the message because it may carry secrets in its query.
  if (!net::is_secure_or_loopback_url(url))
    throw ItemFault("图片地址不可用（只接受 https 或本机地址）：" + mask_url_secrets(url));
  net::Request request;
  request.url = url;
  request.timeout = timeouts;
  request.body_limit = net::IMAGE_BODY_LIMIT;
  // The check above sees only the address written in the line; a redirect could lead on to another
  // one, so its target has to pass the same test.
  request.on_redirect = [](const std::string&, const std::string& to) {
    if (!net::is_secure_or_loopback_url(to)) throw Error("图片地址重定向到不可用的地址。");
  };
  net::Response reply;
  try {
    reply = net::Session().send(std::move(request));
  } catch (const std::exception& e) {
    // read_result_lines catches only ItemFault, so a failed transfer is turned into one here: it
    // costs this item and the next line is still read.
    throw ItemFault(fmt::format("图片下载失败：{}", e.what()));
  }
  if (reply.status >= 400 && reply.status <= 599) throw ItemFault(fmt::format("图片下载失败 HTTP {}", reply.status));
  // A member is not moved implicitly on return; the explicit move avoids copying a whole image.
  return std::move(reply.body);
}

// The whole-number value of a status code, as int() reads it.
long long status_value(const ojson& code) {
  if (code.is_boolean()) return code.get<bool>() ? 1 : 0;
  if (code.is_number_integer()) return code.get<long long>();
  // The fraction is dropped: 400.9 counts as 400.
  if (code.is_number_float()) return static_cast<long long>(code.get<double>());
  if (code.is_string()) {
    // Surrounding blanks are allowed, so " 429 " gives 429. Text that is no whole number falls
    // through to the throw below, as an array or object does.
    if (const auto parsed = text::parse_int(text::strip(code.get_ref<const std::string&>()))) return *parsed;
  }
  throw ItemFault("结果格式无效：status_code 不是整数。");
}

// The tally of one query, passed by reference through every line. save_or_count reaches saved,
// unsaved and reporter by these names, so they can't be renamed here alone. query and reporter are
// references and must outlive the run.
struct OpenAIResults {
  const OpenAIQuery& query;
  const Reporter& reporter;
  net::Timeouts timeouts;
  fs::path output_folder;
  // Manifest entries by the text of their custom_id, which is how a result line finds its output
  // path.
  std::unordered_map<std::string, ojson> manifest;
  long long saved = 0;
  long long errors = 0;
  long long unsaved = 0;  // images that came but could not be written
};

// One result line; the label of its messages is set as soon as it is known.
void openai_line(OpenAIResults& run, const ojson& line, std::size_t number, std::string& label) {
  if (!line.is_object()) throw ItemFault("结果格式无效：不是 JSON 对象。");
  const ojson* id_value = set_member(line, "custom_id");
  // Both this id and the manifest's keys go through json_text, so they are compared as text.
  const std::string custom_id = id_value ? json_text(*id_value) : std::string();
  label = "子任务 " + (custom_id.empty() ? std::to_string(number) : custom_id) + " ";
  const auto entry = run.manifest.find(custom_id);
  const ojson* record = entry == run.manifest.end() ? nullptr : &entry->second;
  const OutputPath output =
      checked_output_path(record ? set_member(*record, "output_path") : nullptr, run.output_folder);

  // This branch and the status branch below count the error themselves and return. Faults thrown
  // as ItemFault are counted by read_result_lines instead; doing both would count one line twice.
  if (const ojson* error = set_member(line, "error")) {
    ++run.errors;
    log_provider_failure(run.reporter, label, text::prefix(one_line(*error), 1000));
    return;
  }
  const ojson& response = object_member(line, "response");
  const ojson& body = object_member(response, "body");
  // A status_code of "404" becomes 404 and ends the line here, before the body is searched for an
  // image. An unset code is not treated as a failure.
  if (const ojson* code = set_member(response, "status_code"); code && status_value(*code) >= 400) {
    ++run.errors;
    log_provider_failure(run.reporter, label,
                         fmt::format("HTTP {}: {}", json_text(*code), text::prefix(one_line(body), 1000)));
    return;
  }
  std::string image;
  if (const ojson* data = set_member(body, "data")) {
    if (!data->is_array()) throw ItemFault("结果格式无效：data 不是数组。");
    const ojson& first = json_truthy((*data)[0]) ? (*data)[0] : empty_object();
    if (!first.is_object()) throw ItemFault("结果格式无效：图片项不是对象。");
    // Inline data wins over an address, so nothing is fetched when both are present.
    if (const ojson* b64 = set_member(first, "b64_json")) {
      image = decode_item_base64(*b64);
    } else if (const ojson* url = set_member(first, "url"); url && output.path) {
      // Fetched only when there is a name to save it under.
      if (!url->is_string()) throw ItemFault("结果格式无效：url 不是文本。");
      image = fetch_result_image(url->get<std::string>(), run.timeouts);
    }
  }
  if (!image.empty() && output.path) {
    verify_item_image(image);
    // Dereferencing record relies on checked_output_path giving no path for a null value. A failed
    // write is counted in unsaved, not in errors.
    save_or_count(run, image, *output.path, *record, run.query.settings, label);
    return;
  }
  // Reached when no image was found, or when one came but there is no path to save it under.
  ++run.errors;
  if (!output.refused.empty()) {
    log_without_path(run.reporter, label, output);
  } else {
    log_item_failure(run.reporter, label, "没有解析到图片。");
  }
}

void read_result_lines(OpenAIResults& run, const fs::path& result_file) {
  // The limit allows for base64, which turns 3 bytes into 4 characters, plus 1 MiB for the JSON
  // around it: an image limit of 3 MiB would allow lines of 5 MiB.
  LineReader reader(result_file, RESULT_LINE_LIMIT);
  std::string raw;
  bool cut = false;
  std::size_t number = 0;
  while (reader.next(raw, cut)) {
    // Counted before blank lines are skipped, so the number in a message is the line's real
    // position in the file.
    ++number;
    // The reader has already passed over the rest of a cut line, so the next call starts on a
    // fresh one. The part kept is incomplete and is not parsed.
    if (cut) {
      ++run.errors;
      log_item_failure(run.reporter, fmt::format("第 {} 行", number),
                       std::string_view(fmt::format("结果解析失败：这一行超过 {} 字节。", RESULT_LINE_LIMIT)));
      continue;
    }
    const std::string line = text::strip(raw);
    if (line.empty()) continue;
    std::string description;
    std::optional<ojson> parsed = parse_line(line, description);
    if (!parsed) {
      ++run.errors;
      log_item_failure(run.reporter, fmt::format("第 {} 行", number), std::string_view("结果解析失败：" + description));
      continue;
    }
    // Starts as the line number because openai_line can throw before it has read an id; once it
    // has one, it replaces the label through the reference.
    std::string label = fmt::format("第 {} 行", number);
    try {
      openai_line(run, *parsed, number, label);
    } catch (const ItemFault& fault) {
      ++run.errors;
      log_item_failure(run.reporter, label, fault.what());
    }
  }
}
}  // namespace

// An id as one path segment; "." and ".." would climb the path however they
// are written.
std::string id_segment(const std::string& id, std::string_view what) {
  // With "..", the path "/batches/.." would resolve to the API root instead of a batch.
  if (id == "." || id == "..") throw Error(fmt::format("{}无法用作查询地址：{}", what, id));
  return net::percent_encode(id);
}

// Asks once and does not wait: an unfinished batch is reported and the user queries again later.
// Faults of the batch as a whole throw Error and end the query, while faults of single result
// lines are only counted.
void query_openai(const fs::path& job_file, const ojson& settings, const Reporter& reporter) {
  const ojson job = read_job_record(job_file);
  if (!job.is_object()) throw Error(fmt::format("任务文件不是对象：{}", one_line(job)));
  const ojson* id_value = set_member(job, "id");
  if (!id_value) throw Error("job.json 里没有找到 OpenAI 任务 id。");
  const std::string batch_id = json_text(*id_value);

  std::optional<std::string> base_url;
  // contains must come before the lookup: operator[] on a const JSON object is undefined for a
  // missing key.
  if (settings.is_object() && settings.contains("base_url") && settings["base_url"].is_string())
    base_url = settings["base_url"].get<std::string>();
  const OpenAIQuery query{job_file,
                          openai_batch_root(base_url),
                          {{"Authorization", "Bearer " + required_text_setting(settings, "api_key")}},
                          settings,
                          reporter.keys(),
                          reporter.sink()};
  const net::Timeouts timeouts = batch_timeouts(settings);
  const std::string batch_path = "/batches/" + id_segment(batch_id, "OpenAI 任务 id ");
  // The key goes to the API root's own origin only.
  const net::Session session(net::origins_of({query.root}));

  reporter.say_id("查询OpenAI任务：", batch_id);
  net::Request status;
  status.url = query.root + batch_path;
  status.headers = query.headers;
  status.timeout = timeouts;
  net::Response reply = session.send(std::move(status));
  if (!reply.ok()) throw Error(fmt::format("查询失败 HTTP {}: {}", reply.status, reply_detail(reply)));
  // Masked before parsing, so the snapshot and the messages built from the batch hold none of
  // these keys.
  mask_keys_in_place(reply.body, reporter.keys());
  const ojson batch = reply.json();
  // Written before the shape check, so an unexpected reply is still kept for inspection.
  write_job_json(snapshot_file_of(job_file), batch);
  if (!batch.is_object()) throw Error(fmt::format("查询回复不是对象：{}", text::prefix(one_line(batch), 200)));

  // This local hides the function status_value for the rest of the method.
  const ojson* status_value = set_member(batch, "status");
  const std::string state = status_value ? json_text(*status_value) : std::string("unknown");
  const ojson* counts = set_member(batch, "request_counts");
  reporter.log(SellerLine("OpenAI 任务状态：")
                   .outside(state)
                   .own("  统计：")
                   .outside(one_line(counts ? *counts : empty_object()))
                   .str());
  // Read before the state is examined because the failure branch, the branch without an output
  // file and the closing hint all use it.
  const ojson* error_file = set_member(batch, "error_file_id");
  const std::string error_file_id = error_file ? json_text(*error_file) : std::string();

  if (state == "validating" || state == "in_progress" || state == "finalizing" || state == "cancelling") {
    reporter.log(NOT_FINISHED);
    return;
  }
  if (state == "failed" || state == "expired" || state == "cancelled") {
    reporter.log("任务没有成功，请查看 latest.json 里的 errors / error_file_id。");
    if (const ojson* errors = set_member(batch, "errors"))
      reporter.log("错误详情：" + text::prefix(one_line(*errors), 1200));
    download_openai_error_file(query, error_file_id);
    return;
  }
  // Any state not named above arrives here, "unknown" included; from here on the output file id
  // decides, not the state.
  const ojson* output_file = set_member(batch, "output_file_id");
  if (!output_file) {
    reporter.log("任务已完成，但没有 output_file_id，说明所有子任务都失败了。正在下载 error_file_id 查看真实原因。");
    download_openai_error_file(query, error_file_id);
    return;
  }
  const std::string output_file_id = json_text(*output_file);
  reporter.say_id("准备下载OpenAI结果文件：", output_file_id);
  net::Request download;
  download.url = query.root + "/files/" + id_segment(output_file_id, "OpenAI 结果文件 id ") + "/content";
  download.headers = query.headers;
  download.timeout = timeouts;
  download.body_limit = BATCH_DOWNLOAD_LIMIT;
  const fs::path result_file = output_file_of(job_file);
  const net::Response downloaded = session.download_to_file(std::move(download), result_file);
  if (!downloaded.ok())
    throw Error(fmt::format("下载结果文件失败 HTTP {}: {}", downloaded.status, reply_detail(downloaded)));
  // Must come before read_result_lines, which expects UTF-8 and quotes the provider's text in its
  // messages.
  settle_download(result_file, declared_charset(downloaded), reporter.keys());

  OpenAIResults run{query, reporter, timeouts, job_output_folder(job_file), {}};
  for (ojson& entry : read_manifest(job_file))
    if (entry.is_object()) {
      // entry is not const, so operator[] would insert a null member for a missing key; contains
      // prevents that.
      const ojson* id = entry.contains("custom_id") ? &entry["custom_id"] : nullptr;
      std::string key = id && json_truthy(*id) ? json_text(*id) : std::string();
      // The key is built first because id points into entry, which is moved away here. When two
      // entries share an id, the later one wins.
      run.manifest.insert_or_assign(std::move(key), std::move(entry));
    }
  read_result_lines(run, result_file);
  if (!error_file_id.empty()) reporter.say_id("如有失败子任务，可另外查看 error_file_id：", error_file_id);
  reporter.status(own_line(fmt::format("OpenAI 结果下载完成：保存 {} 张图片，子任务错误/无图 {} 个{}。", run.saved,
                                       run.errors, unsaved_part(run.unsaved))));
}

}  // namespace kestrune::batch
