/*
 * Turns the window's text fields into a settings record and into the fixed values and tasks of a
 * run. check_start yields either a Refusal or RunValues; the task builders then pair prompts with
 * images, and assign_outputs gives each task its file. From a finished task, request_payload makes
 * the body to send and task_key the name its job is remembered by. The order matters: output_stem
 * reads the index and image, and task_key reads the repeat number, which the builders set. The
 * settings functions and the start checks read number boxes through the same box_integer.
 */
#include "mainwindow/video_window/video_window_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/json_truth.h"
#include "core/settings_file.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/prompts/prompt_paragraphs.h"
#include "generation/video/video_image_data_uri.h"
#include "generation/video/video_task_client.h"
#include "generation/video/video_tasks.h"
#include "mainwindow/settings/dependent_rules.h"
#include "records/client_messages.h"

namespace kestrune::video_window {

namespace {

// A stored count: `fallback` when absent, not set or not a whole number.
long long stored_count(const ojson& record, std::string_view key, long long fallback) {
  const ojson* value = settings_value(record, key);
  if (!value) return fallback;
  try {
    return json_count(*value, fallback, key);
  } catch (const Error&) {
    // A hand-edited value that is no number: the window still opens.
    return fallback;
  }
}

// Only keys that `record` lacks are copied, so a value just written wins over the old one. A null
// `previous`, as on the first save, is no object and adds nothing.
void keep_fields(ojson& record, const ojson& previous, std::span<const std::string_view> keys) {
  if (!previous.is_object()) return;
  for (std::string_view key : keys) {
    const auto it = previous.find(key);
    if (it != previous.end() && !record.contains(key)) record[std::string(key)] = *it;
  }
}

// Lower-cased first, so "A.PNG" passes. Only the last suffix counts: "a.png.bak" does not.
bool has_reference_extension(const fs::path& path) {
  const std::string suffix = text::lower(path.extension().string());
  return suffix == ".png" || suffix == ".jpg" || suffix == ".jpeg" || suffix == ".webp";
}

Refusal refusal(std::string_view title, std::string_view message) {
  return {std::string(title), std::string(message)};
}

}  // namespace

// ---- the record ------------------------------------------------------------

OpeningValues opening_values(const ojson& settings, std::string_view main_output_dir) {
  const ojson* stored = settings_value(settings, RECORD_KEY);
  // A stored string, array or other non-object becomes an empty object, so the reads below fall
  // back just as they do for a missing record.
  const ojson record = stored && stored->is_object() ? *stored : ojson::object();
  OpeningValues v;
  v.mode = settings_stored_text(record, "mode", v.mode);
  v.model = settings_stored_text(record, "model", v.model);
  v.aspect_ratio = settings_stored_text(record, "aspect_ratio", v.aspect_ratio);
  // Not brought into range here: a stored 60 opens as 60, and check_start refuses it at the start.
  v.duration = stored_count(record, "duration", v.duration);
  v.resolution = settings_stored_text(record, "resolution", v.resolution);
  v.audio = settings_flag(record, "audio", true);
  // The clamp comes after the fallback: a stored 50 opens as 20 and a stored 0 as 1.
  v.concurrency = std::clamp<long long>(stored_count(record, "concurrency", MAX_CONCURRENCY), 1, MAX_CONCURRENCY);
  v.image_dir = settings_stored_text(record, "image_dir");
  v.output_dir = settings_stored_text(record, "output_dir", main_output_dir);
  // Bounded only from below: a stored -3 opens as 1, while 500 stays 500.
  v.prompt_count = std::max<long long>(1, stored_count(record, "prompt_count", v.prompt_count));
  v.prompts = settings_stored_text(record, "prompts");
  return v;
}

long long box_integer(std::string_view text, std::string_view what) { return int_variable_value(text, what); }

ojson window_record(const Fields& f, const ojson& previous) {
  ojson record = ojson::object();
  record["mode"] = f.mode;
  record["model"] = text::strip(f.model);
  record["aspect_ratio"] = f.aspect_ratio;
  // The number boxes throw before a record is returned, so a bad one leaves the caller's data as
  // it was. Ranges are not checked: "60" is stored as 60.
  record["duration"] = box_integer(f.duration, "时长");
  record["resolution"] = f.resolution;
  record["audio"] = f.audio;
  record["concurrency"] = box_integer(f.concurrency, "并发");
  record["image_dir"] = text::strip(f.image_dir);
  record["output_dir"] = text::strip(f.output_dir);
  record["prompt_count"] = box_integer(f.prompt_count, "任务数量");
  record["prompts"] = f.prompts;
  keep_fields(record, previous, MAIN_WINDOW_FIELDS);
  return record;
}

void keep_window_fields(ojson& record, const ojson& previous) { keep_fields(record, previous, WINDOW_FIELDS); }

ojson save_window_record(const Fields& fields, const fs::path& dir) {
  // Whatever lies outside RECORD_KEY is taken from the disk and written back, so settings saved
  // elsewhere since the window opened are not undone by stale values.
  ojson data = load_settings(dir);
  if (!data.is_object()) data = ojson::object();
  const ojson* previous = settings_value(data, RECORD_KEY);
  // The new record is finished before `data` is changed, because it still reads the old one
  // through `previous`. A bad number box throws here, ahead of the save.
  ojson record = window_record(fields, previous ? *previous : ojson());
  data[std::string(RECORD_KEY)] = std::move(record);
  save_settings(data, dir);
  return data;
}

// ---- the start -------------------------------------------------------------

std::variant<Refusal, RunValues> check_start(const Fields& f) {
  RunValues run;
  // The first failing check decides the refusal, so the order of the blocks below is the order in
  // which the user meets the problems.
  run.prompts = parse_text_prompt_paragraphs(f.prompts);
  if (run.prompts.empty()) return refusal("缺少提示词", "请至少输入一段视频提示词。");
  // Measured in code points, not bytes: 5000 common Chinese characters pass although they take
  // 15000 bytes in UTF-8. Prompts beyond the task limit are checked too.
  for (const std::string& prompt : run.prompts)
    if (static_cast<long long>(text::length(prompt)) > MAX_PROMPT_LENGTH)
      return refusal("提示词过长", "每条视频提示词不能超过5000字符。");
  run.model = text::strip(f.model);
  if (run.model.empty()) return refusal("缺少模型", "请输入视频模型名称。");
  if (auto key_refusal = video_key_refusal(run.model)) return refusal(VIDEO_KEY_REFUSAL_TITLE, *key_refusal);
  // One refusal covers all three boxes; the thrown text naming the box is dropped.
  try {
    run.duration = box_integer(f.duration, "时长");
    // Concurrency and task count are pulled into range instead of refused: "50" runs with 20
    // threads at most, and a task count of "0" becomes 1.
    run.concurrency = std::clamp<long long>(box_integer(f.concurrency, "并发"), 1, MAX_CONCURRENCY);
    run.limit = std::max<long long>(1, box_integer(f.prompt_count, "任务数量"));
  } catch (const Error&) {
    return refusal("参数错误", "时长、任务数量和并发必须是整数。");
  }
  // The duration is refused, not clamped. Decimals were already cut towards zero, so "15.9" passes
  // as 15 and "3.9" is refused as 3.
  if (run.duration < MIN_DURATION || run.duration > MAX_DURATION) return refusal("时长错误", "视频时长只能是4–15秒。");
  run.aspect_ratio = f.aspect_ratio;
  run.resolution = f.resolution;
  run.generate_audio = f.audio;
  const std::string output = text::strip(f.output_dir);
  if (output.empty()) return refusal("缺少输出目录", "请选择视频输出文件夹。");
  run.output_dir = fs::path(output);
  run.mode = f.mode;
  run.image_mode = f.mode == IMAGE_TO_VIDEO;
  // An empty folder text is let through here; reference_folder_refusal turns it down later.
  if (run.image_mode) run.image_dir = fs::path(text::strip(f.image_dir));
  return run;
}

std::optional<Refusal> reference_folder_refusal(const fs::path& folder) {
  // With `ec` a failing disk test reads as "does not exist" and is refused instead of thrown. A
  // plain file passes here, and scan_reference_images then finds nothing in it.
  std::error_code ec;
  if (folder.empty() || !fs::exists(folder, ec)) return refusal("缺少参考图", "请选择正确的参考图文件夹。");
  return std::nullopt;
}

Refusal no_images_refusal() { return refusal("缺少参考图", "文件夹中没有 png/jpg/webp 图片。"); }

std::vector<fs::path> scan_reference_images(const fs::path& folder, long long limit) {
  std::vector<std::pair<std::string, fs::path>> found;
  // A stack of folders still to read replaces recursion. The order of the visits does not matter,
  // since the result is sorted before the limit is applied.
  std::vector<fs::path> pending{folder};
  std::error_code ec;
  // This test follows links, so the chosen folder may itself be a link; only links below it are
  // left alone.
  if (!fs::is_directory(folder, ec)) return {};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // A read error part-way ends this folder only: images already found in it are kept and the
      // other pending folders are still read.
      if (ec) break;
      std::error_code entry_ec;
      // Asks about the entry itself, not a link's target. A link to a folder is therefore never
      // pushed, and a link back to a parent cannot make the walk endless.
      const fs::file_status own = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      if (fs::is_directory(own)) {
        pending.push_back(it->path());
        continue;
      }
      if (!has_reference_extension(it->path())) continue;
      // Here links are followed: a link to an image file counts, while a folder link named "x.png"
      // is dropped.
      if (!fs::is_regular_file(it->status(entry_ec)) || entry_ec) continue;
      found.emplace_back(text::lower(it->path().string()), it->path());
    }
  }
  // UTF-8 bytes compare in code point order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  // A negative limit would turn into a huge unsigned number, so it is raised to 0 first and yields
  // no images.
  const auto keep = static_cast<std::size_t>(std::max<long long>(0, limit));
  out.reserve(std::min(keep, found.size()));
  for (auto& entry : found) {
    if (out.size() >= keep) break;
    out.push_back(std::move(entry.second));
  }
  return out;
}

