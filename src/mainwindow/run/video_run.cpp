#include "mainwindow/run/video_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/error.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/used_folders.h"
#include "core/video_models.h"
#include "generation/prompts/prompt_paragraphs.h"
#include "generation/client/provider_errors.h"
#include "generation/video/pending_video.h"
#include "generation/video/video_groups.h"
#include "generation/video/video_prompt_writer.h"
#include "generation/video/video_reference_upload.h"
#include "generation/video/video_task_client.h"
#include "generation/video/video_tasks.h"
#include "mainwindow/run/start_flow.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"
#include "records/run_outcome.h"

namespace kestrune::video_run {

namespace {

start_checks::Refusal warning(std::string title, std::string text) {
  return {start_checks::DialogKind::warning, std::move(title), std::move(text)};
}

// The stored text of a choice, not trimmed: the normalisers accept only an
// exact option.
std::string stored_choice(const ojson& block, std::string_view key, std::string_view fallback) {
  const ojson* v = settings_value(block, key);
  return v && json_truthy(*v) ? json_text_form(*v) : std::string(fallback);
}

// What every task key of the run is taken over, without the task's own part.
VideoTaskKeyInput key_values(const VideoRun& run) {
  VideoTaskKeyInput in;
  in.mode = run.mode;
  in.model = run.model;
  in.duration = run.duration;
  in.resolution = run.resolution;
  in.aspect_ratio = run.aspect_ratio;
  in.use_template = run.use_template;
  in.prompt_template = settings_stored_text(run.video, "prompt_template");
  in.language = settings_stored_text(run.video, "language");
  return in;
}

// The task's own text: none when the template writes the prompt; in image
// to video, else its paragraph or the whole prompt box.
std::string own_prompt(const VideoRun& run, const VideoTask& task) {
  if (run.mode == IMAGE_TO_VIDEO) return run.use_template ? std::string() : task.task_prompt.value_or(run.extra_text);
  return task.task_prompt.value_or(std::string());
}

std::string task_key_of(const VideoRun& run, const VideoTask& task) {
  VideoTaskKeyInput in = key_values(run);
  in.prefix = task.prefix;
  in.photos = task.product_paths;
  in.task_prompt = own_prompt(run, task);
  return video_task_key(in);
}

std::vector<VideoTask> tasks_of(const VideoRun& run, const std::vector<VideoProductGroup>& groups) {
  return run.mode == IMAGE_TO_VIDEO ? image_video_tasks(groups, run.prompts, run.use_template)
                                    : text_video_tasks(run.prompts);
}

bool is_saved(const std::vector<SavedVideo>& saved, const std::string& task_key) {
  return std::any_of(saved.begin(), saved.end(), [&](const SavedVideo& v) { return v.task_key == task_key; });
}

// The keys of the run's tasks still to make that an earlier run sent without
// hearing the reply: those to ask about, and those the seller already chose
// not to send again.
struct SentWithoutReply {
  std::vector<std::string> ask;
  std::vector<std::string> held;
};

SentWithoutReply sent_without_reply(const VideoRun& run) {
  SentWithoutReply out;
  if (!any_sent_video()) return out;
  std::vector<VideoProductGroup> groups;
  if (run.mode == IMAGE_TO_VIDEO) groups = iter_video_product_groups(run.input_dir.value_or(fs::path()));
  for (const VideoTask& task : tasks_of(run, groups)) {
    const std::string key = task_key_of(run, task);
    if (is_saved(run.already_saved, key) || find_pending_video(key)) continue;
    if (!find_sent_videos(key).empty())
      out.ask.push_back(key);
    else if (held_by_answer(key))
      out.held.push_back(key);
  }
  return out;
}

}  // namespace

std::string video_run_key_of(const VideoRun& run) {
  VideoTaskKeyInput in = key_values(run);
  in.task_prompt = run.extra_text;
  return video_run_key(in, run.input_dir, run.output_dir);
}

std::string resume_videos_question(std::size_t saved, long long tasks) {
  const std::string count = tasks > 0 ? fmt::format("已保存 {} 个视频（共 {} 个）", saved, tasks)
                                      : fmt::format("已保存 {} 个视频", saved);
  return "上次使用相同输入和输出文件夹的视频任务没有正常结束，" + count +
         "。\n\n"
         "点‘是’：只制作还没保存的视频。\n"
         "点‘否’：已保存的视频也重新制作，会再次付费；原文件保留，新视频另存为新文件名。";
}

std::string unconfirmed_videos_question(std::size_t count) {
  return fmt::format(
      "上次使用相同输入的 {} 个视频任务已发送，但软件在收到回复前关闭，视频服务可能已经创建并计费这些任务。\n\n"
      "点‘否’：本次和以后都不重新提交这些视频，避免重复计费；可先到视频服务后台查看。\n"
      "点‘是’：重新提交这些视频，可能再次付费。\n\n"
      "您的选择会被记住，之后以相同输入开始时不再询问。",
      count);
}

std::variant<start_checks::Refusal, VideoRun> check_video_start(const ojson& settings, std::string_view prompt_box) {
  VideoRun run;
  run.mode = settings_stored_text(settings, "work_mode", TEXT_TO_VIDEO);
  if (const ojson* block = settings_value(settings, "video_generation"); block && block->is_object()) run.video = *block;
  run.use_template = run.mode == IMAGE_TO_VIDEO && settings_flag(run.video, "gpt_enabled", true);
  run.extra_text = text::strip(prompt_box);
  run.prompts = parse_text_prompt_paragraphs(run.extra_text);
  if (!run.use_template && run.prompts.empty())
    return warning("缺少提示词", "请至少输入一段视频提示词。未启用模板时，输入内容将原样提交。");

  const std::string output_text = settings_text(settings, "output_dir");
  if (output_text.empty()) return warning("缺少输出目录", "请选择输出文件夹。");

  run.model = settings_text(run.video, "model");
  if (run.model.empty()) return warning("缺少模型", "请输入视频模型名称。");
  // Before any photo is uploaded or prompt written: a key may not be borrowed.
  if (auto refusal = video_key_refusal(run.model)) return warning(std::string(VIDEO_KEY_REFUSAL_TITLE), *refusal);

  run.prompt_limit = is_sd5_video_model(run.model) ? 1200 : 5000;
  if (!run.use_template)
    for (const std::string& prompt : run.prompts)
      if (static_cast<long long>(text::length(prompt)) > run.prompt_limit)
        return warning("提示词过长", "当前模型每条视频提示词不能超过 " + std::to_string(run.prompt_limit) + " 字符。");

  const ojson* duration = settings_value(run.video, "duration");
  run.duration = normalize_video_duration(run.model, duration ? *duration : ojson(8));
  run.resolution = normalize_video_resolution(run.model, stored_choice(run.video, "resolution", "480p"));
  run.aspect_ratio = normalize_video_aspect(run.model, stored_choice(run.video, "aspect_ratio", "16:9"));
  run.api_resolution = run.resolution == "2K" ? "2k" : run.resolution;

  if (run.mode == IMAGE_TO_VIDEO) {
    const std::string input_text = settings_text(settings, "input_dir");
    std::error_code ec;
    const fs::path input = fs::u8path(input_text);
    if (input_text.empty() || !fs::exists(input, ec))
      return warning("缺少参考图", "请选择包含产品图、人物图或场景图的输入文件夹。");
    if (!has_video_image(input)) return warning("未发现图片", "文件夹内没有找到 JPG、PNG 或 WEBP 参考图。");
    run.input_dir = input;
  }
  run.output_dir = fs::u8path(output_text);
  return run;
}

void start_video_run(start_flow::RunState& state, const StartSteps& steps, const ojson& settings) {
  auto checked = check_video_start(settings, steps.prompt_text());
  if (const auto* refusal = std::get_if<start_checks::Refusal>(&checked)) {
    steps.warn(refusal->title, refusal->text);
    return;
  }
  auto run = std::make_shared<VideoRun>(std::move(std::get<VideoRun>(checked)));
  try {
    if (const std::optional<VideoRunRecord> earlier = find_video_run(video_run_key_of(*run))) {
      std::vector<SavedVideo> saved = videos_still_saved(*earlier, run->output_dir);
      if (!saved.empty() && steps.ask(RESUME_VIDEOS_TITLE, resume_videos_question(saved.size(), earlier->tasks)))
        run->already_saved = std::move(saved);
    }
    // The answer settles the records it was about: asked once, it holds at
    // every later start with the same input.
    SentWithoutReply sent = sent_without_reply(*run);
    if (!sent.held.empty())
      steps.log(fmt::format("上次已选择不重新提交的 {} 个视频任务，本次同样不提交。", sent.held.size()));
    run->unconfirmed = std::move(sent.held);
    if (!sent.ask.empty()) {
      const bool resend = steps.ask_default_no(UNCONFIRMED_VIDEOS_TITLE, unconfirmed_videos_question(sent.ask.size()));
      if (!resend) {
        for (const std::string& key : sent.ask) hold_sent_videos(key);
        run->unconfirmed.insert(run->unconfirmed.end(), sent.ask.begin(), sent.ask.end());
      }
    }
    fs::create_directories(run->output_dir);
    note_used_folders(run->input_dir.value_or(fs::path()), run->output_dir);
    steps.save_settings(settings);
  } catch (...) {
    // Nothing of the run exists yet: the run bar is still idle.
    steps.log(fmt::format("视频任务未能开始：{} [错误代码：{}]", public_display_text(std::current_exception()),
                          error_code(std::current_exception())));
    return;
  }
  run->names_lease = std::make_shared<OutputReservations::Lease>();
  const start_flow::NewRun fresh = start_flow::begin_run(state);
  run->run_id = fresh.run_id;
  run->stop_event = fresh.stop_event;
  steps.show_running();
  try {
    run->run_log_file = steps.new_run_log(run->mode);
    steps.start_worker(run);
  } catch (...) {
    steps.log(fmt::format("视频任务未能开始：{} [错误代码：{}]", public_display_text(std::current_exception()),
                          error_code(std::current_exception())));
    steps.hand_back(run->run_id);
  }
}

namespace {

struct RunCounts {
  long long processed = 0, success = 0, failed = 0;
  std::vector<std::string> codes;  // of the failed tasks
};

struct Worker {
  std::shared_ptr<batch::RunHost> host;
  std::function<void(const std::string&)> video_log;
  std::shared_ptr<const VideoRun> run;
  ReferenceLinkCache url_cache;
  std::optional<VideoRunRecorder> record;  // set once the task list is known

