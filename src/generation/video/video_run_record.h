#pragma once
// The record of a video run that has not ended yet: which of its videos are
// already saved. The pending-video records (pending_video.h) cover a video
// from the moment the relay names its task until it is saved; this record
// covers it afterwards, so that a run cut short by a kill or a crash knows,
// when it is started again with the same input and output folder, which
// videos were paid for and saved. It is written when the run has its task
// list and again as each video is in place, and removed when the run went
// through all its videos without being stopped. It holds no key.
//
// Records are JSON files named by the run's key (64 hexadecimal digits) in
// the "video_runs" folder of the recovery folder (records/result_recovery.h).
// Writes of one process are serialised: two runs of the same input (one
// stopped and still fetching, one started after it) add to one record
// without losing each other's videos.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "generation/video/video_tasks.h"

namespace kestrune {

struct SavedVideo {
  std::string task_key;  // video_task_key of the task
  std::string prefix;    // the task's label
  std::string file;      // the saved video's name in the output folder
};

struct VideoRunRecord {
  std::string run_key;
  std::string mode;
  std::string output_dir;
  long long tasks = 0;  // how many videos the run makes
  std::vector<SavedVideo> saved;
  std::string started_at;  // local ISO 8601 time with offset
  std::string updated_at;

  ojson to_json() const;
};

// The key of a run: `values` as for video_task_key with no prefix, no photos
// and the whole prompt box as the task prompt, and the input and output
// folders (resolved). Photos enter only through each task's own key, so a
// photo changed since the earlier run makes its video unfinished again.
std::string video_run_key(const VideoTaskKeyInput& values, const std::optional<std::filesystem::path>& input_dir,
                          const std::filesystem::path& output_dir);

// "video_runs" in recovery_root() (or in `root`), created private.
std::filesystem::path video_run_root(const std::optional<std::filesystem::path>& root = std::nullopt);

// The record of the run key, when one is there and reads as a record.
std::optional<VideoRunRecord> find_video_run(const std::string& run_key,
                                             const std::optional<std::filesystem::path>& root = std::nullopt);

// The record's videos still in place in `output_dir` under a plain file name.
std::vector<SavedVideo> videos_still_saved(const VideoRunRecord& record, const std::filesystem::path& output_dir);

// The record of one run as it goes. Each call writes the whole record
// atomically (flushed) or raises; a failed write leaves the previous record.
class VideoRunRecorder {
 public:
  VideoRunRecorder(std::string run_key, std::string mode, std::filesystem::path output_dir,
                   std::optional<std::filesystem::path> root = std::nullopt);

  // Writes the run's record afresh: `tasks` videos, of which `carried` were
  // saved by the earlier run and are not made again. An earlier record that
  // does not parse is moved aside first.
  void begin(long long tasks, const std::vector<SavedVideo>& carried);
  // Adds a saved video to the record on disk. Nothing once the record is
  // gone: a run of the same input that ended meanwhile removed it.
  void saved(SavedVideo video);
  // The run went through all its videos: the record goes.
  void end() noexcept;

 private:
  std::filesystem::path file() const;

  std::string run_key_;
  std::string mode_;
  std::filesystem::path output_dir_;
  std::optional<std::filesystem::path> root_;
};

}  // namespace kestrune
