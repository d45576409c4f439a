#pragma once
// The pieces of a video run that decide what is sent, without sending it: the
// run's list of video tasks, how a prompt names its reference images, the
// output name, the request body of each model family, the summary, and the
// key that lets a started-again run find a video it has already paid for.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "generation/video/video_groups.h"

namespace kestrune {

// One video of a run.
struct VideoTask {
  std::string prefix;                            // base of the output name, label in every line
  std::optional<std::filesystem::path> main_path;  // none in text to video
  std::vector<std::filesystem::path> product_paths;  // main first; empty in text to video
  std::optional<std::string> task_prompt;          // the task's own paragraph
};

// Whether every paragraph becomes its own video over the one product group:
// the template off, exactly one group and more than one paragraph.
bool paragraphs_share_group(const std::vector<VideoProductGroup>& groups, const std::vector<std::string>& prompts,
                            bool use_template);

// Image to video: one task per group, or one per paragraph over the single
// group ("<prefix>-prompt-00001", ...) when paragraphs_share_group.
std::vector<VideoTask> image_video_tasks(const std::vector<VideoProductGroup>& groups,
                                         const std::vector<std::string>& prompts, bool use_template);
// Text to video: "text_00001", ... one per paragraph.
std::vector<VideoTask> text_video_tasks(const std::vector<std::string>& prompts);

// The run-log line and the video-log line that announce paragraphs sharing
// the one group.
std::string shared_group_detail_line(const VideoProductGroup& group, std::size_t paragraphs);
std::string shared_group_log_line(const VideoProductGroup& group, std::size_t paragraphs);

// How the prompt names the index-th reference image (from 1) for `model`.
std::string reference_label(std::string_view model, std::size_t index);
// "<label1>=<file name>；<label2>=<file name>" in upload order.
std::string reference_bindings(std::string_view model, const std::vector<std::filesystem::path>& reference_paths);
// The sentence that binds the uploads to the prompt, put before it.
std::string binding_sentence(const std::string& bindings);

// The task's failure text when `prompt` has more than `limit` code points.
std::optional<std::string> prompt_length_error(std::string_view model, long long limit, std::string_view prompt);

// safe_name(prefix) + "-video.mp4".
std::string video_output_name(std::string_view prefix);

// What the request body is built from.
struct VideoBodyValues {
  std::string model;
  std::string prompt;
  int duration = 8;
  std::string resolution;      // as chosen ("2K")
  std::string api_resolution;  // as sent in the common body ("2k")
  std::string aspect_ratio;
  std::vector<std::string> video_uris;
  int max_video_refs = 0;
};

// The request body of the model's family: the seedance 2.5 and yman builders
// unchanged, else the common body (fields in their order).
ojson build_video_payload(const VideoBodyValues& values);

// "<status>：已处理 N 个，成功 S，失败 F" with the status by the stop event.
std::string video_summary_line(bool stopped, long long processed, long long success, long long failed);

// What a task key is taken over: everything that decides the video sent,
// except the prompt the template writer would write (the same input may be
// written differently the second time, yet it is the same paid job).
struct VideoTaskKeyInput {
  std::string mode;
  std::string model;
  int duration = 8;
  std::string resolution;
  std::string aspect_ratio;
  bool use_template = false;
  std::string prompt_template;
  std::string language;
  std::string prefix;
  std::vector<std::filesystem::path> photos;  // resolved; size and modification time are read
  std::string task_prompt;                    // the task's own text as typed
  // Whether the video has sound, for a run that lets the user choose; a run
  // that does not leaves it unset, and its keys stay as they were.
  std::optional<bool> audio;
};

// 64 lower-case hexadecimal digits. A photo that cannot be read enters with
// its path alone.
std::string video_task_key(const VideoTaskKeyInput& input);

}  // namespace kestrune