  // The worker's own lines: every name, prompt and path in them is shown as
  // written; failures come in through failure_reason, already worded.
  void emit(std::string_view line) const { host->write_run_log(run->run_log_file, own_line(line)); }
  void say(std::string_view line) const { video_log(own_line(line)); }
  VideoEmit emitter() const {
    return [host = host, file = run->run_log_file](const std::string& line) { host->write_run_log(file, line); };
  }
  // The bar spans the whole run, four steps a video, so that it follows each
  // settled video: one bar per video read full after the first of several.
  static constexpr long long STEPS_PER_VIDEO = 4;
  long long videos = 1;        // in the run
  long long videos_before = 0;  // settled before the current one
  void progress(long long step) const {
    host->progress(videos * STEPS_PER_VIDEO, videos_before * STEPS_PER_VIDEO + step);
  }


  // Puts the saved video on the run's record while its task is still on
  // the pending record.
  VideoSaved on_saved(const VideoTask& task, const std::string& task_key) {
    return [this, prefix = task.prefix, task_key](const fs::path& written) {
      if (record) record->saved({task_key, prefix, written.filename().string()});
    };
  }

  // The output file: never over an existing file nor a name another live run
  // may still save to.
  fs::path output_for(const std::string& prefix) const {
    const fs::path wanted = run->output_dir / fs::u8path(video_output_name(prefix));
    const fs::path chosen = run->names_lease->reserve(wanted);
    if (chosen != wanted) {
      emit("检测到同名视频，旧文件不会覆盖；本次保存为：" + chosen.filename().string());
      say("同名文件已避让：保存为 " + chosen.filename().string());
    }
    return chosen;
  }

