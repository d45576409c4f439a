// The half-price batch start and its worker's link to the window.
#include "mainwindow/run/batch_jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <memory>
#include <utility>

#include "batch/provider_jobs/job_files.h"
#include "batch/provider_jobs/job_retrieval.h"
#include "batch/provider_jobs/job_submission.h"
#include "core/error.h"
#include "core/image_tables.h"
#include "core/product_discovery.h"
#include "core/settings_file.h"
#include "generation/prompts/prompt_list.h"
#include "generation/sizes/size_model.h"
#include "generation/client/image_client_family.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/settings/window_settings.h"
#include "core/text.h"
#include "mainwindow/run/main_run_host.h"
#include "mainwindow/run/run_threads.h"
#include "mainwindow/window_names.h"
#include "platform/threads.h"
#include "records/client_messages.h"

namespace kestrune {

namespace names = window_names;

namespace batch_jobs {

namespace {

// Gives an empty string for settings that are no object, a missing key and a value that is not a
// string alike, so a number stored under the key reads as if nothing were filled in.
std::string text_of(const ojson& settings, std::string_view key) {
  if (!settings.is_object() || !settings.contains(key)) return {};
  const ojson& value = settings[std::string(key)];
  return value.is_string() ? value.get<std::string>() : std::string();
}

start_checks::Refusal warning(std::string title, std::string text) {
  return {start_checks::DialogKind::warning, std::move(title), std::move(text)};
}

}  // namespace

// Only decides and changes nothing itself; start_batch_job shows the refusal, hands over or
// submits. The checks run in a fixed order and the first that fails picks the one warning the user
// sees, so moving a check changes which message comes up when several settings are wrong.
Decision batch_start_decision(const ojson& settings, const start_checks::StartProbe& probe) {
  const std::string family = text_of(settings, "image_model_family");
  const bool text_mode = text_of(settings, "work_mode") == "文生图";
  // The search skips the first entry of FAMILIES, which therefore has to hold at least one. A
  // family that is empty or not in the list counts as not later and goes on to the other checks.
  const bool later_family = std::find(FAMILIES.begin() + 1, FAMILIES.end(), family) != FAMILIES.end();
  if (later_family && !text_mode) return warning("生成模式", "此模型请使用普通生成模式。");
  // Text mode leaves here for every family, so its format, provider, key, folders and prompts are
  // not looked at in this function.
  if (text_mode) return TextHandOver{};
  if (text_of(settings, "format") == "gif") return warning("GIF生成", "GIF请使用普通生成模式，半价批处理暂不支持。");
  const std::string provider = start_checks::required_text(settings, "provider");
  if (provider != "Gemini" && provider != "OpenAI" && provider != "中转站")
    return warning("半价模式暂不支持", "当前半价省钱模式仅支持 Gemini、OpenAI 和兼容接口。");
  if (start_checks::required_text(settings, "api_key").empty())
    return warning("缺少API Key", "请先填写 " + provider + " API Key。");
  const std::string input = start_checks::required_text(settings, "input_dir");
  // An empty folder names the current folder, which exists.
  if (!probe.is_dir(input.empty() ? std::string(".") : input)) return warning("输入错误", "输入文件夹不存在。");
  if (start_checks::required_text(settings, "output_dir").empty()) return warning("输出错误", "请选择输出文件夹。");
  // The start is refused in either mode when no prompt comes out; the prompt source only picks
  // which message tells the user where to look.
  if (probe.prompt_count(settings) == 0) {
    if (text_of(settings, "prompt_source_mode") == "手动10条提示词")
      return warning("缺少提示词", "请先填写至少 1 条图片提示词。");
    return warning("缺少内置提示词", "当前内置提示词组合没有生成出可用提示词，请检查一键出图选项。");
  }
  // OpenAI and 中转站 both give false here and so share the same submission thread name in
  // start_batch_job.
  return Submit{provider == "Gemini"};
}

// An unknown mode gives nullopt, on which apply_cost_mode leaves every field as it was. The values
// are text because they go straight into the window's variables.
std::optional<CostPresetValues> cost_preset_values(std::string_view mode_text) {
  const std::string mode = text::strip(mode_text);
  const CostModeConfig* cfg = find_cost_mode_config(mode);
  if (!cfg) return std::nullopt;
  // The preset stores one size, while the window holds a ratio and a level, so the size is split
  // back into those two.
  const SizeSelection selection = infer_image_size_selection(cfg->size);
  std::string delay = fmt::format("{}", cfg->delay);
  // A whole delay that prints as "2" becomes "2.0"; "1.5" already has its point, and an exponent
  // form is left alone because a suffix would spoil the number.
  if (delay.find_first_of(".e") == std::string::npos) delay += ".0";
  return CostPresetValues{mode,
                          selection.ratio_name,
                          selection.level,
                          std::string(cfg->quality),
                          std::to_string(cfg->max_refs),
                          std::to_string(cfg->retries),
                          delay,
                          fmt::format("已应用成本模式：{}。{}", mode, cfg->note)};
}

namespace {

// A string is shown bare, without JSON quotes; other values go through the JSON writer, with
// non-ASCII characters left readable. A missing key shows as "None", so the estimate never fails
// for want of a setting.
std::string shown_setting(const ojson& settings, std::string_view key) {
  if (!settings.is_object() || !settings.contains(key)) return "None";
  const ojson& value = settings[std::string(key)];
  return value.is_string() ? value.get<std::string>() : dumps(value, JsonStyle{.ensure_ascii = false});
}

}  // namespace

// Counts the lines that are not blank and plans one image for each, which is why the same total
// fills both places. For "a\n\nb" the starts are 0, 2 and 3, the middle line is empty, and the
// total is 2.
std::string text_estimate(std::string_view prompt_box, const ojson& settings) {
  std::size_t total = 0;
  // Tk's text box gives "\n" between lines; a stray "\r" is trimmed as white space.
  for (std::size_t at = 0; at <= prompt_box.size();) {
    // After the last newline find gives npos, and the minimum turns that into the end of the text,
    // so a last line without a newline is counted too.
    const std::size_t end = std::min(prompt_box.find('\n', at), prompt_box.size());
    if (!text::strip(prompt_box.substr(at, end - at)).empty()) ++total;
    // On the last line end equals the size, so this steps one past it and ends the loop; a start
    // equal to the size is still a valid, empty line.
    at = end + 1;
  }
  return fmt::format("模式：文生图\n提示词：{0} 条\n预计生成图片：{0} 张\n\n分辨率：{1}\n尺寸：{2}", total,
                     shown_setting(settings, "image_size_level"), shown_setting(settings, "size"));
}

// Every group is run with every prompt: 3 groups and 4 prompts give 12 images. Reference and retry
// limits are shown for information and do not enter the product.
std::string image_estimate(std::size_t groups, std::size_t prompts, const ojson& settings) {
  return fmt::format("产品组：{}\n每组提示词：{}\n预计生成图片：{} 张\n\n尺寸：{}\n每组最多参考图：{}\n失败重试次数：{}", groups,
                     prompts, groups * prompts, shown_setting(settings, "size"), shown_setting(settings, "max_refs"),
                     shown_setting(settings, "retries"));
}

}  // namespace batch_jobs

namespace {

// The window as a submission sees it: log and progress through the run host,
// everything else queued to the UI thread, so the remembered job and the
// buttons change only there, each whole.
class WindowJobHost : public batch::JobHost {
 public:
  // The run host is built on the same link, so both see the same window pointer and the same
  // mutex.
  explicit WindowJobHost(std::shared_ptr<MainRunLink> link)
      : link_(link), run_host_(std::make_shared<MainRunHost>(link, batch::WorkspaceAttributes{})) {}

