// Starting and stopping a run from the run bar: Start checks the settings and
// hands them to the run of the work mode, Stop ends submitting for whatever
// run is current.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "batch/batch_run.h"
#include "catalog/entry_catalog.h"
#include "core/product_discovery.h"
#include "core/settings_file.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/prompts/prompt_list.h"
#include "generation/sizes/image_client_sizes.h"
#include "mainwindow/run/main_run_host.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/run/run_threads.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/run/start_flow.h"
#include "mainwindow/run/text_run.h"
#include "mainwindow/run/video_run.h"
#include "mainwindow/run/workflow_seams.h"
#include "mainwindow/window_names.h"
#include "records/client_messages.h"
#include "records/run_outcome.h"

namespace kestrune {

namespace names = window_names;

namespace {

// The host of a new run: the window's link, the entrance state the task page
// left, and the catalogue's picture folders, inside which the references of a
// resumed task may lie.
std::shared_ptr<MainRunHost> run_host(ProductImageApp& app) {
  // Both the folders and the page attributes are copied into the host here, before the thread
  // exists: the host later answers from its own members and never has to ask the pages. Without a
  // catalogue the list stays empty.
  std::vector<fs::path> folders;
  if (const auto& catalog = app.pages().entry_catalog())
    for (const fs::path& folder : catalog->asset_roots()) folders.push_back(folder);
  return std::make_shared<MainRunHost>(app.main_run_link(), app.pages().task_page_attributes(), std::move(folders));
}

// What a new batch takes over from the folder's last batch: the results it
// saved when it was cut short, unless the user asks to make them again ("是",
// the default, makes only what is missing), and the tasks it sent without a
// confirmed result, held back unless the user asks to send them again ("否",
// the default, sends nothing for them).
struct CarriedOver {
  // Filled only when the user chose to make just the missing images; empty means nothing is
  // reused.
  std::vector<batch::SavedResult> saved;
  // Filled only when the user declined to send the tasks again; empty means no task is held back.
  std::vector<batch::UnconfirmedTask> held;
};

// Reads the folder's earlier batch and asks at most two questions, each only when there is
// something to decide, then logs each answer. Input folder and settings go into the lookup
// together with the output folder.
CarriedOver carried_over(ProductImageApp& app, const ojson& settings) {
  batch::EarlierBatch earlier;
  try {
    earlier = batch::earlier_batch(fs::u8path(start_checks::batch_output_folder(settings)),
                                   fs::u8path(text::strip(settings_text(settings, "input_dir"))), settings);
  } catch (const std::exception&) {
    // Records that cannot be read hold nothing this start could send twice.
    return {};
  }
  CarriedOver out;
  // Both conditions are needed: saved results of a batch that was not cut short raise no question
  // and are not carried over.
  if (earlier.ended_short && !earlier.saved.empty()) {
    const size_t count = earlier.saved.size();
    const bool only_missing = app.dialogs().ask_yes_no(std::string(start_flow::RESUME_IMAGES_TITLE),
                                                       start_flow::resume_images_question(count));
    app.log(start_flow::resume_images_line(count, only_missing));
    if (only_missing) out.saved = std::move(earlier.saved);
  }
  std::vector<batch::UnconfirmedTask>& tasks = earlier.unconfirmed;
  if (tasks.empty()) return out;
  const size_t count = tasks.size();
  // The question names both numbers. With three unconfirmed tasks of which two are fetchable it
  // gets (3, 2); the answer still covers all three, so "no" holds three and "yes" holds none.
  const auto fetchable =
      static_cast<size_t>(std::count_if(tasks.begin(), tasks.end(), [](const auto& t) { return t.fetchable; }));
  const bool resend = app.dialogs().ask_yes_no_default_no(std::string(start_flow::RESEND_TITLE),
                                                          start_flow::resend_question(count, fetchable));
  app.log(start_flow::resend_line(count, resend));
  if (!resend) out.held = std::move(tasks);
  return out;
}

}  // namespace

// Binds the start checks to the real disk. The path tests use the error_code overloads, so a path
// that cannot be examined reads as "not there" instead of throwing out of a check. Paths come in
// as UTF-8 text, hence u8path.
start_checks::StartProbe disk_probe() {
  start_checks::StartProbe probe;
  probe.exists = [](const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::u8path(path), ec);
  };
  probe.is_file = [](const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::u8path(path), ec);
  };
  probe.is_dir = [](const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::u8path(path), ec);
  };
  probe.image_count = [](const std::string& folder) { return list_images(fs::u8path(folder)).size(); };
  probe.prompt_count = [](const ojson& settings) { return resolve_prompts_from_settings(settings).size(); };
  probe.pixels = [](const std::string& size) { return parse_size_pixels(size); };
  return probe;
}