namespace {

// Counts tasks with equal prompt and image path in list order: prompts A, B, A get 1, 1, 2.
// task_key includes the number, so the two A tasks have different keys.
void number_repeats(std::vector<VideoTask>& tasks) {
  std::map<std::pair<std::string, std::string>, long long> seen;
  for (VideoTask& task : tasks)
    task.repeat = ++seen[{task.prompt, task.image ? task.image->string() : std::string()}];
}

}  // namespace

std::vector<VideoTask> text_video_tasks(const std::vector<std::string>& prompts, long long limit) {
  std::vector<VideoTask> tasks;
  // Three prompts with limit 10 give 3 tasks, with limit 0 still one; no prompts give none.
  const auto count = std::min(prompts.size(), static_cast<std::size_t>(std::max<long long>(1, limit)));
  tasks.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    tasks.push_back({static_cast<long long>(i) + 1, prompts[i], std::nullopt, {}, 1});
  number_repeats(tasks);
  return tasks;
}

std::vector<VideoTask> image_video_tasks(const std::vector<fs::path>& images, const std::vector<std::string>& prompts) {
  std::vector<VideoTask> tasks;
  // Without prompts the modulo below would divide by zero.
  if (prompts.empty()) return tasks;
  tasks.reserve(images.size());
  // Five images and two prompts pair up as 1, 2, 1, 2, 1. Prompts in excess of the images go
  // unused.
  for (std::size_t i = 0; i < images.size(); ++i)
    tasks.push_back({static_cast<long long>(i) + 1, prompts[i % prompts.size()], images[i], {}, 1});
  number_repeats(tasks);
  return tasks;
}

