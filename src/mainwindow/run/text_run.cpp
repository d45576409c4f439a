// The text-to-image run of the main window.
#include "mainwindow/run/text_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <tuple>
#include <utility>

#include "batch/task_run.h"
#include "core/builtin_service.h"
#include "core/error.h"
#include "core/sha256_stream.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/used_folders.h"
#include "generation/client/image_client.h"
#include "generation/client/image_client_save.h"
#include "generation/client/provider_errors.h"
#include "generation/client/text_batch_summary.h"
#include "generation/formats/midjourney_images.h"
#include "imaging/image_bytes_format.h"
#include "imaging/result_image.h"
#include "generation/prompts/prompt_assembly.h"
#include "generation/prompts/prompt_paragraphs.h"
#include "generation/prompts/prompt_params.h"
#include "generation/sizes/image_client_sizes.h"
#include "mainwindow/run/start_checks.h"
#include "mainwindow/run/start_flow.h"
#include "platform/worker_pool.h"
#include "records/client_messages.h"
#include "records/failures.h"
#include "records/generation_outcome.h"
#include "records/result_recovery.h"
#include "records/run_outcome.h"
#include "records/task_history.h"

namespace kestrune::text_run {

namespace {

// Serves as the upper limit of the `concurrency` setting and as its value when the setting is
// absent.
constexpr int kMaxThreads = 20;
// run_one polls the pause flag between waits of this length, so a lifted pause is noticed after at
// most about one slice.
constexpr auto kPauseSlice = std::chrono::milliseconds(200);

// Index 7 gives "text2image_00007"; the padding keeps names in number order when sorted as text,
// up to 99999.
std::string task_stem(std::size_t index) { return fmt::format("text2image_{:05d}", index); }

// The text after the first full-width colon, cut before the first " 第".
std::string name_part(std::string_view text, bool cut) {
  // The colon takes three bytes in UTF-8, so its size is added instead of 1. "提交任务：a.jpg 第1次"
  // gives "a.jpg" with the cut and "a.jpg 第1次" without; text lacking the colon gives an empty
  // name.
  const std::string_view colon = "：";
  const auto at = text.find(colon);
  std::string_view rest = at == std::string_view::npos ? std::string_view{} : text.substr(at + colon.size());
  if (cut) {
    const auto mark = rest.find(" 第");
    if (mark != std::string_view::npos) rest = rest.substr(0, mark);
  }
  return std::string(rest);
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> heads) {
  return std::any_of(heads.begin(), heads.end(), [&](std::string_view h) { return text.starts_with(h); });
}

}  // namespace

// JPEG cannot hold transparency, so a transparent background plans PNG names whatever format was
// selected.
std::string main_planning_format(std::string_view selected_format, std::string_view background_mode) {
  return normalize_image_background(background_mode) == "transparent" ? "png" : std::string(selected_format);
}

// Reserves two names per prompt, because the final format is known only from the received bytes.
// With numbers {2, 5} and the extension jpg, the first pass takes text2image_00002.jpg and
// text2image_00005.jpg, the second their .png partners. The paths the lease returns are the ones
// to use, and the lease must live as long as the names are needed.
NamePlan plan_output_names(const fs::path& folder, std::size_t count, std::string_view planning_format,
                           OutputReservations::Lease& lease, const std::vector<std::size_t>& numbers) {
  const std::string extension = ui_format_to_api_and_ext(planning_format).second;
  // Prompts beyond the end of `numbers` fall back to their own index, so an empty list numbers
  // them 1, 2, 3.
  const auto number = [&numbers](std::size_t i) { return i <= numbers.size() ? numbers[i - 1] : i; };
  NamePlan plan;
  for (std::size_t i = 1; i <= count; ++i)
    plan.output_paths.push_back(lease.reserve(folder / fs::u8path(task_stem(number(i)) + "." + extension)));
  for (std::size_t i = 1; i <= count; ++i) {
    const fs::path& output = plan.output_paths[i - 1];
    std::string suffix = output.extension().string();
    // Taking the character as unsigned matters: std::tolower has undefined behaviour for the
    // negative values a signed char can hold.
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
    plan.png_output_paths.push_back(
        suffix == ".png" ? output : lease.reserve(folder / fs::u8path(task_stem(number(i)) + ".png")));
  }
  return plan;
}

// Clamped while still a long long, so a huge setting cannot wrap when narrowed. 0 and -3 give 1,
// 500 gives 20, and a value that is no whole number throws, which run_worker reports as a failed
// start.
int run_concurrency(const ojson& settings) {
  const ojson* value = settings_value(settings, "concurrency");
  const long long wanted = value ? json_whole_number(*value, "concurrency") : kMaxThreads;
  return static_cast<int>(std::clamp<long long>(wanted, 1, kMaxThreads));
}

// Gives the short form of a line in a table-runner batch: "后台完成：a.png" becomes "完成：a.png". No
// value means that write_run_log leaves the line out of that log.
std::optional<std::string> runner_batch_line(std::string_view text) {
  if (text.starts_with("提交任务：")) return "发送：" + name_part(text, true);
  if (starts_with_any(text, {"完成：", "后台完成："})) return "完成：" + name_part(text, false);
  if (starts_with_any(text, {"失败：", "后台失败：", "平台内容政策拒绝：", "本地保存失败：", "连接中断："}))
    return "失败：" + name_part(text, true);
  if (text == "批量任务结束。") return "任务结束";
  if (text == "批量任务已停止。") return "任务已停止";
  return std::nullopt;
}

// Words a failure by its exception type. What none of the named handlers takes drops through the
// empty catch-all to the checks below the try, which tell a prompt that was not sent from one that
// was. `threshold` is just shown in the text and decides nothing here.
std::string failure_line(std::size_t index, const std::exception_ptr& failure, long long threshold) {
  try {
    std::rethrow_exception(failure);
  } catch (const SubmittedTaskError&) {
    return own_line(fmt::format("文生图第 {} 条未完成：{}", index, failure_reason(failure)));
  } catch (const ContentSafetyRejected&) {
    return own_line(fmt::format("文生图第 {} 条未完成，不重试生成：{}", index, failure_reason(failure)));
  } catch (const PrimaryRouteFailureLimitReached& e) {
    return fmt::format("1K主线路已连续失败 {} 次，已停止本批后续测试，所有图片规格均只使用一条线路：{}", threshold,
                       e.message());
  } catch (const CompletedResultPending& e) {
    std::string line = fmt::format("文生图第 {} 条已在服务端生成成功，但本机暂未能下载；已记录为待下载，停止重复提交。task_id={}",
                                   index, e.task_id);
    if (!e.result_url.empty()) line += "，result_url=" + e.result_url;
    return line;
  } catch (const GeneratedImageSaveError& e) {
    // The sentence is the program's: the file it could not write, with the
    // system's reason; worded whole it kept only its code.
    return own_line(fmt::format("文生图第 {} 条本地保存失败；图片未重新生成。原因：{}（错误代码：E-SAVE）", index,
                                save_failure_detail(e.message())));
  } catch (...) {
  }
  // Refused before it left: nothing of the prompt was sent or paid.
  if (const std::optional<std::string> why = not_submitted_reason(failure))
    return own_line(fmt::format("文生图第 {} 条未完成；未提交。原因：{}（错误代码：{}）", index, *why, NOT_SUBMITTED_CODE));
  return own_line(fmt::format("文生图第 {} 条未完成，仅提交一次：{}", index, failure_reason(failure)));
}

std::string start_failure_line(const std::exception_ptr& failure) {
  // Built, so that the window log, which words plain lines, shows it as it
  // stands: a reason worded twice kept only its code.
  return SellerLine("文生图任务未能开始：").reason(failure).str();
}

void write_run_log(batch::RunHost& host, const TextRun& run, std::string_view message) {
  if (!run.runner_batch) {
    host.write_run_log(run.run_log_file, message);
    return;
  }
  // A built line's names are the program's own and stay so in the short form.
  const std::string text = line_text(message);
  // line_text takes the marking off a built line, so a different size shows that the message was
  // built, and its short form is then marked again.
  if (const std::optional<std::string> line = runner_batch_line(text))
    host.write_run_log(run.run_log_file, text.size() == message.size() ? *line : own_line(*line));
}

// Provider and address come from the built-in service, whatever the record says. A missing size,
// quality or timeout throws, and run_worker turns that into a start that failed before anything
// was sent.
std::shared_ptr<MultiProviderImageClient> make_run_client(const TextRun& run,
                                                          std::function<void(const std::string&)> run_log) {
  const ojson& s = run.settings;
  const std::shared_ptr<const BuiltinServiceValues> builtin = builtin_service();
  ImageClientSettings c;
  c.provider = std::string(BUILTIN_PROVIDER);
  c.api_key = run.api_key;
  c.base_url = builtin->generation_url;
  c.model = settings_text(s, "model", builtin->model);
  c.size = normalize_openai_image_size(start_checks::required_text(s, "size"));
  c.quality = start_checks::required_text(s, "quality");
  c.background = run.background_mode;
  c.output_format = image_request_output_format(run.selected_format, run.background_mode);
  const ojson* timeout = settings_value(s, "timeout");
  if (!timeout) throw Error("设置缺少“timeout”。");
  c.timeout = *timeout;
  // Fits the wording of failure_line, which tells the user that a failed prompt was submitted
  // once.
  c.retries = 0;
  c.log_callback = std::move(run_log);
  // The lambda shares ownership of the stop event, so a client still at work after the run object
  // is gone can go on asking it.
  c.stop_event = [stop = run.stop_event] { return stop->is_set(); };
  // A GIF option that the controls leave empty is stored as null: absent.
  for (auto [key, target] : {std::pair{"gif_frame_count", &c.gif_frame_count},
                             std::pair{"gif_frame_duration_ms", &c.gif_frame_duration_ms}}) {
    const ojson* v = settings_value(s, key);
    if (v && !v->is_null()) *target = json_whole_number(*v, key);
  }
  return std::make_shared<MultiProviderImageClient>(std::move(c));
}

// This hash identifies a piece of paid work across starts: journals and saved-run records are
// matched by it. Changing the fields, their order, the fallbacks or the compact JSON form would
// make earlier work unrecognisable. Hashing a JSON array keeps the field borders, so "ab","c" and
// "a","bc" give different keys.
std::string text_task_key(const ojson& settings, std::string_view prompt) {
  const ojson fields = ojson::array({"文生图", text::strip(settings_text(settings, "output_dir")),
                                     settings_text(settings, "model"), settings_text(settings, "size"),
                                     settings_text(settings, "quality"), settings_text(settings, "format", "jpg"),
                                     settings_text(settings, "background", "正常"), std::string(prompt)});
  Sha256Stream digest;
  digest.update(dumps(fields, compact_style()));
  return digest.hex_digest();
}

// Covers all prompts in box order, so adding, removing or swapping a paragraph makes it another
// run. It has to be computed before carry_saved takes prompts out, or the next start of the same
// box would look under another key.
std::string text_run_key(const ojson& settings, const std::vector<std::string>& prompts) {
  ojson keys = ojson::array({"文生图_run"});
  for (const std::string& prompt : prompts) keys.push_back(text_task_key(settings, prompt));
  Sha256Stream digest;
  digest.update(dumps(keys, compact_style()));
  return digest.hex_digest();
}

// Besides appearing as text, this label is stored with each saved result and compared in
// carry_saved, so a new wording would cut the link to older records.
std::string text_task_label(std::size_t position) { return fmt::format("文生图第 {} 条", position); }

// Looks for pictures an interrupted run of the same box already saved and, if the user agrees,
// removes their prompts. `positions` must be as long as `prompts`, and both shrink together. An
// empty result means nothing was recorded, nothing is still on disk for these prompts, or the user
// wants all of them made again; in these cases both lists stay untouched.
std::vector<SavedRunResult> carry_saved(const std::function<bool(std::string_view title, std::string_view text)>& ask,
                                        const std::function<void(std::string_view line)>& log,
                                        const std::string& run_key, const fs::path& folder, const ojson& settings,
                                        std::vector<std::string>& prompts, std::vector<std::size_t>& positions) {
  std::optional<RunRecord> earlier;
  try {
    earlier = find_run_record(TEXT_IMAGE_RUNS_FOLDER, run_key);
  } catch (const std::exception&) {
    // Where the recovery folder cannot be made, no run kept a record there.
    return {};
  }
  if (!earlier) return {};
  // Only the prompts of this start, each at its own place in the box.
  std::vector<SavedRunResult> saved;
  // Two identical paragraphs share one task key. The label tells them apart by their place in the
  // box, and this mark stops one prompt from being claimed by two results.
  std::vector<bool> taken(prompts.size(), false);
  for (const SavedRunResult& result : results_still_saved(*earlier, folder)) {
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      if (taken[i] || result.prefix != text_task_label(positions[i]) ||
          result.task_key != text_task_key(settings, prompts[i]))
        continue;
      taken[i] = true;
      saved.push_back(result);
      break;
    }
  }
  if (saved.empty()) return {};
  const bool only_missing =
      ask(start_flow::RESUME_IMAGES_TITLE, start_flow::resume_images_question(saved.size()));
  log(start_flow::resume_images_line(saved.size(), only_missing));
  if (!only_missing) return {};
  std::vector<std::string> kept_prompts;
  std::vector<std::size_t> kept_positions;
  // With three prompts of which the second is saved, the first and third remain and positions
  // becomes {1, 3}, so logs and file names keep the numbers of the box.
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    if (taken[i]) continue;
    kept_prompts.push_back(std::move(prompts[i]));
    kept_positions.push_back(positions[i]);
  }
  prompts = std::move(kept_prompts);
  positions = std::move(kept_positions);
  return saved;
}