  // The prompt the chat model writes from the product's photos, shown to it
  // inline: nothing is published yet. A prompt that cannot be written is
  // listed with the product, its reason and its code.
  std::string written_prompt(const VideoTask& task, const std::vector<fs::path>& photos, const std::string& additional) {
    std::vector<std::string> images;
    for (const fs::path& photo : photos) images.push_back(writer_reference_image(photo));
    try {
      return write_seedance_prompt(task.prefix, images, {}, run->video, additional, emitter());
    } catch (...) {
      say(fmt::format("{}：提示词未写成，参考图未上传、视频未发送 · {}", task.prefix,
                      failure_reason(std::current_exception())));
      throw;
    }
  }

  fs::path make_video(const VideoTask& task, std::size_t index) {
    const bool image_mode = run->mode == IMAGE_TO_VIDEO;
    const std::string additional = own_prompt(*run, task);
    if (image_mode) {
      say(fmt::format("分析产品：{}，主图 {}，同文件夹共 {} 张", task.prefix, task.main_path->filename().string(),
                            task.product_paths.size()));
    }
    const std::string task_key = task_key_of(*run, task);
    if (const std::optional<PendingVideo> pending = find_pending_video(task_key)) {
      // Paid for by an earlier run that never saved it: fetch, never resend.
      const std::string line = "发现未取回的视频任务，继续获取原结果，不重新提交：" + task.prefix;
      emit(line);
      say(line);
      const fs::path output_path = output_for(task.prefix);
      progress(3);
      return resume_pending_video(*pending, output_path, emitter(), run->stop_event, on_saved(task, task_key));
    }
    if (std::find(run->unconfirmed.begin(), run->unconfirmed.end(), task_key) != run->unconfirmed.end()) {
      // The seller chose so at this start or an earlier one.
      const std::string line = "上次已发送但未收到回复，本次不重新提交：" + task.prefix;
      emit(line);
      say(line);
      throw Error(std::string(UNCONFIRMED_SUBMISSION_TEXT), {.code = std::string(UNCONFIRMED_SUBMISSION_CODE)});
    }

    std::vector<fs::path> reference_paths;
    std::string bindings;
    int max_video_refs = 0;
    if (image_mode) {
      max_video_refs = video_max_references(run->model, run->resolution);
      // A group over the model's limit fails here, before anything is sent.
      reference_paths = video_reference_photos(*task.main_path, task.product_paths, max_video_refs);
      bindings = reference_bindings(run->model, reference_paths);
    } else {
      say(fmt::format("分析文生视频第 {} 条", index));
    }

    // The prompt, and its length, come before the photos are published:
    // published photos are world-readable and cannot be taken back, so a
    // product whose prompt cannot be written leaves nothing on the image host.
    std::string prompt;
    if (run->use_template) {
      prompt = written_prompt(task, reference_paths, additional);
    } else {
      prompt = text::strip(additional);
      emit("提示词模板未启用，原样使用当前模式的用户提示词：" + task.prefix);
    }
    if (image_mode) prompt = binding_sentence(bindings) + "\n" + prompt;
    if (auto too_long = prompt_length_error(run->model, run->prompt_limit, prompt)) throw Error(*too_long);
    progress(1);

    std::vector<std::string> video_uris;
    if (image_mode) {
      if (run->stop_event->is_set()) throw Error("任务已停止，未提交。");
      VideoReferenceUrls refs = video_freeimage_reference_urls(*task.main_path, task.product_paths, run->video,
                                                               emitter(), max_video_refs, &url_cache);
      video_uris = std::move(refs.urls);
      emit("参考图上传顺序 [" + task.prefix + "]：" + bindings);
      say(fmt::format("已上传 {} 张参考图：{}", video_uris.size(), bindings));
    }
    say((run->use_template ? "写词完成：" : "使用自写提示词：") + task.prefix + "，正在发送视频任务");
    progress(2);
    emit("最终视频提示词 [" + task.prefix + "]：\n" + prompt);

    const fs::path output_path = output_for(task.prefix);
    const ojson payload = build_video_payload({run->model, prompt, run->duration, run->resolution, run->api_resolution,
                                               run->aspect_ratio, video_uris, max_video_refs});
    host->log(own_line("发送任务：" + run->mode + " " + task.prefix));
    progress(3);
    return create_poll_download_video(payload, output_path, emitter(), run->stop_event, task_key,
                                      on_saved(task, task_key));
  }

