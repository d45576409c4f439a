#pragma once
// The record of a video run that has not ended yet (a run record of
// generation/recovery/run_record.h): which of its videos are already saved.
// The pending-video records (pending_video.h) cover a video from the moment
// the relay names its task until it is saved; this record covers it
// afterwards. Records lie in the "video_runs" folder of the recovery folder.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "generation/recovery/run_record.h"
#include "generation/video/video_tasks.h"

namespace kestrune {

using SavedVideo = SavedRunResult;  // task_key: video_task_key of the task
using VideoRunRecord = RunRecord;

inline constexpr std::string_view VIDEO_RUNS_FOLDER = "video_runs";

// The key of a run: `values` as for video_task_key with no prefix, no photos
// and the whole prompt box as the task prompt, and the input and output
// folders (resolved). Photos enter only through each task's own key, so a
// photo changed since the earlier run makes its video unfinished again.
std::string video_run_key(const VideoTaskKeyInput& values, const std::optional<std::filesystem::path>& input_dir,
                          const std::filesystem::path& output_dir);

// "video_runs" in recovery_root() (or in `root`), created private.
inline std::filesystem::path video_run_root(const std::optional<std::filesystem::path>& root = std::nullopt) {
  return run_record_root(VIDEO_RUNS_FOLDER, root);
}

// The record of the run key, when one is there and reads as a record.
inline std::optional<VideoRunRecord> find_video_run(const std::string& run_key,
                                                    const std::optional<std::filesystem::path>& root = std::nullopt) {
  return find_run_record(VIDEO_RUNS_FOLDER, run_key, root);
}

// The record's videos still in place in `output_dir` under a plain file name.
inline std::vector<SavedVideo> videos_still_saved(const VideoRunRecord& record,
                                                  const std::filesystem::path& output_dir) {
  return results_still_saved(record, output_dir);
}

// The record of one video run as it goes.
class VideoRunRecorder : public RunRecorder {
 public:
  VideoRunRecorder(std::string run_key, std::string mode, std::filesystem::path output_dir,
                   std::optional<std::filesystem::path> root = std::nullopt)
      : RunRecorder(std::string(VIDEO_RUNS_FOLDER), std::move(run_key), std::move(mode), std::move(output_dir),
                    std::move(root)) {}
};

}  // namespace kestrune