// Makes one picture from request to closed record. The file is written before the history and the
// ticket are settled, so a throw while saving leaves the ticket open and the received result can
// still be fetched.
fs::path generate_prompt_image(MultiProviderImageClient& client, const PromptImageJob& job) {
  const ojson& settings = *job.settings;
  const std::string size = start_checks::required_text(settings, "size");
  const std::string final_prompt =
      apply_generation_parameter_instructions(apply_canvas_size_instruction(job.prompt, size), settings);
  // Destination and task key are set before the request, because its journal is written before it
  // leaves and hold_unconfirmed later looks for that key. The key uses the prompt as typed, not
  // `final_prompt` with its added instructions, since a later start has just the typed text to
  // compute it from.
  client.reset_submission();
  client.set_result_destination(job.output_path, job.png_output_path, job.selected_format, size, job.background_mode)
      .set_task_key(text_task_key(settings, job.prompt));
  std::string bytes;
  try {
    bytes = client.generate_from_text(final_prompt);
  } catch (...) {
    batch::settle_generation_error(client, std::current_exception());
  }
  // The received bytes have a say in the format, which is why both a planned name and a PNG name
  // were reserved. The picture is resized in that format and then goes to the matching path.
  const std::string format = effective_image_output_format(job.selected_format, job.background_mode, bytes);
  bytes = resize_generated_image_bytes(bytes, size, format);
  const fs::path target = format == "png" ? job.png_output_path : job.output_path;
  save_generated_bytes_with_retry(target, bytes, SAVE_ATTEMPTS, save_pause_of(client.timing()));
  if (client.model_family() == MIDJOURNEY_FAMILY) save_four(client, target);
  // Reached after the file is on disk; completing the ticket earlier would give up the kept result
  // before the picture was saved.
  ImageRequestContext& context = client.request_context();
  task_history::update(context.last_history_id, ojson{{"download", "已保存"}});
  if (context.result_ticket) context.result_ticket->complete();
  return target;
}

