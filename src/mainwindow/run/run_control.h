#pragma once
// The run control of the main window: whether a run is alive, stopping or
// paused, the run's stop event and id, how the last run ended, the start's
// preflight and runtime configuration, the background checks and update
// offer, the recovery of earlier results, the close request during a run.
// One per window, made with it; Tk thread unless a member says otherwise.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json_text.h"
#include "core/shared_snapshot.h"
#include "mainwindow/run/background_checks.h"
#include "mainwindow/run/start_checks.h"
#include "mainwindow/run/start_flow.h"
#include "mainwindow/window_queues.h"
#include "platform/threads.h"

namespace kestrune {

class MainRunHost;
class ProductImageApp;
class PendingRecovery;
struct MainRunLink;
struct RunOutcome;
namespace text_run {
struct StartSteps;
}
namespace video_run {
struct StartSteps;
}

class RunControl {
 public:
  using SpawnWorker = std::function<void(std::string, std::function<void()>)>;

  explicit RunControl(ProductImageApp& app);
  ~RunControl();
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // ---- the run: any thread ----
  // Whether the thread of the latest run still runs; the run link sets it as
  // that thread starts and ends.
  bool worker_alive() const { return worker_alive_.load(); }
  void set_worker_alive(bool alive) { worker_alive_.store(alive); }
  // Whether the run holds back new requests (the pause button).
  bool paused() const { return pause_flag_.load(); }
  void set_paused(bool paused) { pause_flag_.store(paused); }
  // The id of the latest run that began.
  long long active_run_id() const { return active_generation_run_id_.load(); }
  // The link through which the threads of the window's runs reach it. The
  // window cuts it first when it goes; after that the link reaches nothing.
  const std::shared_ptr<MainRunLink>& run_link() const { return run_link_; }
  void cut_run_link();
  // The batch whose progress text the running batch keeps current: absent
  // until the first run, "" after closing.
  std::optional<std::string> active_resume_batch_id() const;
  void set_active_resume_batch_id(std::string batch_id);

  // ---- the run: Tk thread ----
  // A run lives and no stop was asked of it.
  bool run_going() const;
  // The current run's stop event, shared with that run.
  std::shared_ptr<platform::StopEvent> stop_event() const { return generation_stop_event_; }
  // Counts a new run and gives it its own stop event, which becomes the
  // window's; the flags are cleared.
  start_flow::NewRun begin_run() {
    start_flow::RunState state = run_state();
    return start_flow::begin_run(state);
  }
  // Start and Stop over this part's run state, with the window's steps:
  // Start's guards, checks and dispatch (the one-shot permission of the sync
  // before a start is spent here), and Stop's request to the current run.
  void start(const start_flow::StartSteps& steps, bool resume);
  void stop(const start_flow::StopSteps& steps);
  // The starts Start dispatches to, each of which begins its run here.
  void start_text_run(const text_run::StartSteps& steps, ojson settings);
  void start_video_run(const video_run::StartSteps& steps, const ojson& settings);
  // A half-price job's start: the stop flag cleared and a new run counted,
  // whose id it returns; the job keeps the window's stop event.
  long long begin_job_run();