// Runs `body` on its own thread and keeps the link's worker mark in step with it. The mark is set
// before the thread exists: a body that ends at once must find its own number in the link, or its
// end would be ignored and the later mark would leave the window with a live worker forever.
void spawn_run_thread(ProductImageApp& app, std::string name, long long run_id, std::function<void()> body) {
  auto link = app.main_run_link();
  link->worker_started(run_id);
  try {
    // The job object moves into the thread's function, so it lives as long as that function does
    // and is given back if the thread cannot be started.
    auto job = app.run_control().enter_job();
    platform::spawn_daemon(std::move(name), [link, run_id, job = std::move(job), body = std::move(body)] {
      // Reports the end from a destructor, so that it follows the body on a normal return as well
      // as when an exception unwinds through here. It keeps its own share of the link, which may
      // outlive the window.
      struct Ended {
        std::shared_ptr<MainRunLink> link;
        long long run_id;
        ~Ended() { link->run_ended(run_id); }
      } ended{link, run_id};
      body();
    });
  } catch (...) {
    // No thread will report this end, so the mark set above is taken back here before the error
    // goes on.
    link->run_ended(run_id);
    throw;
  }
}

// Sends one Tk "configure" for a named widget, the options following as given: {"-state",
// "normal"} becomes widget, "configure", "-state", "normal". A widget that is not there is passed
// over, so callers need not know which pages are built.
void configure_widget(ProductImageApp& app, std::string_view name, ui::Words options) {
  const auto widget = app.widget(name);
  if (!widget) return;
  ui::Words words{*widget, "configure"};
  words.insert(words.end(), options.begin(), options.end());
  app.tk().eval(words);
}

// Also puts the pause button's label back to "暂停", whatever the ended run left on it. The progress
// bar is not touched and keeps showing how far the run came.
void ProductImageApp::show_run_bar_idle() {
  configure_widget(*this, names::START_BTN, {"-state", "normal"});
  configure_widget(*this, names::RESUME_BTN, {"-state", "normal"});
  configure_widget(*this, names::PAUSE_BTN, {"-state", "disabled", "-text", "暂停"});
  configure_widget(*this, names::STOP_BTN, {"-state", "disabled"});
}

// The bar for a batch of images; the text and video starts set their own buttons. Only the bar's
// value is reset here, its maximum stays as it was until something sets it.
void ProductImageApp::show_run_bar_running() {
  configure_widget(*this, names::START_BTN, {"-state", "disabled"});
  configure_widget(*this, names::RESUME_BTN, {"-state", "disabled"});
  refresh_batch_query_button_state();
  configure_widget(*this, names::PAUSE_BTN, {"-state", "normal", "-text", "暂停"});
  configure_widget(*this, names::STOP_BTN, {"-state", "normal"});
  configure_widget(*this, names::PROGRESS, {"-value", "0"});
}