namespace {

// Where the run's prompt `index` (from 1) stands in the prompt box: a run
// that makes only what an earlier one left names its prompts as the box does.
std::size_t text_box_position(const TextRun& run, std::size_t index) {
  // After carry_saved left positions {1, 3}, index 2 of the run is prompt 3 of the box. Without
  // positions the index stands for itself.
  return index <= run.positions.size() ? run.positions[index - 1] : index;
}

}  // namespace

// Several pool threads may fail to save at nearly the same time. The first reason stays and later
// ones are dropped.
void OutputRefusal::note(std::string reason) {
  std::lock_guard lock(mutex_);
  if (!reason_) reason_ = std::move(reason);
}

// Returns a copy made under the lock, so the caller can use it while other threads call note.
std::optional<std::string> OutputRefusal::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

// Runs on a pool thread. Pause, stop and an earlier write failure are looked at before the
// request, the last point at which the prompt costs nothing. `index` counts from 1 within this
// run, while the name lists count from 0.
fs::path run_one(batch::RunHost& host, const TextRun& run, MultiProviderImageClient& client, std::size_t index,
                 const std::string& prompt) {
  while (host.pause_flag().load() && !run.stop_event->is_set()) run.stop_event->wait_for(kPauseSlice);
  if (run.stop_event->is_set()) throw Error("任务已停止");
  // Once one picture could not be written, the prompts not yet sent are held back, since they
  // would be paid for and meet the same folder. Requests already under way go on.
  if (const std::optional<std::string> refused = run.output_refusal->reason())
    throw_not_submitted("输出文件夹无法写入，未发送：" + *refused);
  fs::path target;
  try {
    target = generate_prompt_image(
        client, PromptImageJob{&run.settings, prompt, run.names.output_paths.at(index - 1),
                               run.names.png_output_paths.at(index - 1), run.selected_format, run.background_mode});
  } catch (const GeneratedImageSaveError& e) {
    // Noted before the rethrow, so that prompts starting after this one see the refusal.
    run.output_refusal->note(save_failure_detail(e.message()));
    throw;
  }
  // Recorded after the file exists, with the same key and box label that carry_saved compares on
  // the next start. The record is unset when the start had no way to ask the user.
  if (run.record) {
    try {
      run.record->saved({text_task_key(run.settings, prompt), text_task_label(text_box_position(run, index)),
                         target.filename().string()});
    } catch (...) {
      // The picture is saved; only a run cut short before its end would make
      // it again.
      write_run_log(host, run, "诊断：文生图任务记录写入失败，任务继续：" + short_api_error(std::current_exception()));
    }
  }
  host.add_preview(target);
  // One request can yield several pictures. The loop starts at the second path because `target`
  // has already been shown.
  const ImageRequestContext& context = client.request_context();
  if (context.result_image_paths.size() > 1)
    for (auto it = context.result_image_paths.begin() + 1; it != context.result_image_paths.end(); ++it)
      host.add_preview(*it);
  return target;
}