  void log(std::string_view line) override { run_host_->log(line); }
  // The null test and the call happen under one hold of the mutex, so the pointer cannot be
  // changed between them by code that takes the same lock.
  void status(std::string_view line) override {
    std::lock_guard lock(link_->mutex);
    if (link_->app) link_->app->log_status(line);
  }
  void progress(std::optional<long long> maximum, std::optional<long long> value) override {
    run_host_->progress(maximum, value);
  }
  const std::atomic<bool>& stop_flag() const override { return run_host_->stop_flag(); }

  // Blocks the worker until the UI thread has recorded the job, so it must not be called on the UI
  // thread, where the queued call could not run while this one waits.
  void remember_job(const fs::path& job_file, const fs::path& manifest_file, const fs::path& output_dir) override {
    // A promise can only be moved, while a queued callback may need to be copied; the shared
    // pointer lets the callback carry it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> saved = done->get_future();
    {
      // The lock covers only the test and the queueing. It is released before the wait, so the UI
      // thread can take the mutex while the worker is blocked.
      std::lock_guard lock(link_->mutex);
      if (!link_->app) throw Error("主窗口已关闭，未能记录半价任务。");
      link_->app->worker_sender()([app = link_->app, done, job_file, manifest_file, output_dir] {
        try {
          // Set before the settings are written, so when the save fails the window still knows the
          // job for as long as it is open.
          app->run_control().set_current_batch_job_file(job_file);
          // Starts from the settings the window holds now, not from the snapshot the submission
          // began with, so changes made since then are not overwritten.
          ojson settings = app->window_settings().settings();
          batch::remember_job(settings, job_file, manifest_file, output_dir);
          app->window_settings().replace_settings(settings);
          save_settings(settings, app->runtime_dir());
          done->set_value();
        } catch (...) {
          // Carries the failure over to the waiting worker instead of letting it escape into the
          // UI thread's queue.
          done->set_exception(std::current_exception());
        }
      });
    }
    // A window that closes before its queue runs drops the call, and with it
    // the promise: the wait ends with a broken promise.
    try {
      // An error from the UI call, such as a failed save, is thrown again here and passes the
      // handler below, which takes only std::future_error, so it reaches the caller of
      // remember_job.
      saved.get();
    } catch (const std::future_error&) {
      throw Error("主窗口已关闭，未能保存设置。");
    }
  }