  void run_task(const VideoTask& task, std::size_t index, RunCounts& counts) {
    progress(0);
    ++counts.processed;
    try {
      const fs::path path = make_video(task, index);
      if (path.empty()) throw Error("视频任务未返回本地文件");
      ++counts.success;
      say("完成：" + path.filename().string());
      host->add_preview(path);
      progress(4);
      host->log(own_line("完成：" + path.filename().string()));
      emit("成功：" + path.string());
    } catch (...) {
      ++counts.failed;
      counts.codes.push_back(error_code(std::current_exception()));
      const std::string line = failure_line(task.prefix, std::current_exception()).text();
      emit(line);
      say(line + "；继续下一个产品");
    }
  }

  void run_all() {
    // First, before anything is sent: the folders this start took.
    std::vector<std::pair<std::string, std::string>> folders;
    if (run->mode == IMAGE_TO_VIDEO) folders.emplace_back("图片文件夹", run->input_dir.value_or(fs::path()).string());
    folders.emplace_back("保存文件夹", run->output_dir.string());
    emit(used_folders_line(folders));
    std::vector<VideoProductGroup> groups;
    if (run->mode == IMAGE_TO_VIDEO) {
      groups = iter_video_product_groups(run->input_dir.value_or(fs::path()), [this](const std::string& l) { host->write_run_log(run->run_log_file, l); });
      if (paragraphs_share_group(groups, run->prompts, run->use_template)) {
        emit(shared_group_detail_line(groups.front(), run->prompts.size()));
        say(shared_group_log_line(groups.front(), run->prompts.size()));
      }
    }
    const std::vector<VideoTask> tasks = tasks_of(*run, groups);
    record.emplace(video_run_key_of(*run), run->mode, run->output_dir);
    try {
      record->begin(static_cast<long long>(tasks.size()), run->already_saved);
    } catch (...) {
      // The run goes on; only a kill before its end could then make a saved
      // video again.
      host->write_run_log(run->run_log_file,
                          "诊断：视频任务记录写入失败，任务继续：" + short_api_error(std::current_exception()));
    }
    if (!run->already_saved.empty()) {
      say(fmt::format("上次已保存 {} 个视频，本次只制作未完成的视频", run->already_saved.size()));
    }
    RunCounts counts;
    long long kept = 0;  // saved by an earlier run
    videos = std::max<long long>(1, static_cast<long long>(tasks.size()));
    for (std::size_t k = 0; k < tasks.size(); ++k) {
      if (run->stop_event->is_set()) break;
      videos_before = static_cast<long long>(k);
      if (const SavedVideo* saved = already_saved(tasks[k])) {
        ++kept;
        // Not made again, yet one of the run's results: shown with the others.
        const std::string line = "已保存，不再制作：" + tasks[k].prefix + "（" + saved->file + "）";
        emit(line);
        say(line);
        host->add_preview(run->output_dir / fs::u8path(saved->file));
        continue;
      }
      run_task(tasks[k], k + 1, counts);
    }
    // A run that went through its list ended; a stopped one stays on record
    // for the next start of the same input.
    if (!run->stop_event->is_set()) record->end();
    say(video_summary_line(run->stop_event->is_set(), counts.processed, counts.success, counts.failed));
    report_end(tasks.size(), counts, kept);
  }