namespace {

// One prompt's outcome, filled by its pool job.
struct PromptOutcome {
  // Means settled, not successful: it is also set when `failure` holds an exception.
  bool done = false;
  fs::path path;
  std::exception_ptr failure;
};

// The outcomes in prompt order, shared with the jobs, which may outlive the
// run's end.
struct PromptOutcomes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PromptOutcome> outcomes;
};

// A stopped run may end after a new one began. If run 4 comes here while run 5 is current, it
// returns, so it cannot lift the new run's pause or reset its controls.
void hand_back(batch::RunHost& host, const TextRun& run) {
  if (run.run_id != host.active_generation_run_id().load()) return;
  host.pause_flag().store(false);
  host.reset_run_controls(run.run_id);
}

// The end of the run: the bar shows what was saved, and the status and the
// window log say what did not finish and why.
void report_end(batch::RunHost& host, const TextRun& run, std::size_t total, long long successful,
                const std::vector<std::string>& codes) {
  RunOutcome outcome;
  // With 10 prompts and 7 saved, done is 7 and unfinished is 3. The max and min keep the unsigned
  // values from wrapping round.
  outcome.done = static_cast<std::size_t>(std::max(0LL, successful));
  outcome.unfinished = total - std::min(total, outcome.done);
  std::tie(outcome.main_code, outcome.main_code_count) = most_common_code(codes);
  // A picture received and then refused by the output folder stays whole in
  // its journal, for "继续取回旧结果".
  outcome.kept_results = static_cast<std::size_t>(std::count(codes.begin(), codes.end(), "E-SAVE"));
  outcome.stopped = run.stop_event->is_set();
  host.progress(static_cast<long long>(total), static_cast<long long>(outcome.done));
  // A run that saved everything and was not stopped adds no status line here; run_ended is still
  // told the outcome.
  if (outcome.unfinished > 0 || outcome.stopped) {
    const std::string status = run_end_status(outcome);
    host.log_status(status);
    write_run_log(host, run, own_line(status));
  }
  host.run_ended(run.run_id, outcome);
}

}  // namespace

