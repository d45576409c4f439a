#include "batch/provider_jobs/job_retrieval.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "batch/provider_jobs/job_files.h"
#include "batch/provider_jobs/job_http.h"
#include "batch/provider_jobs/job_retrieval_internal.h"
#include "core/base64_lenient.h"
#include "core/error.h"
#include "core/file_error.h"
#include "core/json_truth.h"
#include "core/new_file.h"
#include "core/path_resolve.h"
#include "core/state_file_read.h"
#include "core/text.h"
#include "generation/formats/image_client_endpoints.h"
#include "imaging/image_bytes_format.h"
#include "imaging/result_verify.h"
#include "imaging/transparent_png.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"

namespace kestrune::batch {

std::string one_line(const ojson& value) { return dumps(value, JsonStyle{.ensure_ascii = false}); }

// The member `key` of an object when it is set, else null.
const ojson* set_member(const ojson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  if (it == value.end() || !json_truthy(*it)) return nullptr;
  return &*it;
}

const ojson& empty_object() {
  static const ojson empty = ojson::object();
  return empty;
}

const ojson& empty_array() {
  static const ojson empty = ojson::array();
  return empty;
}

// A set member that must be an object; unset gives the empty object.
const ojson& object_member(const ojson& value, std::string_view key) {
  const ojson* member = set_member(value, key);
  if (!member) return empty_object();
  if (!member->is_object()) throw ItemFault(fmt::format("结果格式无效：{} 不是对象。", key));
  return *member;
}

// ---- Job files -----------------------------------------------------------

ojson read_job_record(const fs::path& job_file) {
  const std::optional<std::string> bytes = read_file_bytes(job_file);
  if (!bytes) throw Error(fmt::format("无法读取任务文件：{}", path_text(job_file)));
  std::optional<ojson> record = parse_json(*bytes);
  if (!record) throw Error(fmt::format("任务文件不是有效的 JSON：{}", path_text(job_file)));
  return std::move(*record);
}

// The manifest's array; missing, unreadable or faulty counts as empty.
ojson read_manifest(const fs::path& job_file) {
  const std::optional<std::string> bytes = read_file_bytes(manifest_file_of(job_file));
  if (!bytes) return ojson::array();
  std::optional<ojson> manifest = parse_json(*bytes);
  if (!manifest || !manifest->is_array()) return ojson::array();
  return std::move(*manifest);
}

OutputPath checked_output_path(const ojson* value, const fs::path& output_folder) {
  OutputPath out;
  if (!value || !value->is_string()) return out;
  const std::string& text = value->get_ref<const std::string&>();
  const fs::path path = fs::u8path(text);
  if (path_within(path, output_folder) && resolved_path_or_absolute(path) != resolved_path_or_absolute(output_folder))
    out.path = path;
  else
    out.refused = text;
  return out;
}

// The line of a sub-task or result line that gave no picture, for our own
// reason: the item, why, and the code.
void log_item_failure(const Reporter& reporter, std::string_view item, std::string_view sentence) {
  reporter.log(failure_line(text::strip(item), sentence, error_code(sentence)).str());
}

// The same for what the provider said of the item.
void log_provider_failure(const Reporter& reporter, std::string_view item, const std::string& provider_text) {
  reporter.log(failure_line(text::strip(item), std::make_exception_ptr(Error(provider_text))).str());
}

void log_without_path(const Reporter& reporter, std::string_view label, const OutputPath& output) {
  if (!output.refused.empty())
    reporter.say_id(fmt::format("{}的保存路径不在输出文件夹内，未保存：", label), output.refused);
}

// The image bytes checked before they are saved.
void verify_item_image(std::string_view bytes) {
  try {
    verify_result_image_bytes(bytes);
  } catch (const std::exception&) {
    throw ItemFault("返回的数据不是完整的图片。");
  }
}

std::string decode_item_base64(const ojson& data) {
  if (!data.is_string()) throw ItemFault("结果格式无效：图片数据不是文本。");
  std::optional<std::string> bytes = base64_decode_lenient(data.get_ref<const std::string&>());
  if (!bytes) throw ItemFault("图片数据无法解码：base64 填充不正确。");
  return std::move(*bytes);
}

// "，未能保存 N 张" of an end line, when some could not be saved.
std::string unsaved_part(long long unsaved) {
  return unsaved > 0 ? fmt::format("，未能保存 {} 张", unsaved) : std::string();
}


namespace {

// The end of every query: its failure in one line, then the button.
template <typename Body>
void run_query(const ojson& settings, JobHost& host, Body&& body) {
  const Reporter reporter(host, settings);
  try {
    body(reporter);
  } catch (const std::exception&) {
    // The reason in words before the code: the log would turn the
    // failure's own text into its code alone.
    reporter.log(own_line("查询结果失败：" + failure_reason(std::current_exception())));
  } catch (...) {
    reporter.say("查询结果失败：未知错误");
  }
  try {
    host.refresh_query_button();
  } catch (...) {
    // The window is going; its button with it.
  }
}

}  // namespace

fs::path job_output_folder(const fs::path& job_file) { return job_file.parent_path().parent_path(); }

fs::path save_batch_result_image(std::string_view image_bytes, const fs::path& target, const ojson& record,
                                 const ojson& settings, long long& saved, JobSink& sink) {
  const ojson* choice = nullptr;
  if (record.is_object() && record.contains("background"))
    choice = &record["background"];
  else if (settings.is_object() && settings.contains("background"))
    choice = &settings["background"];
  const std::string background = !choice ? std::string("正常") : json_truthy(*choice) ? json_text(*choice) : "";
  std::string transparent;
  if (normalize_image_background(background) == "transparent") {
    transparent = ensure_transparent_png_bytes(image_bytes);
    image_bytes = transparent;
  }
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw_file_error("无法创建文件夹 " + path_text(target.parent_path()), ec);
  const std::optional<fs::path> written = write_new_file_named(image_bytes, target, NameTaken::next_free);
  ++saved;
  sink.status(own_line("已保存图片：" + path_text(*written)));
  return *written;
}

void query_gemini_batch_result(const fs::path& job_file, const ojson& settings, JobHost& host) {
  run_query(settings, host, [&](const Reporter& reporter) { query_gemini(job_file, settings, reporter); });
}

void query_openai_batch_result(const fs::path& job_file, const ojson& settings, JobHost& host) {
  run_query(settings, host, [&](const Reporter& reporter) { query_openai(job_file, settings, reporter); });
}

}  // namespace kestrune::batch