// Not unique by itself: a/cat.png and b/cat.jpg share the stem "cat", which is why assign_outputs
// goes through the reservations.
std::string output_stem(const VideoTask& task) {
  if (!task.image) return fmt::format("text_video_{:05d}", task.index);
  return safe_name(task.image->stem().string());
}

void assign_outputs(std::vector<VideoTask>& tasks, const fs::path& output_dir, OutputReservations::Lease& names) {
  for (VideoTask& task : tasks) task.output = names.reserve(output_dir / (output_stem(task) + ".mp4"));
}

// ---- one task --------------------------------------------------------------

ojson request_payload(const RunValues& run, const VideoTask& task) {
  ojson payload = ojson::object();
  payload["model"] = run.model;
  payload["prompt"] = task.prompt;
  payload["aspect_ratio"] = run.aspect_ratio;
  payload["duration"] = run.duration;
  payload["resolution"] = run.resolution;
  payload["audio"] = run.generate_audio;
  // Without an image the field is left out altogether, not sent as an empty list.
  if (task.image) {
    // Moved, never copied: the text may be 35 MB.
    ojson urls = ojson::array();
    urls.push_back(ojson(video_image_data_uri(*task.image)));
    payload["reference_image_urls"] = std::move(urls);
  }
  return payload;
}