// The worker's whole life: build the client, record the start, send the prompts through a pool,
// report them in box order and hand the controls back. A setup failure is reported and ends the
// function normally, while a failure in the main section is thrown again after the hand-back.
void run_worker(std::shared_ptr<batch::RunHost> host, std::shared_ptr<const TextRun> run, WorkerSeams seams) {
  auto run_log = [host, run](const std::string& line) { write_run_log(*host, *run, line); };
  std::shared_ptr<MultiProviderImageClient> client;
  int concurrency = 1;
  try {
    // An unset seam means the real implementation, here and for `task` below.
    client = seams.make_client ? seams.make_client(*run, run_log) : make_run_client(*run, run_log);
    concurrency = run_concurrency(run->settings);
  } catch (...) {
    // Nothing was sent: the user learns why, also on the task page's status,
    // and the run bar goes back.
    const std::string line = start_failure_line(std::current_exception());
    host->log(line);
    host->ended_early(public_display_text(line));
    hand_back(*host, *run);
    return;
  }
  // The default task holds the host by shared pointer, because a job in flight may outlast this
  // function.
  auto task = seams.task ? seams.task
                         : [host](const TextRun& r, MultiProviderImageClient& c, std::size_t index,
                                  const std::string& prompt) { return run_one(*host, r, c, index, prompt); };

  const std::size_t total = run->prompts.size();
  long long done = 0;
  long long successful = 0;
  std::vector<std::string> codes;  // of the failed prompts
  bool round_ran = false;
  std::exception_ptr section_failure;
  // First, before anything is sent: the folder this start took.
  run_log(own_line(used_folders_line({{"保存文件夹", text::strip(settings_text(run->settings, "output_dir"))}})));
  if (run->record) {
    try {
      run->record->begin(run->record_tasks, run->carried);
    } catch (...) {
      // The run goes on; only a run cut short before its end could then make
      // a saved picture again.
      run_log("诊断：文生图任务记录写入失败，任务继续：" + short_api_error(std::current_exception()));
    }
  }
  try {
    // A run stopped before this point sends nothing and skips report_end, but its summary is still
    // logged and its controls handed back.
    if (total > 0 && !run->stop_event->is_set()) {
      round_ran = true;
      run_log(fmt::format("文生图第 1 轮：处理 {} 条提示词。", total));
      auto landed = std::make_shared<PromptOutcomes>();
      // Sized before any job starts: each job writes to its own place, so the vector must not grow
      // while they run.
      landed->outcomes.resize(total);
      for (std::size_t i = 1; i <= total; ++i)
        host->log(fmt::format("发送任务：文生图第 {} 条", text_box_position(*run, i)));
      // A job in flight holds the run and the client it reaches; when the
      // run ends early the ones not yet begun are dropped.
      platform::WorkerPool pool(static_cast<int>(std::min<std::size_t>(concurrency, total)), "文生图任务",
                                platform::WorkerPool::OnClose::leave_running);
      pool.start_all();  // the threads that did start take every prompt
      for (std::size_t position = 0; position < total; ++position)
        pool.submit([landed, run, client, task, position]() mutable {
          // Whatever the task throws is stored and thrown no further. The loop below waits for
          // each position, so a job that left without marking its outcome would keep the run
          // waiting for ever.
          PromptOutcome outcome;
          try {
            outcome.path = task(*run, *client, position + 1, run->prompts[position]);
          } catch (...) {
            outcome.failure = std::current_exception();
          }
          outcome.done = true;
          // Let go of the run before it learns of the outcome: its end
          // waits for the last one, and nothing of it stays on this thread.
          task = nullptr;
          client.reset();
          run.reset();
          std::lock_guard lock(landed->mutex);
          // Stored under the mutex the reader's wait uses, so the reader cannot miss the change
          // between testing its condition and going to sleep.
          landed->outcomes[position] = std::move(outcome);
          landed->changed.notify_all();
        });
      // The lines keep the prompts' order; the bar counts every prompt that
      // settled, also while an earlier one still runs.
      std::size_t shown = 0;
      // If prompt 3 settles first while prompt 1 is awaited, the wait wakes with a count of 1, the
      // bar moves to 1 and the loop waits on. When position 3 is reached its outcome is already
      // there, and its line is logged at once.
      for (std::size_t position = 0; position < total; ++position) {
        PromptOutcome outcome;
        for (;;) {
          std::size_t settled = 0;
          {
            std::unique_lock lock(landed->mutex);
            auto count = [&] {
              return static_cast<std::size_t>(std::count_if(landed->outcomes.begin(), landed->outcomes.end(),
                                                            [](const PromptOutcome& o) { return o.done; }));
            };
            // The second condition wakes the loop for prompts that settle out of turn; without it
            // the bar would stand still until the awaited one ended.
            landed->changed.wait(lock, [&] { return landed->outcomes[position].done || count() > shown; });
            settled = count();
            // Copied under the lock and used after it is released, so logging and progress calls
            // do not hold up jobs that want to store their outcomes.
            if (landed->outcomes[position].done) outcome = landed->outcomes[position];
          }
          while (shown < settled) host->progress(std::nullopt, static_cast<long long>(++shown));
          if (outcome.done) break;
        }
        if (outcome.failure) codes.push_back(error_code(outcome.failure));
        ++done;
        if (!outcome.failure) ++successful;
        if (!outcome.failure) {
          const std::string name = outcome.path.filename().string();
          host->log(own_line("完成：" + name));
          run_log(own_line("成功：" + name));
          continue;
        }
        // The flag carries the exception type out of the handler, so the stop and the log line
        // that follow run outside it.
        bool route_limit = false;
        try {
          std::rethrow_exception(outcome.failure);
        } catch (const PrimaryRouteFailureLimitReached&) {
          route_limit = true;
        } catch (...) {
        }
        // Prompts that have not begun now end at the stop check in run_one. The loop goes on,
        // because those jobs still deliver outcomes that need to be counted and logged.
        if (route_limit) run->stop_event->set();
        // The limit as the configuration holds it now.
        run_log(failure_line(text_box_position(*run, position + 1), outcome.failure,
                             builtin_service()->fallback_failure_threshold));
      }
    }
    // A run that went through its prompts ended; a stopped one stays on
    // record for the next start of the same work.
    if (run->record && !run->stop_event->is_set()) run->record->end();
    run_log(text_batch_summary(static_cast<long long>(total), successful, done, run->stop_event->is_set()));
    if (round_ran) report_end(*host, *run, total, successful, codes);
  } catch (...) {
    // Kept instead of thrown on at once, so that the controls go back first and the window is not
    // left showing a run that has ended.
    section_failure = std::current_exception();
  }
  hand_back(*host, *run);
  if (section_failure) std::rethrow_exception(section_failure);
}

