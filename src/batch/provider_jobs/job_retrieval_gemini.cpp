// A Gemini batch's result: the batch reply, downloaded to disk, holds every
// image inline.
#include <fmt/format.h>

#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "batch/provider_jobs/job_files.h"
#include "batch/provider_jobs/job_http.h"
#include "batch/provider_jobs/job_retrieval_internal.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/text.h"
#include "net/session.h"
#include "platform/owned_temporaries.h"

namespace kestrune::batch {

namespace {

// A file that goes when the scope ends.
struct RemovedAtEnd {
  fs::path path;
  ~RemovedAtEnd() {
    // The error_code overload keeps a failed removal from throwing, which in a destructor would
    // end the process.
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// A top-level name wins over the one under metadata. An empty or null name counts as unset, so it
// falls through to metadata instead of being used.
std::string gemini_batch_name(const ojson& job) {
  if (!job.is_object()) throw Error(fmt::format("任务文件不是对象：{}", one_line(job)));
  const ojson* name = set_member(job, "name");
  if (!name) {
    const ojson* metadata = set_member(job, "metadata");
    if (metadata && !metadata->is_object()) throw Error("任务文件的 metadata 不是对象。");
    if (metadata) name = set_member(*metadata, "name");
  }
  if (!name) throw Error("job.json 里没有找到任务 name。");
  return json_text(*name);
}

// A null pointer or a value that is not an object gives an empty list, so the caller can pass
// members that may be missing.
std::vector<std::string> member_names(const ojson* value) {
  std::vector<std::string> names;
  if (value && value->is_object())
    for (auto it = value->begin(); it != value->end(); ++it) names.push_back(it.key());
  return names;
}

void gemini_diagnostics(const ojson& reply, const fs::path& snapshot, const Reporter& reporter) {
  reporter.log("任务已完成，但没有找到 inlinedResponses 图片结果。已保存 latest.json。");
  reporter.say("latest.json 路径：" + path_text(snapshot));
  reporter.log("本版已按正确接口字段提交图片请求：generationConfig.responseModalities=[TEXT, IMAGE]。");
  reporter.log("如果这里仍然没有图，通常是该模型当前不支持半价图片输出，或返回结构在 latest.json 的其他字段里。");
  try {
    // The contains checks come first because operator[] on a const JSON object must not be given a
    // key that is absent.
    const ojson* response = reply.is_object() && reply.contains("response") ? &reply["response"] : nullptr;
    const ojson* metadata = reply.is_object() && reply.contains("metadata") ? &reply["metadata"] : nullptr;
    reporter.log(fmt::format("调试信息：top_keys={} response_keys={} metadata_keys={}", one_line(member_names(&reply)),
                             one_line(member_names(response)), one_line(member_names(metadata))));
    if (const ojson* error = set_member(reply, "error"))
      reporter.log("错误详情：" + text::prefix(one_line(*error), 1000));
    reporter.log("latest.json前1000字符：" + text::prefix(one_line(reply), 1000));
  } catch (...) {
    // The hints above are what the user needs; the rest is a bonus.
  }
}

// What the Gemini responses share: the manifest, its paths, the counters.
struct GeminiResults {
  // Settings and reporter are borrowed, so both must outlive the run.
  const ojson& settings;
  const Reporter& reporter;
  fs::path output_folder;
  ojson manifest;
  // The manifest's output paths exactly as written there; an echoed path is compared as text,
  // without any path normalization.
  std::set<std::string> manifest_paths;
  long long saved = 0;
  long long errors = 0;
  long long unsaved = 0;  // images that came but could not be written
};

// Handles the response at 1-based position p. An item that gives no picture is either counted and
// logged here, followed by a return, or thrown as ItemFault before anything is counted, because
// the caller adds the error for a fault. Counting and then throwing would count one item twice.
void gemini_response(GeminiResults& run, const ojson& element, std::size_t p) {
  const std::string label = fmt::format("第 {} 个子任务", p);
  if (!element.is_object()) throw ItemFault("结果格式无效：不是 JSON 对象。");
  // Responses are matched to tasks by position: with 3 manifest entries, p = 3 takes index 2,
  // while p = 4 has no entry and depends on its own metadata.
  const ojson* positional = p <= run.manifest.size() ? &run.manifest[p - 1] : nullptr;
  if (positional && !positional->is_object()) throw ItemFault("结果格式无效：对应的清单项不是对象。");
  const ojson* own = set_member(element, "metadata");
  if (own && !own->is_object()) throw ItemFault("结果格式无效：metadata 不是对象。");
  // The element's own metadata replaces the manifest entry as a whole; the two are not merged.
  // Only the output path has a fallback to the entry, below.
  const ojson& meta = own ? *own : positional ? *positional : empty_object();

  // The echoed path counts only when it is one the manifest reserved.
  const ojson* path_value = set_member(meta, "output_path");
  if (own && path_value && !(path_value->is_string() && run.manifest_paths.count(path_value->get<std::string>())))
    path_value = nullptr;
  if (!path_value && positional) path_value = set_member(*positional, "output_path");
  // Even a path from the manifest is checked against the output folder, since the manifest is a
  // file on disk that may have changed.
  const OutputPath output = checked_output_path(path_value, run.output_folder);

  // An error takes precedence: the item is counted as failed even when a response stands beside
  // it.
  if (const ojson* error = set_member(element, "error")) {
    ++run.errors;
    run.reporter.log(fmt::format("{}错误：{}", label, one_line(*error)));
    return;
  }
  const ojson* content = set_member(element, "response");
  // An unset "output" yields the empty object, so this lookup gives null and not a fault.
  if (!content) content = set_member(object_member(element, "output"), "response");
  if (!content) {
    ++run.errors;
    run.reporter.log(label + "没有 response。");
    return;
  }
  if (!content->is_object()) throw ItemFault("结果格式无效：response 不是对象。");

  std::string image;
  std::vector<std::string> texts;
  // Missing candidates count as an empty list and end as "no picture"; a member that is present
  // with another shape, null included, is a fault.
  const ojson* candidates = content->contains("candidates") ? &(*content)["candidates"] : &empty_array();
  if (!candidates->is_array()) throw ItemFault("结果格式无效：candidates 不是数组。");
  for (const ojson& candidate : *candidates) {
    if (!candidate.is_object()) throw ItemFault("结果格式无效：candidate 不是对象。");
    const ojson& parts_holder = object_member(candidate, "content");
    const ojson* parts = parts_holder.contains("parts") ? &parts_holder["parts"] : &empty_array();
    if (!parts->is_array()) throw ItemFault("结果格式无效：parts 不是数组。");
    for (const ojson& part : *parts) {
      if (!part.is_object()) throw ItemFault("结果格式无效：part 不是对象。");
      // Texts are kept, 200 characters or bytes of each at most as the prefix helper counts, to
      // explain an item that returns no picture.
      if (const ojson* text_value = set_member(part, "text")) texts.push_back(text::prefix(json_text(*text_value), 200));
      const ojson* inline_data = set_member(part, "inlineData");
      if (!inline_data) inline_data = set_member(part, "inline_data");
      if (!inline_data) continue;
      if (!inline_data->is_object()) throw ItemFault("结果格式无效：inlineData 不是对象。");
      if (const ojson* data = set_member(*inline_data, "data")) {
        // The first part with data ends the search of this candidate. If it decodes to no bytes,
        // the image stays empty and the next candidate is tried.
        image = decode_item_base64(*data);
        break;
      }
    }
    if (!image.empty()) break;
  }

  if (!image.empty() && output.path) {
    // Checked before saving, so a truncated picture becomes an ItemFault and leaves no file under
    // the reserved name.
    verify_item_image(image);
    save_or_count(run, image, *output.path, meta, run.settings, label);
    return;
  }
  ++run.errors;
  // The refused path is reported ahead of any text, because here a picture did arrive and the path
  // is why it was not saved.
  if (!image.empty() && !output.refused.empty()) {
    log_without_path(run.reporter, label, output);
  } else if (!texts.empty()) {
    run.reporter.log(fmt::format("{}只返回文本，没有图片：{}", label, text::join(texts, " | ")));
  } else {
    log_item_failure(run.reporter, label, "没有解析到图片。");
  }
}

// Returns a pointer into the given value, without a copy, or null when nothing is found. The depth
// check bounds the recursion on a deeply nested reply.
const ojson* search_inlined(const ojson& value, int depth) {
  if (depth > MAX_JSON_NESTING) throw Error("回复的 JSON 嵌套层数过深。");
  if (value.is_object()) {
    // A key whose value is not an array is passed over here, but the loop below still descends
    // into it, so a list wrapped in an object of the same name is found.
    for (std::string_view key : {"inlinedResponses", "inlined_responses", "inlineResponses", "inline_responses"}) {
      const auto it = value.find(key);
      if (it != value.end() && it->is_array()) return &*it;
    }
    for (const auto& member : value) {
      const ojson* found = search_inlined(member, depth + 1);
      // An empty list found deeper does not stop the search: in {"a": {"inlinedResponses": []},
      // "b": {"inlinedResponses": [x]}} the one under "b" is returned.
      if (found && !found->empty()) return found;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      const ojson* found = search_inlined(element, depth + 1);
      if (found && !found->empty()) return found;
    }
  }
  return nullptr;
}
}  // namespace

// Failures of the query as a whole are thrown and become one log line in run_query; faults of
// single items are handled in the loop at the end. The job name and settings are read and checked
// before anything is sent.
void query_gemini(const fs::path& job_file, const ojson& settings, const Reporter& reporter) {
  const ojson job = read_job_record(job_file);
  const std::string name = gemini_batch_name(job);
  std::string base = required_text_setting(settings, "base_url");
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string api_key = required_text_setting(settings, "api_key");
  const net::Timeouts timeouts = batch_timeouts(settings);
  // The name becomes part of the request address, so it must pass this check before the URL is
  // built.
  if (!valid_gemini_batch_name(name)) throw Error("job.json 里的任务 name 无效：" + name);

  net::Request request;
  request.url = base + "/" + name;
  // The key goes in a header to the configured origin only, never in the
  // address.
  request.headers = {{"x-goog-api-key", api_key}};
  request.timeout = timeouts;
  request.body_limit = BATCH_DOWNLOAD_LIMIT;
  const net::Session session(net::origins_of({request.url}));

  reporter.say_id("查询任务：", name);
  const fs::path snapshot = snapshot_file_of(job_file);
  // Every image of the batch comes inline: the reply goes to disk, not to memory.
  const RemovedAtEnd reply_file{platform::temp_sibling_path(snapshot, "part")};
  const net::Response head = session.download_to_file(std::move(request), reply_file.path);
  if (!head.ok()) throw Error(fmt::format("查询失败 HTTP {}: {}", head.status, reply_detail(head)));
  // Settling comes before the parse, so both the parsed reply and the snapshot written from it are
  // based on the settled file.
  settle_download(reply_file.path, declared_charset(head), reporter.keys());
  const ojson reply = parse_json_file(reply_file.path);
  {
    std::error_code ec;
    // Removed as soon as it is parsed, so the large download does not sit on disk beside the
    // snapshot. The guard's later removal finds no file, which is not an error.
    fs::remove(reply_file.path, ec);
  }
  // Written before the reply's shape or state is judged, so the messages below that point to
  // latest.json hold on each of those paths.
  write_job_json(snapshot, reply);

  if (!reply.is_object()) throw Error(fmt::format("查询回复不是对象：{}", text::prefix(one_line(reply), 200)));
  if (!set_member(reply, "done")) {
    reporter.log(NOT_FINISHED);
    return;
  }
  const ojson* metadata = set_member(reply, "metadata");
  if (metadata && !metadata->is_object()) throw Error("查询回复的 metadata 不是对象。");
  const ojson* state_value = metadata ? set_member(*metadata, "state") : nullptr;
  // State and statistics are each looked for under metadata first, then at the top level of the
  // reply.
  if (!state_value) state_value = set_member(reply, "state");
  const std::string state = state_value ? json_text(*state_value) : std::string("未知");
  const ojson* counts = metadata ? set_member(*metadata, "batchStats") : nullptr;
  if (!counts) counts = set_member(reply, "batchStats");
  reporter.log(fmt::format("任务状态：{}  统计：{}", state, one_line(counts ? *counts : empty_object())));

  // Only these three states stop here. An unknown or missing state goes on to the search for
  // images, so pictures in the reply are still saved.
  if (state == "JOB_STATE_FAILED" || state == "JOB_STATE_CANCELLED" || state == "JOB_STATE_EXPIRED") {
    reporter.log("任务没有成功，请查看 latest.json 里的 error 字段。");
    if (const ojson* error = set_member(reply, "error")) reporter.log("错误详情：" + one_line(*error));
    return;
  }
  // This refers into the reply, which must stay alive and unchanged until the loop is done.
  const ojson& responses = find_inlined(reply);
  if (responses.empty()) {
    gemini_diagnostics(reply, snapshot, reporter);
    return;
  }

  GeminiResults run{settings, reporter, job_output_folder(job_file), read_manifest(job_file), {}};
  // The set is filled before the first response is handled, since a response may echo the path of
  // a task at another position.
  for (const ojson& entry : run.manifest)
    if (const ojson* path = set_member(entry, "output_path"); path && path->is_string())
      run.manifest_paths.insert(path->get<std::string>());
  std::size_t p = 0;
  for (const ojson& element : responses) {
    // Counted before the try, so a faulty item still takes its position and the later ones stay
    // aligned with the manifest.
    ++p;
    try {
      gemini_response(run, element, p);
    } catch (const ItemFault& fault) {
      // Only ItemFault is caught, so the run continues past a bad item, while another exception,
      // such as a disk fault, leaves the loop and ends the query.
      ++run.errors;
      log_item_failure(reporter, fmt::format("第 {} 个子任务", p), fault.what());
    }
  }
  reporter.status(fmt::format("结果下载完成：保存 {} 张图片，子任务错误/无图 {} 个{}。", run.saved, run.errors,
                              unsaved_part(run.unsaved)));
}

const ojson& find_inlined(const ojson& value) {
  // The result refers into the value or to the shared empty array, so callers need no null check
  // but must keep the value alive.
  const ojson* found = search_inlined(value, 0);
  return found ? *found : empty_array();
}

}  // namespace kestrune::batch
