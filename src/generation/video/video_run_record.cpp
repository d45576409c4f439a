#include "generation/video/video_run_record.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "core/atomic_json.h"
#include "core/local_iso_time.h"
#include "core/settings_values.h"
#include "core/sha256_stream.h"
#include "core/state_file_read.h"
#include "platform/paths.h"
#include "records/result_recovery.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// One writer at a time reads, adds to and writes a record.
std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}

std::string text_member(const ojson& data, const char* key) {
  const ojson* v = settings_value(data, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<VideoRunRecord> record_of(const ojson& data) {
  if (!data.is_object()) return std::nullopt;
  VideoRunRecord record;
  record.run_key = text_member(data, "run_key");
  record.mode = text_member(data, "mode");
  record.output_dir = text_member(data, "output_dir");
  if (const ojson* tasks = settings_value(data, "tasks"); tasks && tasks->is_number_integer())
    record.tasks = tasks->get<long long>();
  record.started_at = text_member(data, "started_at");
  record.updated_at = text_member(data, "updated_at");
  if (const ojson* saved = settings_value(data, "saved"); saved && saved->is_array()) {
    for (const ojson& entry : *saved) {
      if (!entry.is_object()) continue;
      SavedVideo video{text_member(entry, "task_key"), text_member(entry, "prefix"), text_member(entry, "file")};
      if (!video.task_key.empty() && !video.file.empty()) record.saved.push_back(std::move(video));
    }
  }
  return record;
}

// A name made by this program inside the output folder; anything that could
// reach elsewhere is not one.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void add_or_replace(std::vector<SavedVideo>& saved, SavedVideo video) {
  for (SavedVideo& entry : saved) {
    if (entry.task_key == video.task_key) {
      entry = std::move(video);
      return;
    }
  }
  saved.push_back(std::move(video));
}

fs::path resolved(const fs::path& folder) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(folder, ec);
  return ec ? folder.lexically_normal() : out;
}

}  // namespace

ojson VideoRunRecord::to_json() const {
  ojson list = ojson::array();
  for (const SavedVideo& v : saved) list.push_back(ojson{{"task_key", v.task_key}, {"prefix", v.prefix}, {"file", v.file}});
  return ojson{{"run_key", run_key},       {"mode", mode},       {"output_dir", output_dir},
               {"tasks", tasks},           {"saved", list},      {"started_at", started_at},
               {"updated_at", updated_at}};
}

std::string video_run_key(const VideoTaskKeyInput& values, const std::optional<fs::path>& input_dir,
                          const fs::path& output_dir) {
  // One JSON array, so no two different inputs can write the same text.
  const ojson fields = ojson::array({"video_run", video_task_key(values), input_dir ? resolved(*input_dir).string() : "",
                                     resolved(output_dir).string()});
  Sha256Stream digest;
  digest.update(fields.dump(-1, ' ', false, ojson::error_handler_t::replace));
  return digest.hex_digest();
}

fs::path video_run_root(const std::optional<fs::path>& root) {
  const fs::path folder = (root ? *root : recovery_root()) / "video_runs";
  platform::ensure_private_dir(folder);
  return folder;
}

std::optional<VideoRunRecord> find_video_run(const std::string& run_key, const std::optional<fs::path>& root) {
  if (run_key.empty()) return std::nullopt;
  const std::optional<ojson> data = read_json_state_file(video_run_root(root) / (run_key + ".json"));
  if (!data) return std::nullopt;
  std::optional<VideoRunRecord> record = record_of(*data);
  if (!record || record->run_key != run_key) return std::nullopt;
  return record;
}

std::vector<SavedVideo> videos_still_saved(const VideoRunRecord& record, const fs::path& output_dir) {
  std::vector<SavedVideo> out;
  for (const SavedVideo& video : record.saved) {
    if (!plain_file_name(video.file)) continue;
    std::error_code ec;
    if (fs::is_regular_file(output_dir / fs::u8path(video.file), ec)) out.push_back(video);
  }
  return out;
}

VideoRunRecorder::VideoRunRecorder(std::string run_key, std::string mode, fs::path output_dir,
                                   std::optional<fs::path> root)
    : run_key_(std::move(run_key)), mode_(std::move(mode)), output_dir_(std::move(output_dir)), root_(std::move(root)) {}

fs::path VideoRunRecorder::file() const { return video_run_root(root_) / (run_key_ + ".json"); }

void VideoRunRecorder::begin(long long tasks, const std::vector<SavedVideo>& carried) {
  std::lock_guard lock(record_mutex());
  const fs::path path = file();
  std::error_code ec;
  if (fs::exists(path, ec) && !read_json_state_file(path)) move_aside_bad_file(path);
  VideoRunRecord record;
  record.run_key = run_key_;
  record.mode = mode_;
  record.output_dir = output_dir_.string();
  record.tasks = tasks;
  record.saved = carried;
  record.started_at = record.updated_at = local_iso_now();
  atomic_write_json(path, record.to_json(), JsonFileForm::readable);
}

void VideoRunRecorder::saved(SavedVideo video) {
  std::lock_guard lock(record_mutex());
  const fs::path path = file();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  const std::optional<ojson> data = read_json_state_file(path);
  std::optional<VideoRunRecord> record = data ? record_of(*data) : std::nullopt;
  if (!record) {
    // Damaged since it was written: kept aside, and this run's own video
    // starts a record of its own.
    move_aside_bad_file(path);
    record.emplace();
    record->run_key = run_key_;
    record->mode = mode_;
    record->output_dir = output_dir_.string();
    record->started_at = local_iso_now();
  }
  add_or_replace(record->saved, std::move(video));
  record->updated_at = local_iso_now();
  atomic_write_json(path, record->to_json(), JsonFileForm::readable);
}

void VideoRunRecorder::end() noexcept {
  try {
    std::lock_guard lock(record_mutex());
    std::error_code ec;
    fs::remove(file(), ec);
  } catch (...) {
    // The folder could not even be named: there is no record to remove.
  }
}

}  // namespace kestrune
