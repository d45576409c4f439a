/*
 * Keeps the state of the window's runs and lends it to the code that starts and stops them. Each
 * start or stop wraps the member flags in a RunState and passes it to start_flow, text_run or
 * video_run, which work on the members through it. The link shared with the run threads is made
 * here and cut on destruction, so threads that outlive the window find it gone.
 */
#include "mainwindow/run/run_control.h"

#include "mainwindow/product_image_app.h"
#include "mainwindow/run/main_run_host.h"
#include "mainwindow/run/text_run.h"
#include "mainwindow/run/video_run.h"
#include "records/pending_recovery.h"

namespace kestrune {

RunControl::RunControl(ProductImageApp& app)
    : app_(app),
      check_timer_([this](std::chrono::milliseconds delay, std::function<void()> fn) {
        // A check that falls due after the Tk root is gone is not scheduled.
        if (app_.tk().root_exists()) app_.tk().after(delay, std::move(fn));
      }),
      run_link_(std::make_shared<MainRunLink>(&app)) {}

// The window cuts the link first when it goes; a window whose constructor
// failed never did.
RunControl::~RunControl() { cut_run_link(); }

void RunControl::cut_run_link() { run_link_->cut(); }

std::shared_ptr<MainRunLink> ProductImageApp::main_run_link() const { return run_control_->run_link(); }

// A worker that was told to stop no longer counts as going, even while its thread still runs;
// without a stop event, a live worker is enough.
bool RunControl::run_going() const {
  if (!worker_alive_.load()) return false;
  return !generation_stop_event_ || !generation_stop_event_->is_set();
}

// The atomics are passed by reference, so a RunState must not outlive this object.
start_flow::RunState RunControl::run_state() {
  return {stop_flag_, pause_flag_, active_generation_run_id_, generation_stop_event_, config_preflight_ready_};
}

void RunControl::start(const start_flow::StartSteps& steps, bool resume) {
  start_flow::RunState state = run_state();
  start_flow::start_generation(state, steps, resume);
}

void RunControl::stop(const start_flow::StopSteps& steps) {
  start_flow::RunState state = run_state();
  start_flow::stop_generation(state, steps);
}

void RunControl::start_text_run(const text_run::StartSteps& steps, ojson settings) {
  start_flow::RunState state = run_state();
  text_run::start_text_run(state, steps, std::move(settings));
}

void RunControl::start_video_run(const video_run::StartSteps& steps, const ojson& settings) {
  start_flow::RunState state = run_state();
  video_run::start_video_run(state, steps, settings);
}

// fetch_add returns the old number, hence the + 1: from 7 the new run is 8. The stop flag is
// cleared first, so that whoever sees the new number does not meet the old stop.
long long RunControl::begin_job_run() {
  stop_flag_.store(false);
  return active_generation_run_id_.fetch_add(1) + 1;
}

std::optional<std::string> RunControl::active_resume_batch_id() const {
  // The loaded pointer keeps this string alive even if another thread stores a new one before it
  // is copied.
  const auto id = active_resume_batch_.load();
  if (!id) return std::nullopt;
  return *id;
}

void RunControl::set_active_resume_batch_id(std::string batch_id) {
  active_resume_batch_.store(std::make_shared<const std::string>(std::move(batch_id)));
}

void RunControl::set_pending_recovery(std::unique_ptr<PendingRecovery> recovery) {
  pending_recovery_ = std::move(recovery);
}

bool RunControl::retrieving_results() const { return pending_recovery_ && pending_recovery_->running(); }

RunControl::CheckMarks RunControl::check_marks() const {
  return {visible_update_started_, visible_update_completed_, runtime_apply_pending_,
          hourly_config_check_running_.load(), config_preflight_running_};
}

void RunControl::set_check_marks(const CheckMarks& marks) {
  visible_update_started_ = marks.visible_update_started;
  visible_update_completed_ = marks.visible_update_completed;
  runtime_apply_pending_ = marks.runtime_apply_pending;
  hourly_config_check_running_.store(marks.hourly_config_check_running);
  config_preflight_running_ = marks.config_sync_running;
}

}  // namespace kestrune