// Shows why a start was refused, in the status and in a box. The mark it sets tells
// start_generation that the reason is already on display, so the general "not started" sentence
// does not replace it.
void RunControl::refuse_start(const start_checks::Refusal& refusal) {
  // The status first: the box waits for the seller, and the page's refresh
  // must not show the run as running or done meanwhile.
  start_refused_ = true;
  show_run_not_started(fmt::format("生成任务未开始：{}", refusal.text));
  if (refusal.kind == start_checks::DialogKind::info)
    app_.dialogs().info(refusal.title, refusal.text);
  else
    app_.dialogs().warning(refusal.title, refusal.text);
}

// Wraps the start flow so that each press ends either in a begun run or in a status that says none
// began. The flow returns no result; whether it began one is read from the link's latest run
// number, compared before and after.
void ProductImageApp::start_generation(bool resume) {
  const std::shared_ptr<MainRunLink> link = main_run_link();
  // Must be read before the flow runs, since a new thread overwrites it.
  const long long latest_run = link->latest_worker_run();
  RunControl& run = *run_control_;
  // A refusal left from an earlier press would otherwise pass for this one's and suppress its
  // status.
  run.forget_refusal();
  // The run this start began took its origin already; one that waits for the
  // configuration sync keeps it for when it begins; any other start leaves
  // none for the next.
  struct ForgetOrigin {
    RunControl& run;
    ~ForgetOrigin() {
      if (!run.config_sync_running()) run.forget_next_run_origin();
    }
  } forget_origin{run};
  // A start that begins no run thread (a refusal, a question answered no, a
  // failure before the thread) says so on the task page, which the launch
  // left on "正在生成，请等待。"; its end would otherwise read as a success.
  const auto began = [&] {
    // The run number catches a thread that already ended: with 4 before and 5 after, a run began
    // even if no worker is alive now. The other two cover a press during a going run and a start
    // waiting for the configuration sync, whose status must not be overwritten.
    return link->latest_worker_run() != latest_run || run.worker_alive() || run.config_sync_running();
  };
  try {
    start_generation_flow(resume);
  } catch (...) {
    // Only the status is written here; the exception goes on to the caller.
    if (!began()) run.show_run_not_started(fmt::format("生成任务未开始：{}", public_display_text(std::current_exception())));
    throw;
  }
  if (began()) return;
  if (run.start_was_refused()) return;  // its box showed it
  if (run.retrieving_results()) {
    run.show_run_not_started(fmt::format("生成任务未开始：{}", start_flow::RETRIEVING_RESULTS_TEXT));
  } else {
    run.show_run_not_started(std::string(RUN_NOT_STARTED_STATUS));
  }
}

