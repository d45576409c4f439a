// The run controls the layout's buttons call: resuming, pausing and fetching
// earlier results, and the sync of the runtime configuration that comes before
// every start while the service is enabled.
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "batch/resume_records.h"
#include "batch/retrieved_results.h"
#include "core/atomic_json.h"
#include "core/error.h"
#include "core/state_file_read.h"
#include "core/task_snapshot.h"
#include "core/text.h"
#include "generation/recovery/recovery_adapter.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/window_names.h"
#include "records/pending_recovery.h"
#include "records/run_outcome.h"

namespace kestrune {

namespace names = window_names;

// ---- pause ----------------------------------------------------------------------

void ProductImageApp::toggle_pause_generation() {
  if (!run_control_->worker_alive()) return;
  const bool paused = !run_control_->paused();
  run_control_->set_paused(paused);
  if (auto button = widget(names::PAUSE_BTN)) tk().eval({*button, "configure", "-text", paused ? "继续" : "暂停"});
  log(paused ? "已暂停继续提交新任务：当前正在执行或后台等待的任务会继续。" : "已继续提交后续任务。");
}

// ---- resuming or closing the latest batch -----------------------------------------

void ProductImageApp::confirm_resume_generation() {
  const bool resume = dialogs().ask_yes_no("继续未完成任务？",
                                           "是否继续最近一次未完成任务？\n\n"
                                           "点‘是’：继续未完成部分。\n"
                                           "点‘否’：关闭该任务，之后可点‘开始图生图’重新跑原文件夹。");
  if (resume) {
    start_generation(true);
  } else {
    run_control_->close_latest_resume_task();
  }
}

namespace {

// The record as it is on disk, every field kept. A file that is there but
// holds no JSON object is moved aside first, so that closing never replaces
// what it could not read with a record holding only the closing fields.
ojson resume_record_for_closing(const fs::path& file) {
  const std::optional<ojson> parsed = read_json_state_file(file);
  if (parsed && parsed->is_object()) return *parsed;
  const std::optional<std::string> bytes = read_file_bytes(file);
  if (!bytes || bytes->find_first_not_of(" \t\r\n") != std::string::npos) move_aside_bad_file(file);
  return load_generation_resume_file(file);
}

}  // namespace

void RunControl::close_latest_resume_task() {
  auto& vars = app_.variables();
  const bool no_folder = vars.get(names::STORAGE_MODE_VAR) == "无文件夹";
  const std::string folder = text::strip(vars.get(no_folder ? names::INPUT_DIR_VAR : names::OUTPUT_DIR_VAR));
  if (folder.empty()) {
    app_.dialogs().info("关闭任务", "请先选择上次任务使用的图片或输出文件夹。");
    return;
  }
  const fs::path record_dir = fs::u8path(folder);
  const fs::path resume_dir = record_dir / fs::u8path(std::string(batch::RESUME_DIR_NAME));
  const fs::path index_file = resume_dir / fs::u8path(std::string(batch::RESUME_INDEX_NAME));
  const fs::path legacy_file = record_dir / fs::u8path(std::string(batch::LEGACY_RESUME_NAME));

  // The index names its batch only as a plain file of the record folder, the
  // same rule the batch run follows.
  std::optional<fs::path> chosen = batch::indexed_batch_file(resume_dir, load_generation_resume_file(index_file));
  std::error_code ec;
  if (chosen && !fs::is_regular_file(*chosen, ec)) chosen.reset();
  if (!chosen && fs::is_regular_file(legacy_file, ec)) chosen = legacy_file;
  if (!chosen) {
    app_.dialogs().info("关闭任务", "当前输出文件夹没有可关闭的未完成任务。");
    return;
  }

  const auto now = std::chrono::system_clock::now();
  ojson record = resume_record_for_closing(*chosen);
  record["status"] = "closed";
  record["closed_at"] = batch::record_time(now);
  atomic_write_json(*chosen, record);
  atomic_write_json(index_file, batch::closed_resume_index());
  // A stopping run that still records late results no longer rewrites the
  // progress text.
  set_active_resume_batch_id("");
  try {
    atomic_write_bytes(record_dir / fs::u8path(std::string(batch::PROGRESS_TEXT_NAME)),
                       batch::closed_progress_text(now));
  } catch (const Error&) {
    // The records are closed; the progress text is only a note for the user.
  }
  app_.log("未完成任务已关闭，下次点开始将建立全新任务。");
  app_.dialogs().info("任务已关闭", "未完成任务已关闭。\n\n现在可以点‘开始图生图’，将原文件夹作为全新任务重新运行。");
}

// ---- the sync before a start --------------------------------------------------------

void RunControl::preflight_generation_config(bool resume) {
  if (config_preflight_running_) return;
  config_preflight_running_ = true;
  app_.log("正在同步运行配置……");
  try {
    spawn_worker_(CONFIG_SYNC_THREAD, [this, post = app_.worker_sender(), services = update_services_, resume] {
      std::string error;
      try {
        const service::RuntimeRefreshResult refresh = services.refresh_runtime_config();
        error = refresh.error;
        // Keys are fetched anew only from a service that answered; the
        // entrance bundles are brought up to date either way, and their own
        // failure does not fail the sync.
        if (error.empty()) services.install_runtime_credentials(true);
        services.check_entry_updates();
      } catch (...) {
        error = failure_text(std::current_exception());
        if (error.empty()) error = "运行配置同步失败。";
      }
      post([this, resume, error] { finish_generation_config_sync(resume, error); });
    });
  } catch (...) {
    // No worker, no finisher: the next start must be able to sync again.
    config_preflight_running_ = false;
    throw;
  }
}

void RunControl::finish_generation_config_sync(bool resume, const std::string& error) {
  config_preflight_running_ = false;
  if (!error.empty()) {
    // Only the code: the failure's own text may carry an address.
    app_.log("错误代码：E-CONFIG-SYNC");
    show_run_not_started("生成任务未开始：运行配置同步失败，请检查网络后重试（错误代码：E-CONFIG-SYNC）。");
    app_.dialogs().warning("配置同步失败", "错误代码：E-CONFIG-SYNC；请检查网络后重试。");
    return;
  }
  // The keys are in the key store already: the worker installed them.
  apply_runtime_configuration();
  if (!runtime_apply_ok_) {
    show_run_not_started(std::string(RUN_NOT_STARTED_STATUS));
    return;
  }
  config_preflight_ready_ = true;
  app_.start_generation(resume);
}

// ---- earlier results ------------------------------------------------------------------

PendingRecovery& RunControl::window_pending_recovery() {
  if (!pending_recovery_) {
    // The recovery's thread may outlive the window: what it reports goes
    // through the gate, which drops it once the window is gone.
    auto post = app_.worker_sender();
    ProductImageApp* app = &app_;
    auto report = [app, post](const std::string& line) { post([app, line] { app->log(line); }); };
    PendingRecoveryHooks hooks;
    hooks.client = image_recovery_clients(report);
    hooks.log = report;
    hooks.preview = app_.results_previews().hook();
    // A result saved here is done for the batch that sent it: resuming that
    // batch must neither ask for it again nor set its photo aside.
    hooks.saved = [](const fs::path& journal, const fs::path& saved) {
      batch::record_retrieved_result(saved, journal.filename().string(), std::chrono::system_clock::now());
    };
    // The answer stays in the window even where the log pane is out of sight.
    hooks.finished = [app, post](const RecoverySummary& summary) {
      post([app, text = recovery_summary_text(summary)] { app->dialogs().info("继续取回旧结果", text); });
    };
    pending_recovery_ = std::make_unique<PendingRecovery>(std::move(hooks));
  }
  return *pending_recovery_;
}

void ProductImageApp::continue_pending_results() {
  PendingRecovery& recovery = run_control_->window_pending_recovery();
  if (recovery.running() || run_control_->config_sync_running() || run_control_->worker_alive()) {
    log("已有任务运行，请先停止或等待完成后再取回旧结果。");
    return;
  }
  recovery.start();
}

}  // namespace kestrune