// Finds prompts that went out earlier without a confirmed result and asks whether to pay for them
// again. It returns false when holding them back leaves nothing to make, and the caller then ends
// the start. If the user refuses, the held prompts are removed from both lists.
bool hold_unconfirmed(const std::function<bool(std::string_view title, std::string_view text)>& ask,
                      const std::function<void(std::string_view line)>& log, const ojson& settings,
                      std::vector<std::string>& prompts, std::vector<std::size_t>* positions) {
  std::vector<std::string> keys;
  for (const std::string& prompt : prompts) keys.push_back(text_task_key(settings, prompt));
  std::vector<UnconfirmedJournal> journals;
  try {
    journals = unconfirmed_journals(std::set<std::string>(keys.begin(), keys.end()));
  } catch (const std::exception&) {
    // A journal is written before its request leaves: where the recovery
    // folder cannot be made, no request went out.
    return true;
  }
  if (journals.empty()) return true;
  std::set<std::string> unsure, fetchable;
  for (const UnconfirmedJournal& j : journals) {
    unsure.insert(j.task_key);
    if (j.fetchable) fetchable.insert(j.task_key);
  }
  // Counts prompts, not journals: two identical paragraphs share a key, so a single journal for it
  // counts as 2, the number of items that would be sent again or held back.
  const auto count = static_cast<std::size_t>(
      std::count_if(keys.begin(), keys.end(), [&](const std::string& k) { return unsure.count(k) > 0; }));
  const auto on_record = static_cast<std::size_t>(
      std::count_if(keys.begin(), keys.end(), [&](const std::string& k) { return fetchable.count(k) > 0; }));
  const bool resend = ask(start_flow::RESEND_TITLE, start_flow::resend_question(count, on_record));
  log(start_flow::resend_line(count, resend));
  if (resend) {
    // Each journal is released on its own, so one that fails does not keep the others from being
    // released.
    for (const UnconfirmedJournal& j : journals) {
      try {
        release_task_key(j.file);
      } catch (const std::exception&) {
        // The next start asks about it once more.
      }
    }
    return true;
  }
  std::vector<std::string> kept;
  std::vector<std::size_t> kept_positions;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    // `keys` was filled in prompt order and `prompts` has not changed since, so the same index
    // names the same paragraph in both.
    if (unsure.count(keys[i])) continue;
    kept.push_back(std::move(prompts[i]));
    if (positions && i < positions->size()) kept_positions.push_back((*positions)[i]);
  }
  prompts = std::move(kept);
  if (positions) *positions = std::move(kept_positions);
  return !prompts.empty();
}