std::string task_key(const RunValues& run, const VideoTask& task) {
  // A later run finds a job by building the same key again, so changing how these fields are
  // filled cuts off jobs stored under the old keys. The index and output path are left out:
  // reordering different prompts keeps their keys.
  VideoTaskKeyInput in;
  // Its own space of keys: the main window's video runs name their jobs
  // differently, and none of theirs may be taken for one of these.
  in.mode = std::string("视频窗口·") + std::string(task.image ? IMAGE_TO_VIDEO : TEXT_TO_VIDEO);
  in.model = run.model;
  // The cast loses nothing for values from check_start, which lie between 4 and 15.
  in.duration = static_cast<int>(run.duration);
  in.resolution = run.resolution;
  in.aspect_ratio = run.aspect_ratio;
  in.prefix = std::to_string(task.repeat);
  if (task.image) in.photos = {*task.image};
  in.task_prompt = task.prompt;
  in.audio = run.generate_audio;
  return video_task_key(in);
}

// ---- texts -----------------------------------------------------------------

std::string mode_hint(bool image_mode) {
  return image_mode ? "图生视频：每张图片生成1条视频" : "文生视频：每段提示词生成1条视频";
}

std::string start_status(std::size_t tasks) { return fmt::format("运行中：0/{}", tasks); }

// The worker passes `done` as successes plus failures: 3 of 10 with 2 and 1 reads "运行中：3/10 · 成功2
// · 失败1".
std::string running_status(long long done, std::size_t tasks, long long success, long long failed) {
  return fmt::format("运行中：{}/{} · 成功{} · 失败{}", done, tasks, success, failed);
}

std::string summary_line(std::string_view final_word, long long success, long long failed, long long unsent) {
  return fmt::format("{}：成功 {}，失败 {}，未提交 {}。", final_word, success, failed, unsent);
}

// Leaves out the unsent count, which only summary_line tells.
std::string final_status(std::string_view final_word, long long success, long long failed) {
  return fmt::format("{} · 成功{} · 失败{}", final_word, success, failed);
}

// Needs the output assigned. failed_line repeats the same number and file name, so the two log
// lines can be matched.
std::string submit_line(const VideoTask& task) {
  return fmt::format("提交第 {} 个任务：{}", task.index, task.output.filename().string());
}

std::string saved_line(const fs::path& saved) { return "完成并保存：" + saved.string(); }

std::string failed_line(const VideoTask& task, const std::exception_ptr& failure) {
  return failure_line(fmt::format("第 {} 个任务 {}", task.index, task.output.filename().string()), failure).str();
}

}  // namespace kestrune::video_window