  // ---- what the window shows of the run ----
  // A run's end: its status and folder, unless a newer run took the window
  // meanwhile.
  void show_run_end(long long run_id, const RunOutcome& outcome);
  // A run starts: the end of the one before it goes from the status, and the
  // results pane empties for this run's cards.
  void show_new_run();
  // The Tk thread takes up the end of a run thread (after all it posted).
  void show_run_thread_end(long long run_id);
  // Whether the end of the thread of `run_id` was taken up.
  bool run_thread_end_shown(long long run_id) const { return shown_run_thread_end_ >= run_id; }
  // A start that began no run, or a run that ended before it sent anything,
  // for `reason`: the status says so, never that the run is over.
  void show_run_not_started(std::string reason);
  // The text of the last message box the current run showed, which is why
  // it stopped when its thread ends with no end of its own.
  void note_run_message(std::string text) { run_last_message_ = std::move(text); }
  // A refusal of a start: its box, and its text for the status.
  void refuse_start(const start_checks::Refusal& refusal);
  // Start's own bookkeeping: a new start forgets an earlier refusal; whether
  // this one was refused with a box, which set the status.
  void forget_refusal() { start_refused_ = false; }
  bool start_was_refused() const { return start_refused_; }
  // The task page that began the current or last run ("" for the window's
  // own), and the one whose start is under way.
  const std::string& run_origin() const { return run_origin_; }
  void set_next_run_origin(std::string origin) { next_run_origin_ = std::move(origin); }
  void forget_next_run_origin() { next_run_origin_.clear(); }
  // What the last run that ended left for the status line, and the folder
  // its unfinished photos went to.
  const std::string& run_end_status() const { return run_end_status_; }
  const std::optional<std::filesystem::path>& run_unfinished_folder() const { return run_unfinished_folder_; }

  // ---- earlier results and batch jobs ----
  // The window's recovery of earlier results, made at its first use.
  PendingRecovery& window_pending_recovery();
  // A test's own recovery in place of the window's.
  void set_pending_recovery(std::unique_ptr<PendingRecovery> recovery);
  // Earlier results are being fetched.
  bool retrieving_results() const;
  // The "否" of the resume question: closes the latest batch of the record
  // folder (the input folder in the storage mode "无文件夹", else the output
  // folder).
  void close_latest_resume_task();
  // The job file the batch-result query asks about: the job submitted since
  // the start, else the remembered one, else the newest of the output folder.
  std::optional<std::filesystem::path> latest_batch_job_file(const std::filesystem::path& output_dir) const;
  const std::optional<std::filesystem::path>& current_batch_job_file() const { return current_batch_job_file_; }
  void set_current_batch_job_file(std::filesystem::path job_file) { current_batch_job_file_ = std::move(job_file); }
  // Jobs besides the main run whose threads count as work in progress (any
  // thread).
  ActiveJobs::Token enter_job() { return active_jobs_.enter(); }

  // ---- the sync before a start and the runtime configuration ----
  // Brings configuration, keys and entrance bundles up to date on a worker,
  // then starts again with `resume`; a second call during a sync does nothing.
  void preflight_generation_config(bool resume);
  void finish_generation_config_sync(bool resume, const std::string& error);
  bool config_sync_running() const { return config_preflight_running_; }
  // The sync has finished and the start it permits has not yet begun.
  bool config_sync_ready() const { return config_preflight_ready_; }
  // Applies the effective runtime configuration to future requests, whole or
  // not at all; runtime_applied() tells which. A non-empty
  // `key_install_error` (the worker could not install the keys) fails it.
  void apply_runtime_configuration(const std::string& key_install_error = "");
  bool runtime_applied() const { return runtime_apply_ok_; }
  // A new configuration waits for the active work to end.
  bool runtime_apply_pending() const { return runtime_apply_pending_; }
  // The generation mode back to real time.
  void update_cost_note();

  // ---- background checks and the update offer ----
  void start_visible_update_check();
  void start_entry_catalog_check();
  void start_hourly_config_check();
  void finish_visible_update_check(const CheckOutcome& outcome);
  void finish_entry_catalog_check(const CheckOutcome& outcome);
  void finish_hourly_config_check(const CheckOutcome& outcome);
  bool visible_update_completed() const { return visible_update_completed_; }
  bool entry_catalog_check_running() const { return entry_catalog_check_running_; }
  bool hourly_config_check_running() const { return hourly_config_check_running_.load(); }
  void remember_client_update(const service::UpdateCheckResult& result);
  bool has_active_task_for_update();
  // The drain tick's update offer.
  void maybe_prompt_pending_update();
  const std::optional<ojson>& pending_client_update() const { return pending_client_update_; }
  bool pending_update_prompted() const { return pending_update_prompted_; }
  // Starts the named daemon thread of a check, of the sync or of another
  // short job of the window.
  void spawn_worker(std::string name, std::function<void()> body) { spawn_worker_(std::move(name), std::move(body)); }

