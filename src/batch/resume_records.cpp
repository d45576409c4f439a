/*
 * Builds the records of an image batch and reads them back when a new start must know what an
 * earlier batch left. The index names one batch file, active_resume_record turns that name into a
 * path or falls back to the legacy record, and earlier_batch sorts the tasks of that record into
 * saved and unconfirmed ones. The progress text is both written and parsed here, so its status
 * line and the status words must stay the same on both sides. No state is kept between calls: the
 * functions build values or read the disk, and writing is left to the caller.
 */
#include "batch/resume_records.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "batch/retrieved_results.h"
#include "core/local_time.h"
#include "core/path_resolve.h"
#include "core/state_file_read.h"
#include "core/settings_values.h"
#include "core/task_snapshot.h"
#include "core/text.h"
#include "generation/prompts/prompt_list.h"

namespace kestrune::batch {

std::string record_time(TimePoint when) { return format_local_time(when, "%Y-%m-%d %H:%M:%S"); }

std::string batch_id_at(TimePoint when) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
  // The remainder keeps the sign of its operand, so a time before the epoch gives a negative part:
  // -1 becomes 999999, which keeps the field at six digits without a minus sign.
  return fmt::format("{}_{:06d}", format_local_time(when, "%Y%m%d_%H%M%S"), micros < 0 ? micros + 1000000 : micros);
}

std::string batch_file_name(std::string_view batch_id) { return fmt::format("任务_{}.json", batch_id); }

ojson new_resume_index(std::string_view batch_file_name, std::string_view batch_id) {
  ojson index = ojson::object();
  index["version"] = 2;
  index["active_file"] = std::string(batch_file_name);
  index["batch_id"] = std::string(batch_id);
  index["completed"] = ojson::object();
  return index;
}

// The empty `active_file` makes indexed_batch_file return none, so after closing only a legacy
// record can still be found as active.
ojson closed_resume_index() {
  ojson index = ojson::object();
  index["version"] = 2;
  index["active_file"] = "";
  index["batch_id"] = "";
  index["status"] = "closed";
  index["completed"] = ojson::object();
  return index;
}

std::optional<fs::path> indexed_batch_file(const fs::path& resume_dir, const ojson& index) {
  const ojson* active = settings_value(index, "active_file");
  const std::string name = active ? text::strip(json_text_or_empty(*active)) : std::string();
  // A slash would let the name climb or descend out of the folder, and a NUL would cut the path
  // short once it is passed to the system as a C string.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  const fs::path file = resume_dir / fs::u8path(name);
  // A link that leads out of the record folder is refused like a path would be.
  const fs::path place = resolved_path_or_absolute(file);
  // Both sides are resolved, so a record folder that is itself reached through a link still
  // matches. The path returned is the unresolved one.
  if (place.parent_path() != resolved_path_or_absolute(resume_dir)) return std::nullopt;
  return file;
}

std::optional<fs::path> active_resume_record(const fs::path& output_dir, bool skip_closed_legacy) {
  const fs::path resume_dir = output_dir / fs::u8path(std::string(RESUME_DIR_NAME));
  std::optional<fs::path> record =
      indexed_batch_file(resume_dir, load_generation_resume_file(resume_dir / fs::u8path(std::string(RESUME_INDEX_NAME))));
  std::error_code ec;
  // The error_code overload turns a failed look into "not a regular file" instead of an exception,
  // and the search goes on to the legacy record.
  if (record && fs::is_regular_file(*record, ec)) return record;
  const fs::path legacy = output_dir / fs::u8path(std::string(LEGACY_RESUME_NAME));
  if (fs::is_regular_file(legacy, ec)) {
    const ojson data = load_generation_resume_file(legacy);
    const ojson* status = settings_value(data, "status");
    // A legacy record with a missing or non-text status counts as open and is returned even when
    // closed ones are skipped.
    if (!(skip_closed_legacy && status && status->is_string() && status->get<std::string>() == "closed"))
      return legacy;
  }
  return record;
}