  // Queues the change and returns at once, unlike remember_job. It sets Start and Stop back from
  // the state start_batch_job gave them and enables the query button whatever the mode is.
  void final_buttons() override {
    std::lock_guard lock(link_->mutex);
    if (!link_->app) return;
    link_->app->worker_sender()([app = link_->app] {
      configure_widget(*app, names::START_BTN, {"-state", "normal"});
      configure_widget(*app, names::BATCH_QUERY_BTN, {"-state", "normal"});
      configure_widget(*app, names::STOP_BTN, {"-state", "disabled"});
    });
  }

  // Whether the button is enabled is worked out on the UI thread when the call runs, so it follows
  // the mode chosen by then.
  void refresh_query_button() override {
    std::lock_guard lock(link_->mutex);
    if (!link_->app) return;
    link_->app->worker_sender()([app = link_->app] { app->refresh_batch_query_button_state(); });
  }

  // Blocks the worker until the question is answered, so like remember_job it must run off the UI
  // thread. A window already gone when the question comes counts as no.
  bool ask_default_no(std::string_view title, std::string_view question) override {
    auto answered = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = answered->get_future();
    {
      std::lock_guard lock(link_->mutex);
      if (!link_->app) return false;
      // The title and question arrive as views, so the callback takes its own copies and does not
      // depend on the caller's storage.
      link_->app->worker_sender()(
          [app = link_->app, answered, title = std::string(title), question = std::string(question)] {
            try {
              answered->set_value(app->dialogs().ask_yes_no_default_no(title, question));
            } catch (...) {
              // A dialog that fails counts as no, so an error can never pass for consent.
              answered->set_value(false);
            }
          });
    }
    // A window that closes before its queue runs drops the question: no one
    // said yes.
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return false;
    }
  }

 private:
  std::shared_ptr<MainRunLink> link_;
  std::shared_ptr<MainRunHost> run_host_;
};

}  // namespace