  // Seams for tests: the services the checks, the sync and the update offer
  // call; the one-shot timers of the checks and of the offer; the start of
  // their threads; and the check marks a test starts from.
  const UpdateServices& update_services() const { return update_services_; }
  void set_update_services(UpdateServices services) { update_services_ = std::move(services); }
  void set_check_timer(WindowQueues::Schedule timer) { check_timer_ = std::move(timer); }
  void set_spawn_worker(SpawnWorker spawn) { spawn_worker_ = std::move(spawn); }
  struct CheckMarks {
    bool visible_update_started;
    bool visible_update_completed;
    bool runtime_apply_pending;
    bool hourly_config_check_running;
    bool config_sync_running;
  };
  CheckMarks check_marks() const;
  void set_check_marks(const CheckMarks& marks);

  // ---- closing during a run (window_close.cpp) ----
  // The window manager's close request: idle, the window closes at once;
  // during a run only when the user agrees, once the run has saved or
  // recorded every request it already sent.
  void request_close();
  // A stop signal (logout, kill, Ctrl+C): the same close, asking nothing.
  void close_on_signal();
  // The user agreed to close during a run; the window waits for it.
  bool close_waiting() const { return close_waiting_; }

 private:
  // References to this part's own run flags, for the flows above and for
  // the window's run host: the run threads read and write the flags as they
  // go, and batch::RunHost, whose interface the batch runs share, hands them
  // out as references. The stop event and the preflight mark are the Tk
  // thread's.
  start_flow::RunState run_state();
  friend class MainRunHost;

  void show_close_wait();
  void poll_close_wait();
  void leave_during_close_wait();

  ProductImageApp& app_;
  // Shared with the run threads: each read and written whole.
  std::atomic<bool> worker_alive_{false};
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> pause_flag_{false};
  // The current run's stop event; a run start puts a new one here and hands
  // it to the run and the image clients it builds.
  std::shared_ptr<platform::StopEvent> generation_stop_event_;
  std::atomic<long long> active_generation_run_id_{0};
  // The latest run whose thread's end the Tk thread has taken up.
  long long shown_run_thread_end_ = 0;
  // Empty while no run has ended, and from each start on.
  std::string run_end_status_;
  std::optional<std::filesystem::path> run_unfinished_folder_;
  std::string run_origin_;
  std::string next_run_origin_;
  // The run shown as started still owes the status its end: set by
  // show_new_run, cleared by each of the ends. A run thread that ends while
  // it is set left no end of its own.
  bool run_end_owed_ = false;
  std::string run_last_message_;
  bool start_refused_ = false;
  std::atomic<bool> hourly_config_check_running_{false};
  std::optional<ojson> pending_client_update_;
  bool pending_update_prompted_ = false;
  std::optional<std::filesystem::path> current_batch_job_file_;
  UpdateServices update_services_ = default_update_services();
  WindowQueues::Schedule check_timer_;
  SpawnWorker spawn_worker_ = platform::spawn_daemon;
  std::unique_ptr<PendingRecovery> pending_recovery_;
  ActiveJobs active_jobs_;
  bool config_preflight_running_ = false;
  bool config_preflight_ready_ = false;
  bool runtime_apply_ok_ = false;
  bool runtime_apply_pending_ = false;
  bool visible_update_started_ = false;
  bool visible_update_completed_ = false;
  bool entry_catalog_check_running_ = false;
  SharedSnapshot<std::string> active_resume_batch_{nullptr};
  std::shared_ptr<MainRunLink> run_link_;
  // Set once the user agreed to close during a run.
  bool close_waiting_ = false;
  // Set while a question about closing is open: its nested event loop must
  // neither ask again nor destroy the window under it.
  bool close_asking_ = false;
};

}  // namespace kestrune
