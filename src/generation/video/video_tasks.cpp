/*
 * Turns what the user chose for a video run into tasks, request bodies, display lines and record
 * keys. Image groups or prompts first become VideoTask values. Reference labels then tie uploaded
 * pictures to their place in the prompt, and build_video_payload shapes the JSON body to the
 * fields each model family takes. video_task_key hashes a job's inputs into the text that names it
 * in the task records. Nothing is sent or written here; the disk is touched only to read photo
 * paths, sizes and times for the key.
 */
#include "generation/video/video_tasks.h"

#include <fmt/format.h>

#include <system_error>

#include "core/file_names.h"
#include "core/sha256_stream.h"
#include "core/text.h"
#include "core/uregex.h"
#include "core/video_models.h"
#include "core/video_requests.h"

namespace kestrune {

namespace fs = std::filesystem;

// A single prompt returns false even with one group, so image_video_tasks then leaves the task's
// prompt unset.
bool paragraphs_share_group(const std::vector<VideoProductGroup>& groups, const std::vector<std::string>& prompts,
                            bool use_template) {
  return !use_template && groups.size() == 1 && prompts.size() > 1;
}

std::vector<VideoTask> image_video_tasks(const std::vector<VideoProductGroup>& groups,
                                         const std::vector<std::string>& prompts, bool use_template) {
  std::vector<VideoTask> tasks;
  if (paragraphs_share_group(groups, prompts, use_template)) {
    const VideoProductGroup& group = groups.front();
    // Numbers start at 1: prefix "shoe" with three prompts gives shoe-prompt-00001 to
    // shoe-prompt-00003, all with the same pictures.
    for (std::size_t k = 0; k < prompts.size(); ++k)
      tasks.push_back({fmt::format("{}-prompt-{:05d}", group.prefix, k + 1), group.main, group.ordered, prompts[k]});
    return tasks;
  }
  // The prompts are not used on this path: nullopt leaves the choice of text to the caller. No
  // groups gives no tasks.
  for (const VideoProductGroup& group : groups) tasks.push_back({group.prefix, group.main, group.ordered, std::nullopt});
  return tasks;
}

std::vector<VideoTask> text_video_tasks(const std::vector<std::string>& prompts) {
  std::vector<VideoTask> tasks;
  for (std::size_t k = 0; k < prompts.size(); ++k)
    tasks.push_back({fmt::format("text_{:05d}", k + 1), std::nullopt, {}, prompts[k]});
  return tasks;
}

std::string shared_group_detail_line(const VideoProductGroup& group, std::size_t paragraphs) {
  std::vector<std::string> names;
  for (const fs::path& p : group.ordered) names.push_back(p.filename().string());
  return fmt::format("检测到1个参考图组（{}张）和 {} 段提示词：每段提示词均复用整组图片，共创建 {} 个视频任务。图片：{}",
                     group.ordered.size(), paragraphs, paragraphs, text::join(names, "、"));
}

std::string shared_group_log_line(const VideoProductGroup& group, std::size_t paragraphs) {
  return fmt::format("单组多提示词：已识别 {} 段，每段均使用同一组 {} 张参考图", paragraphs, group.ordered.size());
}

// `index` counts from 1. The capitalised sd7 form must match the tag build_video_payload writes
// into the prompt.
std::string reference_label(std::string_view model, std::size_t index) {
  if (is_sd7_video_model(model)) return fmt::format("@Image{}", index);
  if (is_grok_video_model(model) || is_keik_video_model(model) || is_omni_v2v_model(model) ||
      is_yman_video_model(model))
    return fmt::format("第{}张参考图", index);
  return fmt::format("@image{}", index);
}

// The paths must be in upload order, since position alone decides the label: a.png and b.png on an
// sd7 model give "@Image1=a.png；@Image2=b.png".
std::string reference_bindings(std::string_view model, const std::vector<fs::path>& reference_paths) {
  std::vector<std::string> items;
  for (std::size_t i = 0; i < reference_paths.size(); ++i)
    items.push_back(reference_label(model, i + 1) + "=" + reference_paths[i].filename().string());
  return text::join(items, "；");
}

std::string binding_sentence(const std::string& bindings) {
  return "参考图绑定（严格按上传顺序和原文件名识别用途，不得互换）：" + bindings + "。";
}

// The limit is inclusive: with 800, a length of 800 passes and 801 returns the message.
std::optional<std::string> prompt_length_error(std::string_view model, long long limit, std::string_view prompt) {
  const auto length = static_cast<long long>(text::length(prompt));
  if (length <= limit) return std::nullopt;
  return fmt::format("当前模型 {} 的提示词上限为 {} 字符，实际为 {} 字符；请缩短提示词或更换模型。", model, limit, length);
}

std::string video_output_name(std::string_view prefix) { return safe_name(prefix) + "-video.mp4"; }

ojson build_video_payload(const VideoBodyValues& v) {
  if (is_cang_seedance25_model(v.model))
    return build_cang_seedance25_payload(v.model, v.prompt, ojson(v.duration), v.aspect_ratio, v.video_uris);
  // This builder takes `resolution`, while the shared body below sends `api_resolution`.
  if (is_yman_video_model(v.model))
    return build_yman_video_payload(v.model, v.prompt, ojson(v.duration), v.resolution, v.aspect_ratio, v.video_uris);

  const bool omni = is_omni_v2v_model(v.model), sd7 = is_sd7_video_model(v.model), sd8 = is_sd8_video_model(v.model),
             keik = is_keik_video_model(v.model), grok = is_grok_video_model(v.model),
             sd5 = is_sd5_video_model(v.model), sd4 = is_sd4_video_model(v.model);
  ojson body = ojson::object();
  body["model"] = v.model;
  body["prompt"] = v.prompt;
  body["aspect_ratio"] = v.aspect_ratio;
  if (!omni) body["duration"] = v.duration;
  if (!(sd7 || sd8 || keik || omni)) body["resolution"] = v.api_resolution;
  // The empty branch keeps these families from falling through to the last one, which would add
  // "audio" to their body.
  if (omni || sd8 || keik) {
  } else if (sd7) {
    body["generate_audio"] = true;
    // This relay only knows the capitalised reference tag.
    static const Regex& tag = *new Regex("@image(\\d+)", Regex::icase);
    // Overwrites the prompt set above, keeping the number: "@image2" and "@IMAGE2" both become
    // "@Image2".
    body["prompt"] = tag.replace_all(v.prompt, [](const RegexMatch& m) { return "@Image" + m.str(1); });
  } else if (sd4 || sd5) {
    body["generate_audio"] = true;
  } else if (!grok) {
    body["audio"] = true;
  }
  if (!v.video_uris.empty()) {
    // A negative maximum is raised to 0 before the cast, which would otherwise make it huge. Five
    // addresses with a maximum of 3 send the first three; a maximum of 0 still writes the field,
    // as an empty array.
    const std::size_t count = std::min<std::size_t>(v.video_uris.size(), static_cast<std::size_t>(std::max(0, v.max_video_refs)));
    ojson refs = ojson::array();
    for (std::size_t i = 0; i < count; ++i) refs.push_back(v.video_uris[i]);
    body[keik ? "images" : grok ? "image_urls" : "reference_image_urls"] = refs;
    if (sd5) body["reference_mode"] = "media";
  }
  return body;
}

std::string video_summary_line(bool stopped, long long processed, long long success, long long failed) {
  return fmt::format("{}：已处理 {} 个，成功 {}，失败 {}", stopped ? "已停止新任务" : "视频任务结束", processed, success,
                     failed);
}

// Photos count by path, size and modification time, not content, so touching or reordering them
// changes the key.
std::string video_task_key(const VideoTaskKeyInput& in) {
  ojson photos = ojson::array();
  for (const fs::path& photo : in.photos) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(photo, ec);
    const fs::path& shown = ec ? photo : resolved;
    std::error_code size_ec, time_ec;
    const auto size = fs::file_size(shown, size_ec);
    const auto mtime = fs::last_write_time(shown, time_ec);
    // An unreadable photo gets -1 or 0 instead of raising an error.
    photos.push_back(ojson::array({shown.string(), size_ec ? -1 : static_cast<long long>(size),
                                   time_ec ? 0 : static_cast<long long>(mtime.time_since_epoch().count())}));
  }
  // One JSON array, so no two different inputs can write the same text.
  ojson fields = ojson::array({in.mode, in.model, in.duration, in.resolution, in.aspect_ratio, in.use_template,
                               in.prompt_template, in.language, in.prefix, photos, in.task_prompt});
  // Appended only when set, so a job without audio hashes eleven fields and can't match one with
  // twelve.
  if (in.audio) fields.push_back(*in.audio);
  Sha256Stream digest;
  // Invalid UTF-8 is replaced, as a strict dump would throw. Changing the field order or dump
  // format changes every key, and records stored under old keys would no longer be found.
  digest.update(fields.dump(-1, ' ', false, ojson::error_handler_t::replace));
  return digest.hex_digest();
}

}  // namespace kestrune