// Collects the settings once, lets batch_start_decision judge them, and gives the worker that same
// snapshot, so edits made in the window during the submission do not reach it.
void ProductImageApp::start_batch_job() {
  // Looks at the window's run only. A result query is entered as a separate job and does not stop
  // a new submission here.
  if (run_control_->worker_alive()) return;
  ojson snapshot = settings_->collect();
  const batch_jobs::Decision decision = batch_jobs::batch_start_decision(snapshot, disk_probe());
  if (const auto* refusal = std::get_if<start_checks::Refusal>(&decision)) {
    dialogs().warning(refusal->title, refusal->text);
    return;
  }
  if (std::holds_alternative<batch_jobs::TextHandOver>(decision)) {
    // The snapshot may be moved away because the function returns right after.
    start_main_text_generation(std::move(snapshot));
    return;
  }
  // The decision is one of three kinds and the other two have returned above, so this get cannot
  // throw.
  const bool gemini = std::get<batch_jobs::Submit>(decision).gemini;
  const fs::path output_dir = fs::u8path(start_checks::required_text(snapshot, "output_dir"));
  // A folder that already exists is no error. One that cannot be created throws before the buttons
  // change or a run begins, so the controls keep their state.
  fs::create_directories(output_dir);
  save_settings(snapshot, runtime_dir());
  configure_widget(*this, names::START_BTN, {"-state", "disabled"});
  configure_widget(*this, names::BATCH_QUERY_BTN, {"-state", "normal"});
  configure_widget(*this, names::STOP_BTN, {"-state", "normal"});
  // Shared, because the worker's callback keeps the host alive after this function has returned.
  auto host = std::make_shared<WindowJobHost>(main_run_link());
  const long long run_id = run_control_->begin_job_run();
  spawn_run_thread(*this, gemini ? "GeminiBatchSubmit" : "OpenAIBatchSubmit", run_id,
                   // A creation whose answer never came may have been
                   // accepted and billed: the worker asks the provider first.
                   [host, snapshot = std::move(snapshot)] { batch::run_half_price_start(snapshot, *host); });
}

// The query button is enabled only while the half-price mode is chosen. The comparison is exact
// apart from surrounding white space.
void ProductImageApp::refresh_batch_query_button_state() {
  // The editor page's own build sets the button it holds.
  if (!editor_page_built()) return;
  try {
    const bool half_price =
        text::strip(variables().get(names::GENERATION_MODE_VAR)) == batch_jobs::HALF_PRICE_MODE;
    configure_widget(*this, names::BATCH_QUERY_BTN, {"-state", half_price ? "normal" : "disabled"});
  } catch (...) {
    // The button follows the mode when it can; nothing else depends on it.
  }
}

// Reports what is missing as log lines rather than dialogs, then asks for the latest recorded job
// on a thread of its own with a snapshot taken now.
void ProductImageApp::query_batch_result_now() {
  ojson snapshot = settings_->collect();
  // The refusals are the window's own guidance and name nothing from outside;
  // as failure lines the public wording would leave only an error code.
  const std::string provider = batch_jobs::text_of(snapshot, "provider");
  // The same three providers that batch_start_decision accepts; a provider added there needs
  // adding here, or its jobs could be submitted but not queried.
  if (provider != "Gemini" && provider != "OpenAI" && provider != "中转站") {
    log_status("查询结果失败：当前半价省钱模式仅支持 Gemini、OpenAI 和兼容接口。");
    return;
  }
  if (batch_jobs::text_of(snapshot, "api_key").empty()) {
    log_status("查询结果失败：缺少 " + provider + " API Key。");
    return;
  }
  const std::string output_dir = batch_jobs::text_of(snapshot, "output_dir");
  if (output_dir.empty()) {
    log_status("查询结果失败：请先选择输出文件夹。");
    return;
  }
  const std::optional<fs::path> job = run_control_->latest_batch_job_file(fs::u8path(output_dir));
  if (!job) {
    log_status("查询结果失败：没有找到本次提交的任务。请先使用半价省钱模式提交任务。");
    log_status("提示：提交成功后软件会自动记录任务，后续直接点“查询结果”即可。");
    return;
  }
  log_status("准备查询最近的任务文件：" + batch::path_text(*job));
  // Disabled before the thread starts, so a second click cannot begin a second query; the host
  // carries the calls that enable it again.
  configure_widget(*this, names::BATCH_QUERY_BTN, {"-state", "disabled"});
  // One of the window's jobs, not its run: a submission still running stays
  // the worker that Start and Stop look at.
  auto host = std::make_shared<WindowJobHost>(main_run_link());
  const bool gemini = provider == "Gemini";
  try {
    // The job token is taken before the thread starts and lives in its callback, so the query
    // counts as active work without a gap and stops counting when the callback is destroyed, also
    // if the query throws.
    platform::spawn_daemon(gemini ? "GeminiBatchQuery" : "OpenAIBatchQuery",
                           [host, gemini, job = *job, snapshot = std::move(snapshot),
                            token = run_control_->enter_job()] {
                             if (gemini)
                               batch::query_gemini_batch_result(job, snapshot, *host);
                             else
                               batch::query_openai_batch_result(job, snapshot, *host);
                           });
  } catch (...) {
    // With no thread started, no worker is left to restore the button, so it is done here before
    // the error goes on.
    refresh_batch_query_button_state();
    throw;
  }
}

