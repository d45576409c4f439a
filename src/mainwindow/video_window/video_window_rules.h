#pragma once
// The stand-alone video window's rules without a display: its record in
// settings.json, the checks of a run start, the run's task list and output
// names, each task's request body and key, and the texts of its log, status
// and summary. The window (video_window.h) is a thin view over these.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/file_names.h"
#include "core/json_text.h"

namespace kestrune::video_window {

namespace fs = std::filesystem;

inline constexpr std::string_view RECORD_KEY = "video_generation";
inline constexpr std::string_view TEXT_TO_VIDEO = "文生视频";
inline constexpr std::string_view IMAGE_TO_VIDEO = "图生视频";
inline constexpr std::string_view DEFAULT_MODEL = "seedance-2.0-fast";
inline constexpr std::string_view MODEL_CHOICES[] = {"seedance-2.0-fast", "seedance-2.0"};
inline constexpr std::string_view RATIO_CHOICES[] = {"16:9", "9:16", "1:1", "21:9", "3:4", "4:3"};
inline constexpr std::string_view RESOLUTION_CHOICES[] = {"480p", "720p"};
inline constexpr long long MAX_CONCURRENCY = 20;
inline constexpr long long MAX_PROMPT_LENGTH = 5000;  // code points
inline constexpr long long MIN_DURATION = 4;
inline constexpr long long MAX_DURATION = 15;

// The fields of the record that the main window's settings collection writes
// besides the ones both write, and those only this window writes; each writer
// keeps the other's.
inline constexpr std::string_view MAIN_WINDOW_FIELDS[] = {"gpt_enabled", "prompt_template", "language"};
inline constexpr std::string_view WINDOW_FIELDS[] = {"mode",       "concurrency",  "image_dir",
                                                     "output_dir", "prompt_count", "prompts"};

// ---- the record ------------------------------------------------------------

// What the window opens with.
struct OpeningValues {
  std::string mode{TEXT_TO_VIDEO};
  std::string model{DEFAULT_MODEL};
  std::string aspect_ratio = "16:9";
  long long duration = 8;
  std::string resolution = "720p";
  bool audio = true;
  long long concurrency = MAX_CONCURRENCY;
  std::string image_dir;
  std::string output_dir;
  long long prompt_count = 10;
  std::string prompts;
};

// The record under RECORD_KEY of `settings` (an empty one when absent or not an
// object) as the window opens with it. Texts come as stored; a missing
// output folder is `main_output_dir`, a stored empty one stays empty. The
// duration, the concurrency (then 1 to 20) and the task count (then at least
// 1) take their defaults when absent, not set, or not a whole number.
OpeningValues opening_values(const ojson& settings, std::string_view main_output_dir);

// The window's controls as they hold their text.
struct Fields {
  std::string mode;
  std::string model;
  std::string aspect_ratio;
  std::string duration;
  std::string resolution;
  bool audio = true;
  std::string concurrency;
  std::string image_dir;
  std::string output_dir;
  std::string prompt_count;
  std::string prompts;  // the text box's content without its own last line end
};

// A number box's text as an integer: a whole number, or a decimal one cut
// towards zero; throws kestrune::Error naming `what` for anything else.
long long box_integer(std::string_view text, std::string_view what);

// The record this window writes, in its order (model and folders trimmed,
// numbers as integers without ranges), followed by the main window's own
// fields of `previous` where it holds them. Throws kestrune::Error when a
// number box holds no integer.
ojson window_record(const Fields& fields, const ojson& previous);

// Appends this window's fields of `previous` (the record as it was) to the
// main window's `record` where `record` does not hold them.
void keep_window_fields(ojson& record, const ojson& previous);

// Reads settings.json of `dir` afresh, puts window_record() in it (the
// record it held counting as `previous`), writes it back and returns the
// whole object. Throws for a number box or a failed write; nothing is written
// when a box is at fault.
ojson save_window_record(const Fields& fields, const fs::path& dir);

// ---- the start -------------------------------------------------------------

// A refused start: a warning's title and message.
struct Refusal {
  std::string title;
  std::string message;
};

// What the start fixes for the whole run.
struct RunValues {
  std::string mode;  // as the mode variable holds it
  bool image_mode = false;
  std::vector<std::string> prompts;
  std::string model;
  long long duration = 8;
  long long concurrency = 1;
  long long limit = 1;  // tasks at most
  std::string aspect_ratio;
  std::string resolution;
  bool generate_audio = true;
  fs::path output_dir;
  fs::path image_dir;  // image to video only
};

// The checks of a start in their order, without touching the disk: prompts,
// their length, the model and whether a key may go to its relay, the three numbers, the duration's range and the
// output folder's text. The reference folder is checked after the output
// folder exists (reference_folder_refusal).
std::variant<Refusal, RunValues> check_start(const Fields& fields);

// The reference folder's refusal, or nothing when it exists.
std::optional<Refusal> reference_folder_refusal(const fs::path& folder);
// The refusal of a folder without images.
Refusal no_images_refusal();

// Every ".png", ".jpg", ".jpeg" and ".webp" file (any letter case) at any
// depth below `folder`, by full path in lower case (code point order), the
// first `limit` of them. Links to folders are not followed and folders that
// cannot be read are passed over; a file in place of the folder holds none.
std::vector<fs::path> scan_reference_images(const fs::path& folder, long long limit);

// One video of the run.
struct VideoTask {
  long long index = 1;  // from 1, no gaps
  std::string prompt;
  std::optional<fs::path> image;
  fs::path output;
  // The how-many-th task of the run with this prompt and image: two equal
  // paragraphs are two videos, each paid once.
  long long repeat = 1;
  // Sent by an earlier run that ended before the relay's reply, and not to
  // be sent again by this one: the seller chose so at the start.
  bool unconfirmed = false;
};

// Text to video: the first `limit` prompts, one task each.
std::vector<VideoTask> text_video_tasks(const std::vector<std::string>& prompts, long long limit);
// Image to video: one task per image, the prompts repeating in their order.
std::vector<VideoTask> image_video_tasks(const std::vector<fs::path>& images, const std::vector<std::string>& prompts);

// The task's file name without ".mp4": "text_video_" and the index in at least
// five digits, or safe_name of the image's stem.
std::string output_stem(const VideoTask& task);
// Each task's `output` in `output_dir`, through `names` (the run's own
// reservations joined to those of every live run). A failing disk test is
// raised.
void assign_outputs(std::vector<VideoTask>& tasks, const fs::path& output_dir, OutputReservations::Lease& names);

// ---- one task --------------------------------------------------------------

// The request body: model, prompt, aspect_ratio, duration, resolution, audio
// and, for a task with an image, reference_image_urls with its data URI.
// The image's refusal or read failure is raised.
ojson request_payload(const RunValues& run, const VideoTask& task);

// The key of the task's paid job: everything that decides the video (mode,
// model, ratio, duration, resolution, audio, prompt, the image's path, size and
// modification time) and the task's repeat number.
std::string task_key(const RunValues& run, const VideoTask& task);

// ---- texts -----------------------------------------------------------------

inline constexpr std::string_view IDLE_STATUS = "等待开始";
inline constexpr std::string_view STOPPING_STATUS = "正在停止新任务；已取得 task_id 的任务继续轮询并保存";
inline constexpr std::string_view STOP_LINE = "用户停止：不再提交新任务，已创建的异步任务继续轮询。";
inline constexpr std::string_view PENDING_LINE = "发现未取回的视频任务，继续获取原结果，不重新提交：";
inline constexpr std::string_view UNCONFIRMED_LINE = "上次已发送但未收到回复，本次不重新提交：";
inline constexpr std::string_view ALL_DONE = "全部结束";
inline constexpr std::string_view STOPPED_NEW = "已停止新任务";

std::string mode_hint(bool image_mode);
std::string start_status(std::size_t tasks);
std::string running_status(long long done, std::size_t tasks, long long success, long long failed);
// "<final>：成功 S，失败 F，未提交 U。"
std::string summary_line(std::string_view final_word, long long success, long long failed, long long unsent);
std::string final_status(std::string_view final_word, long long success, long long failed);
std::string submit_line(const VideoTask& task);
std::string saved_line(const fs::path& saved);
// The failure line of a task: its number and video file, the reason and the code.
std::string failed_line(const VideoTask& task, const std::exception_ptr& failure);

}  // namespace kestrune::video_window