bool valid_completion(const ojson& record, const std::vector<fs::path>& output_roots) {
  if (!record.is_object()) return false;
  const ojson* output = settings_value(record, "output_path");
  if (!output || !output->is_string() || output->get_ref<const std::string&>().empty()) return false;
  const fs::path path(output->get<std::string>());
  bool inside = false;
  // With no roots given nothing is inside, so the completion is refused.
  for (const auto& root : output_roots) inside = inside || path_within(path, root);
  if (!inside) return false;
  struct stat st {};
  // stat follows links, so type and size are those of the target. An empty file does not count as
  // a result.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

EarlierBatch earlier_batch(const fs::path& output_dir, const fs::path& input_dir, const ojson& settings) {
  EarlierBatch out;
  const std::optional<fs::path> record = active_resume_record(output_dir, /*skip_closed_legacy=*/true);
  std::error_code ec;
  if (!record || !fs::is_regular_file(*record, ec)) return out;
  const ojson data = load_generation_resume_file(*record);
  const ojson* snapshot = settings_value(data, "task_snapshot");
  if (!snapshot || !snapshot->is_array()) return out;
  const ojson* completed = settings_value(data, "completed");
  std::vector<GenerationTask> tasks;
  std::vector<std::string> prompts;
  try {
    tasks = deserialize_generation_tasks(*snapshot, nullptr);
    // The prompt is the task's own part of its key; an entrance's prompt jobs
    // give theirs at run time, so only plain prompts are compared here.
    if (!settings_value(settings, "tertiary_prompt_jobs")) prompts = resolve_prompts_from_settings(settings);
  } catch (const std::exception&) {
    return out;
  }
  // Read only once the snapshot and the prompts are usable: every earlier return leaves
  // `ended_short` false, whatever the progress text says.
  out.ended_short = batch_ended_short(output_dir);
  // One time serves all completions rebuilt below, so their `completed_at` tells when this look
  // was made, not when the image was saved.
  const auto now = std::chrono::system_clock::now();
  for (const GenerationTask& task : tasks) {
    if (!task.is_object()) continue;
    const std::string key = settings_text(task, "resume_key", "");
    if (key.empty()) continue;
    std::optional<ojson> saved;
    if (completed && completed->is_object()) {
      auto done = completed->find(key);
      // A recorded completion whose file is gone or empty is not trusted; the task then goes
      // through the retrieval check like one never recorded.
      if (done != completed->end() && valid_completion(*done, {output_dir})) saved = *done;
    }
    try {
      if (!saved)
        if (std::optional<fs::path> file = result_saved_by_retrieval(task, {output_dir}))
          saved = completion_record(task, *file, now);
    } catch (const std::exception&) {
      continue;
    }
    const std::string state = settings_text(task, "_submission_state", "");
    // A saved task passes whatever its state; without a result, only a request that may have
    // reached the provider matters to a new batch.
    if (!saved && state != "unknown" && state != "accepted") continue;
    // An empty prompt list means no filter, not that nothing matches; the key comparison below
    // then decides alone.
    if (!prompts.empty() &&
        std::find(prompts.begin(), prompts.end(), settings_text(task, "base_prompt", "")) == prompts.end())
      continue;
    // A reference missing or unreadable changes the key: that task is not
    // the one this start would send.
    try {
      // The key is worked out anew from the stored task under the present settings, so a changed
      // parameter or photo makes it differ and drops the task.
      if (generation_resume_key(task, input_dir, settings) != key) continue;
    } catch (const std::exception&) {
      continue;
    }
    if (saved) {
      out.saved.push_back({key, std::move(*saved)});
      continue;
    }
    UnconfirmedTask held;
    held.resume_key = key;
    // Members the task lacks stay absent rather than becoming null.
    for (const char* member : {"_submission_state", "_attempted_once", "_failure_code"})
      if (auto it = task.find(member); it != task.end()) held.submission[member] = *it;
    const ojson* retrieval = settings_value(task, "_retrieval");
    held.fetchable = retrieval && retrieval->is_object();
    out.unconfirmed.push_back(std::move(held));
  }
  return out;
}

std::vector<UnconfirmedTask> unconfirmed_tasks(const fs::path& output_dir, const fs::path& input_dir,
                                               const ojson& settings) {
  return earlier_batch(output_dir, input_dir, settings).unconfirmed;
}

bool batch_ended_short(const fs::path& output_dir) {
  const std::optional<std::string> text = read_file_bytes(output_dir / fs::u8path(std::string(PROGRESS_TEXT_NAME)));
  if (!text) return true;
  constexpr std::string_view label = "状态：";
  // The first line starting with the label decides. A last line without a newline ends at the
  // text's size, so `at` moves past it and the loop stops.
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + at, end - at);
    if (text::starts_with(line, label)) {
      const std::string status = text::strip(line.substr(label.size()));
      // Round over, awaiting confirmation, all done and the closed text all give false. A batch
      // stopped at 5 of 5 does too, since progress_text had already written it as all done.
      return status == STATUS_RUNNING || status == STATUS_STOPPED || status == STATUS_FAILED;
    }
    at = end + 1;
  }
  return true;
}

ojson pending_download_entry(std::string_view task_id, std::string_view result_url, std::string_view base_name,
                             const ojson& prompt_index, TimePoint when) {
  ojson entry = ojson::object();
  entry["task_id"] = std::string(task_id);
  entry["result_url"] = std::string(result_url);
  entry["base_name"] = std::string(base_name);
  entry["prompt_index"] = prompt_index;
  entry["recorded_at"] = record_time(when);
  entry["status"] = "generated_waiting_for_download";
  return entry;
}

std::string progress_text(std::string_view status, size_t total, size_t done, TimePoint when,
                          std::string_view last_name) {
  // STATUS_RUNNING is left alone even at 5 of 5, because the run has yet to write its end. A total
  // of 0 counts as reached.
  if (done >= total && (status == STATUS_STOPPED || status == STATUS_FAILED || status == STATUS_ROUND_OVER ||
                        status == STATUS_AWAITING_CONFIRMATION))
    status = STATUS_ALL_DONE;
  // The counts are unsigned, so the subtraction is guarded: 6 done of 5 shows 0 left instead of
  // wrapping to a huge number.
  std::string out = fmt::format(
      "KestruneAI 断点续跑任务进度\n状态：{}\n总任务：{}\n已完成：{}\n未完成：{}\n最后更新：{}\n", status, total, done,
      total > done ? total - done : 0, record_time(when));
  if (!last_name.empty()) out += fmt::format("最后完成：{}\n", last_name);
  return out;
}

std::string closed_progress_text(TimePoint when) {
  return fmt::format("KestruneAI 断点续跑任务进度\n状态：任务已关闭，可以建立新任务\n关闭时间：{}\n", record_time(when));
}

}  // namespace kestrune::batch
