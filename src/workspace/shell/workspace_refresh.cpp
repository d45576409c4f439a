#include "workspace/shell/workspace_state.h"

#include <functional>
#include <stdexcept>

#include "ui/tk.h"
#include "ui/variables.h"
#include "widgets/rounded_button.h"
#include "widgets/widget_support.h"
#include "workspace/galleries/gallery_rules.h"

namespace kestrune {

namespace {
using namespace std::chrono_literals;
}  // namespace

// ---- the output folder's index ----
workspace::OutputIndexCache& VisualWorkspace::State::output_index_cache() {
  if (!output_index) {
    std::weak_ptr<State> weak = self;
    output_index = std::make_unique<workspace::OutputIndexCache>(
        timers(), workspace::OutputIndexCache::Hooks{
                      [weak] {
                        auto st = weak.lock();
                        return st ? st->host.variables().get(workspace_names::OUTPUT_DIR_VAR) : std::string();
                      },
                      [weak] {
                        if (auto st = weak.lock()) st->output_index_taken_in();
                      }});
  }
  return *output_index;
}

workspace::OutputPaths VisualWorkspace::State::all_output_paths() { return output_index_cache().all_output_paths(); }

// A finished scan of the current folder: both galleries draw afresh.
void VisualWorkspace::State::output_index_taken_in() {
  home_page.home_snapshot.reset();
  all_works_page.all_works_snapshot.reset();
  home_page.schedule_gallery(self);
  if (built(all_works) && widgets::winfo_int(tk, "ismapped", all_works)) all_works_page.render_all_works();
}

workspace::GalleryGridHooks VisualWorkspace::State::gallery_hooks() {
  std::weak_ptr<State> weak = self;
  return {[&host = host](std::function<void()> fn) { host.queue_ui_call(std::move(fn)); },
          [weak](const std::string& path) {
            if (auto st = weak.lock()) st->host.open_gallery_viewer(path);
          },
          {}};
}

// ---- refresh ----
// Refresh: the periodic tick. The next tick is armed before the body runs,
// so a failing tick never ends the ticks for the session.
void VisualWorkspace::State::arm_refresh(std::chrono::milliseconds delay, const std::weak_ptr<State>& self) {
  jobs.refresh_job = timers().after(delay, [self] {
    if (auto st = self.lock()) {
      st->arm_refresh(1500ms, self);
      st->refresh();
    }
  });
}

bool VisualWorkspace::State::mapped(const std::string& widget) {
  return !widget.empty() && tk.eval({"winfo", "exists", widget}) == "1" &&
         widgets::winfo_int(tk, "ismapped", widget) != 0;
}

// Mirrors the main window's run onto the task page and redraws the works
// strip; starts, pauses and stops nothing.
void VisualWorkspace::State::refresh() {
  namespace gallery = workspace::gallery;
  const WorkspaceApp::RunView run = host.workspace_run_view();
  const bool active = gallery::run_active(run.worker_alive, run.stop_requested);
  if (mapped(home)) home_page.render_gallery();
  if (!task_page || !mapped(img2img_task)) return;
  ui::VariableStore& vars = host.variables();
  // Another task's run (or the main window's own) is not this page's: its
  // bar, counters, status and results stay off it.
  const bool own = run.origin == task_page->task_key();
  task_page->show_own_run(own);
  vars.set(workspace::TASK_BACKGROUND_WAITING_VAR, gallery::background_waiting_text(own ? run.background_waiting : 0));
  try {
    // A bar that cannot be read, or an option that is no number, leaves
    // the page's bar as it was for this tick.
    if (!own) {
      const gallery::ProgressMirror idle = gallery::mirror_progress(1.0, 0.0);
      tk.eval({task_page->path("task_progress"), "configure", "-maximum", idle.maximum, "-value", idle.value});
      vars.set(workspace::TASK_PROGRESS_PERCENT_VAR, idle.percent);
    } else if (auto bar = host.widget("progress")) {
      const gallery::ProgressMirror mirror = gallery::mirror_progress(
          std::stod(tk.eval({*bar, "cget", "-maximum"})), std::stod(tk.eval({*bar, "cget", "-value"})));
      tk.eval({task_page->path("task_progress"), "configure", "-maximum", mirror.maximum, "-value", mirror.value});
      vars.set(workspace::TASK_PROGRESS_PERCENT_VAR, mirror.percent);
    }
  } catch (const ui::TclError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  // Task launch and preview.
  task_page->render_task_preview();
  for (const char* name : {"task_start_btn", "task_resume_btn"}) {
    widgets::RoundedButton button = task_page->button(name);
    button.set_enabled(!active);
  }
  for (const char* name : {"task_pause_btn", "task_stop_btn"}) {
    widgets::RoundedButton button = task_page->button(name);
    button.set_enabled(active);
  }
  widgets::RoundedButton pause = task_page->button("task_pause_btn");
  pause.set_text(run.paused ? "继续" : "暂停");
  if (own)
    vars.set(workspace::TASK_STATUS_VAR,
             gallery::refreshed_task_status(active,
                                          vars.exists(workspace::TASK_STATUS_VAR) ? vars.get(workspace::TASK_STATUS_VAR)
                                                                                  : std::string(),
                                          run.end_status, run.closing_on_wire, run.worker_alive,
                                          run.stopping_on_wire));
  const std::string& link = task_page->path("task_unfinished_link");
  const bool linked = tk.eval({"winfo", "manager", link}) == "pack";
  if (own && !active && !run.unfinished_folder.empty()) {
    if (!linked) tk.eval({"pack", link, "-anchor", "w", "-pady", ui::Obj::list({0, 5}), "-after",
                          task_page->path("task_status_label")});
  } else if (linked) {
    tk.eval({"pack", "forget", link});
  }
}

}  // namespace kestrune