// Prepares a text run on the window's side and hands it to a worker. Input checks and questions
// come first, then folder and settings, then the run object, and begin_run last, so an early
// return or a throw before it leaves the run state alone.
void start_text_run(start_flow::RunState& state, const StartSteps& steps, ojson settings) {
  std::vector<std::string> prompts = parse_text_prompt_paragraphs(steps.prompt_text());
  if (prompts.empty()) {
    steps.warn("缺少提示词", "请在顶部文生图提示词框中输入至少一个段落。");
    return;
  }
  long long count = 0;
  try {
    count = json_whole_number(ojson(steps.prompt_count()), "text_prompt_count");
  } catch (const Error&) {
    steps.warn("数量错误", "提示词数量必须是正整数。");
    return;
  }
  // Counts below 1 become 1, which also keeps a negative number from turning into a huge unsigned
  // limit. With 5 paragraphs and a count of 3, the first 3 are kept.
  const std::size_t limit = static_cast<std::size_t>(std::max(1LL, count));
  if (prompts.size() > limit) prompts.resize(limit);
  const std::string output_dir = text::strip(settings_text(settings, "output_dir"));
  if (output_dir.empty()) {
    steps.warn("输出错误", "请选择输出文件夹。");
    return;
  }
  const fs::path folder = fs::u8path(output_dir);
  // Filled with 1, 2, 3 after the cut to the limit, so the places match the paragraphs that
  // remain.
  std::vector<std::size_t> positions(prompts.size());
  std::iota(positions.begin(), positions.end(), std::size_t{1});
  // Taken before finished prompts are removed, so the record states the size of the whole work,
  // carried results included.
  const auto record_tasks = static_cast<long long>(prompts.size());
  std::shared_ptr<const RunRecorder> record;
  std::vector<SavedRunResult> carried;
  if (steps.ask) {
    // Computed from the full prompt list, before carry_saved may shorten it.
    const std::string run_key = text_run_key(settings, prompts);
    record = std::make_shared<const RunRecorder>(std::string(TEXT_IMAGE_RUNS_FOLDER), run_key, "文生图", folder);
    carried = carry_saved(steps.ask, steps.log, run_key, folder, settings, prompts, positions);
    if (prompts.empty()) {
      // Every picture of the box is saved: the work is done.
      record->end();
      steps.log("上次的图片都已保存，本次没有需要制作的图片。");
      return;
    }
  }
  // Asked after carry_saved, so that prompts whose pictures are kept raise no second question, and
  // before the folder is created, so a start that ends here has not yet saved its settings.
  if (steps.ask_default_no && !hold_unconfirmed(steps.ask_default_no, steps.log, settings, prompts, &positions))
    return;
  fs::create_directories(folder);
  note_used_folders({}, folder);
  steps.save_settings(settings);

  auto run = std::make_shared<TextRun>();
  run->selected_format = settings_text(settings, "format", "jpg");
  run->background_mode = settings_text(settings, "background", "正常");
  // The run owns the lease, so the reserved names stay taken as long as the worker or a job in
  // flight still holds the run.
  run->names_lease = std::make_shared<OutputReservations::Lease>();
  run->names = plan_output_names(folder, prompts.size(), main_planning_format(run->selected_format, run->background_mode),
                                 *run->names_lease, positions);
  run->positions = std::move(positions);
  run->record = std::move(record);
  run->record_tasks = record_tasks;
  run->carried = std::move(carried);
  // Has to be read before `settings` is moved into the run below, as do the format and background
  // above.
  run->runner_batch = start_checks::has_runner_job(settings);
  run->api_key = steps.image_key();
  run->prompts = std::move(prompts);
  run->settings = std::move(settings);

  // From here on the window counts a new run, so whatever fails afterwards must hand the controls
  // back.
  const start_flow::NewRun fresh = start_flow::begin_run(state);
  run->run_id = fresh.run_id;
  run->stop_event = fresh.stop_event;
  steps.show_running(static_cast<long long>(run->prompts.size()));
  // show_running has already switched the controls. If the log file or the thread cannot be made,
  // no worker exists to reset them, so it is done here under this run's number.
  try {
    run->run_log_file = steps.new_run_log();
    steps.start_worker(run);
  } catch (...) {
    steps.log(start_failure_line(std::current_exception()));
    steps.hand_back(run->run_id);
  }
}

}  // namespace kestrune::text_run