// Supplies the window's side of a start as callbacks. The order in which they run, and whether
// they run, is decided by start_flow::start_generation, reached through RunControl::start.
void ProductImageApp::start_generation_flow(bool resume) {
  start_flow::StartSteps steps;
  steps.retrieving_results = [this] { return run_control_->retrieving_results(); };
  steps.server_enabled = [this] {
    const UpdateServices& services = run_control_->update_services();
    // The service is itself a function that may be unset; unset counts as not enabled.
    return services.server_enabled && services.server_enabled();
  };
  steps.worker_alive = [this] { return run_control_->worker_alive(); };
  steps.preflight = [this](bool again) { run_control_->preflight_generation_config(again); };
  steps.log = [this](std::string_view line) { log(line); };
  steps.set_pause_text = [this](std::string_view text) {
    configure_widget(*this, names::PAUSE_BTN, {"-text", std::string(text)});
  };
  steps.collect_settings = [this] { return settings_->collect(); };
  steps.work_mode_variable = [this] { return variables().get(names::WORK_MODE_VAR); };
  steps.probe = disk_probe();
  steps.show = [this](const start_checks::Refusal& refusal) { run_control_->refuse_start(refusal); };
  steps.start_video = [this](ojson settings) { start_main_video_generation(settings); };
  steps.start_text = [this](ojson settings) { start_main_text_generation(std::move(settings)); };
  steps.start_batch_job = [this] { start_batch_job(); };
  steps.prepare_batch = [this](const ojson& settings) {
    // Throws when the folder cannot be made, and then the settings are not saved either.
    fs::create_directories(fs::u8path(start_checks::batch_output_folder(settings)));
    settings_->save_remembering(settings);
  };
  steps.show_running = [this] {
    run_control_->show_new_run();
    show_run_bar_running();
  };
  // Shared by the next two steps: confirm_resend writes the user's answers, start_batch takes them
  // out. If no question step ran, it stays empty and the batch neither reuses results nor holds
  // tasks back.
  auto carried = std::make_shared<CarriedOver>();
  steps.confirm_resend = [this, carried](const ojson& settings) { *carried = carried_over(*this, settings); };
  // Moves the carried answers out of the shared record, so they serve one batch only. The host is
  // made here rather than in the thread, because it reads the pages.
  steps.start_batch = [this, carried](ojson settings, start_flow::NewRun run, bool resume_existing) {
    auto host = run_host(*this);
    batch::RunRequest request;
    request.held_tasks = std::move(carried->held);
    request.carried_results = std::move(carried->saved);
    request.settings = std::move(settings);
    request.stop_event = run.stop_event;
    request.run_id = run.run_id;
    request.resume_existing = resume_existing;
    spawn_run_thread(*this, "批量生成", run.run_id,
                     [host, request = std::move(request)]() mutable {
                       // The request is moved out of the closure, which is why the lambda is
                       // mutable and its body is good for a single call.
                       batch::run_generation(host, std::move(request), make_workflow_seams());
                     });
  };
  run_control_->start(steps, resume);
}

void ProductImageApp::stop_generation() {
  start_flow::StopSteps steps;
  steps.show_idle = [this] { show_run_bar_idle(); };
  steps.write_current_run_log = [this](std::string_view line) {
    // Without a current log file the line is dropped.
    if (const auto file = current_run_log_file()) write_run_log(*file, line);
  };
  run_control_->stop(steps);
}

// The window's side of a text-to-image start: text_run decides the order and calls back for
// questions, widgets and the thread.
void ProductImageApp::start_main_text_generation(ojson settings) {
  text_run::StartSteps steps;
  steps.prompt_text = [this]() -> std::string {
    // Tk's "end" includes the newline a text widget always keeps last, so an empty box yields a
    // newline, while a missing box yields an empty string.
    const auto box = widget(names::TEXT_PROMPT_TEXT);
    return box ? tk().eval({*box, "get", "1.0", "end"}) : std::string();
  };
  steps.prompt_count = [this] { return variables().get(names::TEXT_PROMPT_COUNT_VAR); };
  steps.warn = [this](std::string_view title, std::string_view text) {
    // Goes through refuse_start rather than straight to a box, so that start_generation counts it
    // as a refusal already shown.
    run_control_->refuse_start({start_checks::DialogKind::warning, std::string(title), std::string(text)});
  };
  steps.ask_default_no = [this](std::string_view title, std::string_view text) {
    return dialogs().ask_yes_no_default_no(std::string(title), std::string(text));
  };
  steps.ask = [this](std::string_view title, std::string_view text) {
    return dialogs().ask_yes_no(std::string(title), std::string(text));
  };
  steps.save_settings = [this](const ojson& s) { settings_->save_remembering(s); };
  steps.show_running = [this](long long prompts) {
    run_control_->show_new_run();
    configure_widget(*this, names::START_BTN, {"-state", "disabled"});
    configure_widget(*this, names::PAUSE_BTN, {"-state", "normal", "-text", "暂停"});
    configure_widget(*this, names::STOP_BTN, {"-state", "normal"});
    // The bar counts prompts: for 12 of them it runs from 0 to 12.
    configure_widget(*this, names::PROGRESS, {"-maximum", std::to_string(prompts), "-value", "0"});
  };
  steps.new_run_log = [this] { return new_run_log_file("文生图"); };
  steps.image_key = [this] { return settings_->selected_image_credential(); };
  steps.start_worker = [this](std::shared_ptr<const text_run::TextRun> run) {
    auto host = run_host(*this);
    spawn_run_thread(*this, "文生图", run->run_id, [host, run] { text_run::run_worker(host, run); });
  };
  steps.log = [this](std::string_view line) { log(line); };
  steps.hand_back = [this](long long run_id) {
    // A hand-back that comes late must not free the buttons of a newer run: one for run 6 while 7
    // is active changes nothing.
    if (run_id != run_control_->active_run_id()) return;
    run_control_->set_paused(false);
    show_run_bar_idle();
  };
  run_control_->start_text_run(steps, std::move(settings));
}