  // The bar ends full only when every video is there; the status and the
  // window log say how many are not, and why.
  void report_end(std::size_t total, const RunCounts& counts, long long kept) const {
    if (total == 0) return;
    RunOutcome outcome;
    outcome.unit = "个";
    outcome.done = std::min(total, static_cast<std::size_t>(counts.success + kept));
    outcome.unfinished = total - outcome.done;
    std::tie(outcome.main_code, outcome.main_code_count) = most_common_code(counts.codes);
    outcome.stopped = run->stop_event->is_set();
    host->progress(static_cast<long long>(total), static_cast<long long>(outcome.done));
    if (outcome.unfinished > 0 || outcome.stopped) host->log_status(run_end_status(outcome));
    host->run_ended(run->run_id, outcome);
  }

  const SavedVideo* already_saved(const VideoTask& task) const {
    if (run->already_saved.empty()) return nullptr;
    const std::string key = task_key_of(*run, task);
    for (const SavedVideo& video : run->already_saved)
      if (video.task_key == key) return &video;
    return nullptr;
  }

  // The run bar belongs to the newest run: an older one leaves it alone.
  void finish() const {
    if (run->run_id != host->active_generation_run_id().load()) return;
    host->reset_run_controls(run->run_id);
  }
};

}  // namespace

void run_worker(std::shared_ptr<batch::RunHost> host, std::function<void(const std::string&)> video_log,
                std::shared_ptr<const VideoRun> run) {
  Worker worker{std::move(host), std::move(video_log), std::move(run), {}};
  try {
    worker.run_all();
  } catch (...) {
    worker.finish();
    throw;
  }
  worker.finish();
}

}  // namespace kestrune::video_run
