/*
 * Keeps a task-history record in step with a generation or another long operation. The header's
 * wrappers call an open function first, then the matching returned or failed function, and last
 * the close function from a destructor. The small record struct carries the id and the thread's
 * previous current record between these calls. Everything after the open step is noexcept, so
 * trouble with the history cannot replace the wrapped call's own result or failure. Generations
 * also update the client's request context and route log, which other operations do not have.
 */
#include "records/task_tracking.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/json_truth.h"
#include "records/generation_outcome.h"
#include "records/task_history.h"

namespace kestrune {

namespace {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Function-local statics are built at first use, so the clock can be set or read during static
// initialization of other source files.
std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Clock>& clock_slot() {
  static std::shared_ptr<const Clock> slot;
  return slot;
}

std::chrono::steady_clock::time_point now() {
  std::shared_ptr<const Clock> clock;
  {
    std::lock_guard lock(clock_mutex());
    // Only the pointer is copied under the lock. The clock is called outside it, so it may take
    // its time or even call set_tracking_clock without a deadlock, and a replacement does not
    // destroy it mid-call.
    clock = clock_slot();
  }
  return clock && *clock ? (*clock)() : std::chrono::steady_clock::now();
}

std::string elapsed_text(std::chrono::steady_clock::time_point started) {
  const double seconds = std::chrono::duration<double>(now() - started).count();
  // One decimal: 12.34 seconds becomes "12.3".
  return fmt::format("{:.1f}", seconds);
}

// The text form of a configuration value, or `fallback` when it is not present.
std::string config_text(const ojson& config, std::string_view key, std::string_view fallback) {
  if (!config.is_object()) return std::string(fallback);
  auto it = config.find(key);
  // A key that is there but null, false, zero or empty counts as not present.
  if (it == config.end() || !json_truthy(*it)) return std::string(fallback);
  // Strings are returned as they are, since dump would put quotes round them; a number such as
  // 1080 becomes "1080".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

void set_tracking_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(clock_mutex());
  // An empty function stores null, which makes now() use the steady clock again.
  clock_slot() = clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr;
}

OperationSubject operation_subject(const ojson& model_config, const ojson& payload,
                                   const std::filesystem::path& image_path, const std::filesystem::path& output_path) {
  OperationSubject subject;
  // One source is taken whole, never merged: a key absent from a non-empty model_config is not
  // looked up in payload.
  if (json_truthy(model_config)) {
    subject.config = model_config;
  } else if (json_truthy(payload)) {
    subject.config = payload;
  }
  subject.file = !image_path.empty() ? image_path : output_path;
  return subject;
}

namespace tracking_detail {

GenerationRecord open_generation(RecordedImageClient& client) {
  GenerationRecord record;
  // Read before begin, so that close_generation can put back what was current outside this call.
  record.previous = task_history::current();
  RequestContext& context = client.request_context();
  ojson fields = ojson::object();
  fields["entry"] = context.entry_label.empty() ? std::string("图片生成") : context.entry_label;
  fields["file_name"] = context.task_label;
  fields["model"] = client.model();
  fields["level"] = client.request_level();
  fields["submission"] = "准备发送";
  fields["generation"] = "待生成";
  fields["download"] = "未开始";
  // Without a history_id an empty one is passed, which asks for a new record. The id that comes
  // back is stored in the context, so code running inside the call can find the record.
  record.id = task_history::begin(context.history_id.value_or(std::string()), std::move(fields));
  context.history_id = record.id;
  client.log_route("软件任务编号：" + record.id);
  // Taken last, so the reported time leaves out the opening of the record.
  record.started = now();
  return record;
}

void generation_returned(RecordedImageClient& client, const GenerationRecord& record) noexcept {
  try {
    ojson fields = ojson::object();
    fields["submission"] = "已取得结果";
    fields["generation"] = "已取得图片";
    fields["download"] = "图片数据已取回";
    // Blank values overwrite an error that an earlier attempt may have left in a reused record.
    fields["error"] = "";
    fields["error_code"] = "";
    task_history::update(record.id, fields);
    client.log_route("已取得图片数据；总耗时 " + elapsed_text(record.started) + " 秒。");
  } catch (...) {
    // Observing only: the result goes back to the caller whatever happens here.
  }
}

void generation_failed(RecordedImageClient& client, const GenerationRecord& record,
                       const std::exception_ptr& failure) noexcept {
  try {
    const std::string code = error_code(failure);
    ojson fields = ojson::object();
    fields["submission"] = client.submission_state();
    // Both fields get the short code here; the cleaned failure text goes only to the route log
    // below. operation_failed has no such log and stores the text in "error".
    fields["error"] = code;
    fields["error_code"] = code;
    fields["generation"] = "未取得图片";
    task_history::update(record.id, fields);

    std::string type_name;
    visit_failure(failure, [&](const FailureView& v) { type_name = v.type_name; });
    const std::string& stage = client.request_context().diagnostic_stage;
    client.log_route(fmt::format("诊断：阶段={}；耗时={}秒；异常={}；原因={}", stage.empty() ? "准备请求" : stage,
                                 elapsed_text(record.started), type_name, task_history::clean(failure)));
  } catch (...) {
    // The failure itself is raised again by the caller, unchanged.
  }
}

void close_generation(RecordedImageClient& client, const GenerationRecord& record) noexcept {
  // Restored first and outside the try, so a failed string copy below cannot skip it.
  task_history::restore_current(record.previous);
  try {
    RequestContext& context = client.request_context();
    context.last_history_id = record.id;
    // With the id cleared, the next tracked call on this context opens a record of its own unless
    // a caller sets history_id again.
    context.history_id.reset();
  } catch (...) {
  }
}

OperationRecord open_operation(std::string_view entry, const OperationSubject& subject) {
  OperationRecord record;
  record.previous = task_history::current();
  record.entry = std::string(entry);
  ojson fields = ojson::object();
  fields["entry"] = record.entry;
  fields["model"] = config_text(subject.config, "model", "");
  fields["level"] = config_text(subject.config, "resolution", "其他");
  // Only the last path component is kept: "/a/b/clip.mp4" is recorded as "clip.mp4".
  fields["file_name"] = subject.file.empty() ? std::string() : subject.file.filename().string();
  fields["submission"] = "准备请求";
  fields["generation"] = "处理中";
  // This entry text has no download step, so the field is marked as not applicable from the start;
  // operation_returned repeats the test on record.entry to keep it that way.
  fields["download"] = entry == "写标题" ? "不适用" : "未开始";
  record.id = task_history::begin({}, std::move(fields));
  return record;
}

void operation_returned(const OperationRecord& record) noexcept {
  try {
    ojson fields = ojson::object();
    fields["generation"] = "完成";
    fields["download"] = record.entry == "写标题" ? "不适用" : "已保存";
    fields["error"] = "";
    fields["error_code"] = "";
    task_history::update(record.id, fields);
  } catch (...) {
  }
}

void operation_failed(const OperationRecord& record, const std::exception_ptr& failure) noexcept {
  try {
    ojson fields = ojson::object();
    fields["error_code"] = error_code(failure);
    fields["error"] = task_history::clean(failure);
    fields["generation"] = "未完成";
    task_history::update(record.id, fields);
  } catch (...) {
  }
}

void close_operation(const OperationRecord& record) noexcept { task_history::restore_current(record.previous); }

}  // namespace tracking_detail

}  // namespace kestrune