// Counterpart of the text start for video, fed from the same prompt box. It offers no pause and
// writes its lines to the video page's own pane.
void ProductImageApp::start_main_video_generation(const ojson& settings) {
  video_run::StartSteps steps;
  steps.prompt_text = [this]() -> std::string {
    const auto box = widget(names::TEXT_PROMPT_TEXT);
    return box ? tk().eval({*box, "get", "1.0", "end"}) : std::string();
  };
  steps.warn = [this](std::string_view title, std::string_view text) {
    run_control_->refuse_start({start_checks::DialogKind::warning, std::string(title), std::string(text)});
  };
  steps.ask = [this](std::string_view title, std::string_view text) {
    return dialogs().ask_yes_no(std::string(title), std::string(text));
  };
  steps.ask_default_no = [this](std::string_view title, std::string_view text) {
    return dialogs().ask_yes_no_default_no(std::string(title), std::string(text));
  };
  steps.save_settings = [this](const ojson& s) { settings_->save_remembering(s); };
  steps.show_running = [this] {
    run_control_->show_new_run();
    configure_widget(*this, names::START_BTN, {"-state", "disabled"});
    configure_widget(*this, names::PAUSE_BTN, {"-state", "disabled", "-text", "暂停"});
    configure_widget(*this, names::STOP_BTN, {"-state", "normal"});
    configure_widget(*this, names::PROGRESS, {"-mode", "determinate", "-maximum", "4", "-value", "0"});
    // Empties the pane of earlier lines. Tk ignores deletions in a disabled text widget, so it is
    // opened for the moment and closed again.
    if (const auto pane = widget(names::VIDEO_LOG_TEXT)) {
      tk().eval({*pane, "configure", "-state", "normal"});
      tk().eval({*pane, "delete", "1.0", "end"});
      tk().eval({*pane, "configure", "-state", "disabled"});
    }
  };
  steps.new_run_log = [this](std::string_view mode) { return new_run_log_file(std::string(mode)); };
  steps.start_worker = [this](std::shared_ptr<const video_run::VideoRun> run) {
    auto host = run_host(*this);
    // Called from the run thread, so it keeps the link and not the window. The lock is held from
    // the check until the line is posted, so the window cannot cut the link in between; the pane
    // itself is touched only by the posted action.
    auto video_log = [link = main_run_link()](const std::string& line) {
      std::lock_guard lock(link->mutex);
      if (!link->app) return;
      link->app->worker_sender()([app = link->app, line] { app->append_video_log(line); });
    };
    spawn_run_thread(*this, "MainVideoGenerationWorker", run->run_id,
                     [host, video_log, run] { video_run::run_worker(host, video_log, run); });
  };
  steps.log = [this](std::string_view line) { log(line); };
  steps.hand_back = [this](long long run_id) {
    // As for text, only the active run may reset the bar; there is no pause to lift, since the
    // button stays disabled throughout.
    if (run_id != run_control_->active_run_id()) return;
    show_run_bar_idle();
  };
  run_control_->start_video_run(steps, settings);
}

}  // namespace kestrune