void ProductImageApp::query_batch_result_dialog() { query_batch_result_now(); }

void ProductImageApp::apply_cost_mode() {
  auto& vars = variables();
  const auto values = batch_jobs::cost_preset_values(vars.get(names::COST_MODE_VAR));
  if (!values) return;
  vars.set(names::IMAGE_RATIO_VAR, values->ratio_name);
  vars.set(names::IMAGE_SIZE_LEVEL_VAR, values->level);
  // Called once both ratio and level are set, so the linked size is never worked out from a new
  // ratio and an old level.
  update_linked_image_size();
  vars.set(names::QUALITY_VAR, values->quality);
  vars.set(names::MAX_REFS_VAR, values->max_refs);
  vars.set(names::RETRIES_VAR, values->retries);
  vars.set(names::DELAY_VAR, values->delay);
  run_control_->update_cost_note();
  log(values->log_line);
}

// Reads and checks the settings on the UI thread, counts on a worker, and shows the result back on
// the UI thread. Text mode needs no folder scan and shows its box at once.
void ProductImageApp::estimate_tasks_dialog() {
  fs::path input;
  std::string group_mode;
  long long max_refs = 1;
  ojson snapshot;
  try {
    snapshot = settings_->collect();
    if (snapshot.value("work_mode", std::string()) == "文生图") {
      const auto box = widget(names::TEXT_PROMPT_TEXT);
      // Tk keeps a newline of its own at the end of a text widget, and "end-1c" leaves it out.
      // Without the widget the text is empty and the estimate is 0.
      const std::string text = box ? tk().eval({*box, "get", "1.0", "end-1c"}) : std::string();
      dialogs().info(std::string(batch_jobs::ESTIMATE_TITLE), batch_jobs::text_estimate(text, snapshot));
      return;
    }
    const std::string input_text = start_checks::required_text(snapshot, "input_dir");
    group_mode = start_checks::required_text(snapshot, "group_mode");
    // An empty folder names the current folder.
    input = input_text.empty() ? fs::path(".") : fs::u8path(input_text);
    // With an error code, a path that cannot be examined counts as missing and gets the warning
    // below instead of an exception.
    std::error_code ec;
    if (!fs::exists(input, ec)) {
      dialogs().warning("提示", "请先选择正确的输入文件夹。");
      return;
    }
    // Without the key the limit stays 1. An integer is taken as it is and text such as " 4 " is
    // parsed to 4; a value like 2.5 leaves parsed empty and ends in the error box.
    if (snapshot.contains("max_refs")) {
      const ojson& value = snapshot["max_refs"];
      std::optional<long long> parsed;
      if (value.is_number_integer()) parsed = value.get<long long>();
      if (value.is_string()) parsed = text::parse_int(text::strip(value.get<std::string>()));
      if (!parsed) throw Error(fmt::format("每组最多参考图不是整数：{}", value.dump()));
      max_refs = *parsed;
    }
  } catch (...) {
    dialogs().error("预估失败", public_display_text(std::current_exception()));
    return;
  }
  // A large folder takes a while to scan: the window stays responsive and the
  // box comes when the count is in.
  platform::spawn_daemon("TaskEstimate", [link = main_run_link(), input, group_mode, max_refs, snapshot] {
    // Holds the box to show, success or failure, and gets the window as an argument, so one
    // queueing step at the end serves both.
    std::function<void(ProductImageApp&)> show;
    try {
      const std::size_t groups = discover_product_groups(input, group_mode, max_refs).size();
      const std::size_t prompts = resolve_prompts_from_settings(snapshot).size();
      show = [text = batch_jobs::image_estimate(groups, prompts, snapshot)](ProductImageApp& app) {
        app.dialogs().info(std::string(batch_jobs::ESTIMATE_TITLE), text);
      };
    } catch (...) {
      // The error is turned into text here because the current exception exists only inside this
      // handler, while the box is shown later on another thread.
      show = [text = public_display_text(std::current_exception())](ProductImageApp& app) {
        app.dialogs().error("预估失败", text);
      };
    }
    // Taken only after the scan, so a slow folder does not hold up others that need the link. If
    // the window has gone by then, the result is dropped.
    std::lock_guard lock(link->mutex);
    if (link->app) link->app->worker_sender()([app = link->app, show] { show(*app); });
  });
}

}  // namespace kestrune
