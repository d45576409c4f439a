// The second half of a task: its one request through the run's client, the
// save under its fixed name, and its records, in an order that a stop at any
// moment leaves recoverable without a second submission: the image is saved
// before the task is recorded complete, and its journal is removed only once
// the batch file holds the completion. A stop between the two leaves a
// journal beside a completed task, whose recovery only reads the result again
// into the same file; the other order would leave a paid result on disk that
// the records call unfinished and no journal can fetch.
#include <fmt/format.h>

#include <functional>

#include "batch/engine_support.h"
#include "batch/resume_records.h"
#include "batch/retrieved_results.h"
#include "batch/task_run.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/output_registry.h"
#include "core/path_resolve.h"
#include "core/settings_values.h"
#include "core/task_snapshot.h"
#include "generation/client/image_client.h"
#include "generation/client/image_client_save.h"
#include "generation/formats/midjourney_images.h"
#include "imaging/image_bytes_format.h"
#include "imaging/result_image.h"
#include "records/generation_outcome.h"
#include "records/result_recovery.h"
#include "records/task_history.h"

namespace kestrune::batch {

namespace {

// The entrance a request is recorded under.
std::string entry_label(const ojson& settings) {
  for (std::string_view key : {"prompt_rule_entry", "entry_category_key"})
    if (std::string text = member_text(settings, key); !text.empty()) return text;
  return "图生图";
}

// The client's hook must not outlive this task on the thread's context: the
// run it points at may end before the thread's next client call.
struct CheckpointRegistration {
  ImageRequestContext& context;
  ~CheckpointRegistration() { context.checkpoint = nullptr; }
};

// Step 10, under resume_lock: completion, snapshot entry, batch file, output
// registry, progress text.
// `recorded` runs once the batch file holds the completion: until then a
// journal of the request must stay, or a kill in between would leave a saved
// result that neither the records nor a journal can account for.
// A power cut may bring back the batch file from before the completion: the
// task is then still marked possibly sent, as its checkpoint wrote durably
// before the request left, so it is held back and never sent again; only
// that file is flushed. The registry and the progress text are not: the
// registry only keeps generated pictures out of a later photo search, and
// the progress text only informs, a broken or missing one counting as a
// batch that ended short; neither can send anything again.
void record_completion(BatchRun& run, std::size_t position, const fs::path& output_path,
                       const std::function<void()>& recorded) {
  BatchRun::ResumeHeld held = run.hold_resume_lock();
  GenerationTask& task = run.all_tasks[position];
  const std::string key = member_text(task, "resume_key");
  BatchFile& file = *run.resume_data;
  file.set_completion(key, completion_record(task, output_path, run.clock()));
  run.valid_completed_keys.insert(key);
  task.erase("_retrieval");
  file.set_task(position, serialize_generation_tasks({task}).at(0));
  file.set("updated_at", record_time(run.clock()));
  file.write(StateFlush::whole);
  recorded();
  record_generated_output(run.input_dir, output_path, StateFlush::unflushed);
  run.write_resume_status(held, STATUS_RUNNING, output_path.filename().string(), StateFlush::unflushed);
}

}  // namespace

std::string submit_and_save(BatchRun& run, std::size_t position, MultiProviderImageClient& client,
                            TaskInputs inputs) {
  if (!run.resume_data) throw Error("本批次的任务记录尚未建立，不能提交任务。");
  const ojson& settings = run.settings;
  const std::string selected_format = settings_text(settings, "format", "jpg");
  const std::string background_mode = settings_text(settings, "background", "正常");
  GenerationTask& task = run.all_tasks.at(position);
  const fs::path out_path(member_text(task, "out_path"));
  const fs::path png_out_path(member_text(task, "png_out_path"));
  // A paid image must have somewhere to go before it is asked for.
  if (out_path.empty() || png_out_path.empty()) throw Error("任务缺少保存位置，本项未提交。");

  const bool makes_request = !inputs.img_bytes.has_value();
  std::string img_bytes;
  std::optional<fs::path> earlier_journal;  // of the submission a resumed task continues
  if (makes_request) {
    expect_resume_lock_free(run.resume_lock);
    client.reset_submission();
    ImageRequestContext& context = client.request_context();
    context.print_transfer = settings_flag(settings, "print_transfer");
    context.custom_name = settings_flag(task, "custom_name");
    context.task_label = fmt::format("{} 第 {} 张", member_form(task, "base_name"), member_form(task, "prompt_index"));
    std::string history_id = member_text(task, "history_id");
    if (history_id.empty()) {
      history_id = task_history::new_task_id();
      BatchRun::ResumeHeld held = run.hold_resume_lock();
      task["history_id"] = history_id;
    }
    context.history_id = history_id;
    context.entry_label = entry_label(settings);
    const ojson* retrieval = settings_value(task, "_retrieval");
    context.recovery = retrieval && json_truthy(*retrieval) ? load_recovery_record(*retrieval) : ojson();
    // A reference that load_recovery_record accepted names a journal by its id
    // inside the recovery folder; that journal goes once the result is saved.
    if (retrieval && !context.recovery.is_null()) earlier_journal = referenced_journal(*retrieval);
    CheckpointRegistration registration{context};
    context.checkpoint = [&run, position](const std::string& phase, const ojson& record) {
      checkpoint(run, position, phase, record);
    };
    // The checkpoint writes the batch file durably before the request leaves,
    // which holds the task back from any second sending: the journal need
    // only be on the disk before its reply is relied on.
    client.set_result_destination(out_path, png_out_path, selected_format, inputs.request_size, background_mode)
        .set_sent_state_held();
    try {
      img_bytes = client.generate_from_images(inputs.refs, inputs.prompt);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      {
        BatchRun::ResumeHeld held = run.hold_resume_lock();
        task["_submission_state"] = client.submission_state();
        task["_service_task_id"] = client.request_context().task_id;
        task["_failure_code"] = error_code(failure);
      }
      settle_generation_error(client, failure);
    }
  } else {
    img_bytes = std::move(*inputs.img_bytes);
  }

  // From here the image is in hand: any failure is a save failure, never a
  // reason to generate again.
  {
    BatchRun::ResumeHeld held = run.hold_resume_lock();
    task["_submission_state"] = "accepted";
    task["_failure_code"] = "E-SAVE";
  }
  const std::string actual_format = effective_image_output_format(selected_format, background_mode, img_bytes);
  img_bytes = resize_generated_image_bytes(img_bytes, makes_request ? inputs.request_size : "auto", actual_format);
  const fs::path output_path = actual_format == "png" ? png_out_path : out_path;
  const ClientClock::time_point started = client.timing().clock();
  save_generated_bytes_with_retry(output_path, img_bytes, SAVE_ATTEMPTS, save_pause_of(client.timing()));
  // A table-runner design is no Midjourney result, whatever the run's model.
  if (makes_request && client.model_family() == MIDJOURNEY_FAMILY) save_four(client, output_path);
  // The run log never fails the task: the image is saved.
  run.run_log(fmt::format("{}：诊断：图片文件保存完成；耗时 {:.1f}秒。", member_form(task, "base_name"),
                          seconds_between(started, client.timing().clock())));

  std::vector<fs::path> further;
  if (makes_request) {
    ImageRequestContext& context = client.request_context();
    task_history::update(context.last_history_id,
                         ojson{{"generation", "已生成"}, {"download", "已保存"}, {"error", ""}, {"error_code", ""}});
    if (context.result_image_paths.size() > 1)
      further.assign(context.result_image_paths.begin() + 1, context.result_image_paths.end());
  }

  record_completion(run, position, output_path, [&] {
    if (!makes_request) return;
    ImageRequestContext& context = client.request_context();
    if (context.result_ticket) context.result_ticket->complete();
    if (earlier_journal) {
      std::error_code ignored;
      fs::remove(*earlier_journal, ignored);
    }
  });
  run.host->add_preview(output_path);
  for (const auto& path : further) run.host->add_preview(path);
  return output_path.filename().string();
}

std::string run_one(BatchRun& run, std::size_t position, MultiProviderImageClient& client) {
  return submit_and_save(run, position, client, prepare_task_inputs(run, position, client));
}

}  // namespace kestrune::batch
