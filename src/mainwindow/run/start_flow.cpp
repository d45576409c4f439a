// The order of Start: the guards, the pre-flight, the checks, the dispatch.
#include "mainwindow/run/start_flow.h"

#include <fmt/format.h>

#include "core/builtin_service.h"
#include "mainwindow/run/batch_jobs.h"

namespace kestrune::start_flow {

// With 5 items of which 2 are fetchable, the text names 2 to fetch and 3 as lost. When all or none
// are fetchable, the line that would say 0 is left out.
std::string resend_question(std::size_t count, std::size_t fetchable) {
  std::string whereabouts;
  if (fetchable > 0) whereabouts += fmt::format("其中{}项的结果已有记录，可点‘继续取回旧结果’取回。\n", fetchable);
  if (fetchable < count)
    whereabouts += fmt::format("其中{}项在结果送达前被中断，结果无法取回。\n", count - fetchable);
  return fmt::format("这次要生成的任务中，有{}项上次已经发出，结果没有确认，可能已经扣费。\n{}\n"
                     "点‘否’：这{}项不再发送，其余任务照常生成。\n"
                     "点‘是’：这{}项重新发送，会再次扣费。",
                     count, whereabouts, count, count);
}

std::string resend_line(std::size_t count, bool resend) {
  return resend ? fmt::format("按选择重新发送上次结果未确认的 {} 项。", count)
                : fmt::format("上次已发出、结果未确认的 {} 项不再发送。", count);
}

std::string resume_images_question(std::size_t saved) {
  return fmt::format("上次使用相同输入和输出文件夹的图片任务没有正常结束，本次要生成的图片中已保存 {} 张。\n\n"
                     "点‘是’：只制作还没保存的图片。\n"
                     "点‘否’：已保存的 {} 张也重新制作，会再次付费；原文件保留，新图片另存为新文件名。",
                     saved, saved);
}

std::string resume_images_line(std::size_t saved, bool only_missing) {
  return only_missing ? fmt::format("只制作还没保存的图片：上次已保存的 {} 张本次不再制作。", saved)
                      : fmt::format("按选择重新制作上次已保存的 {} 张，会再次付费；新图片另存为新文件名。", saved);
}

// Each run gets a new event instead of a cleared old one, so a stopped worker that is still
// finishing keeps seeing its own stop. fetch_add returns the old number, hence the + 1: after run
// 4 both the state and the new run hold 5.
NewRun begin_run(RunState& state) {
  state.stop_flag.store(false);
  state.pause_flag.store(false);
  NewRun run;
  run.run_id = state.active_generation_run_id.fetch_add(1) + 1;
  run.stop_event = std::make_shared<platform::StopEvent>();
  state.generation_stop_event = run.stop_event;
  return run;
}

namespace {

// A live worker whose event is set is winding down and does not block a new start.
bool stopping(const RunState& state) { return state.generation_stop_event && state.generation_stop_event->is_set(); }

}  // namespace

void start_generation(RunState& state, const StartSteps& steps, bool resume) {
  if (steps.retrieving_results()) {
    steps.log(RETRIEVING_RESULTS_TEXT);
    return;
  }
  // The pre-flight ends this call. The start goes on in a later call that finds
  // `config_preflight_ready` set.
  if (steps.server_enabled() && !state.config_preflight_ready) {
    if (steps.worker_alive() && !stopping(state)) return;
    steps.preflight(resume);
    return;
  }
  // The permission serves this one start, refused or not.
  state.config_preflight_ready = false;
  // A second Start during a live run begins nothing new; on a paused run it lifts the pause.
  if (steps.worker_alive() && !stopping(state)) {
    if (state.pause_flag.load()) {
      state.pause_flag.store(false);
      steps.set_pause_text("暂停");
      steps.log("检测到任务仍在运行，已从暂停恢复。");
    }
    return;
  }
  ojson settings = steps.collect_settings();
  const std::string work_mode_variable = steps.work_mode_variable();
  if (auto refusal = start_checks::start_refusal(settings, resume, work_mode_variable, steps.probe)) {
    steps.show(*refusal);
    return;
  }
  switch (start_checks::run_kind(settings, work_mode_variable)) {
    case start_checks::RunKind::video:
      steps.start_video(std::move(settings));
      return;
    case start_checks::RunKind::text_to_image:
      // The variable alone may have chosen text to image while the record still names another
      // mode, so the record is brought in line before it is handed over.
      settings["work_mode"] = "文生图";
      settings["base_url"] = builtin_service()->generation_url;
      steps.start_text(std::move(settings));
      return;
    case start_checks::RunKind::batch_job:
      // A resume would pay for a whole new batch; the results of the last one
      // are fetched, never submitted again.
      if (resume) {
        steps.show({start_checks::DialogKind::info, std::string(batch_jobs::RESUME_TITLE),
                    std::string(batch_jobs::RESUME_TEXT)});
        return;
      }
      steps.start_batch_job();
      return;
    case start_checks::RunKind::image_to_image:
      break;
  }
  // The questions come before anything is written, and prepare_batch, which may throw, comes
  // before begin_run. A failure there leaves the flags, the run number and the stop event as they
  // were.
  if (!resume && steps.confirm_resend) steps.confirm_resend(settings);
  steps.prepare_batch(settings);
  NewRun run = begin_run(state);
  steps.show_running();
  steps.start_batch(std::move(settings), std::move(run), resume);
}

// Stop signals the worker without waiting for it. The run number stays, so the ending worker still
// counts as the current run unless a new start has raised the number.
void stop_generation(RunState& state, const StopSteps& steps) {
  state.stop_flag.store(true);
  if (state.generation_stop_event) state.generation_stop_event->set();
  state.pause_flag.store(false);
  steps.show_idle();
  steps.write_current_run_log("任务已停止：不再提交新请求或重试；已发出及后台等待任务继续获取并保存结果。");
}

}  // namespace kestrune::start_flow
