/*
 * Keeps one JSON file per video request, so that a paid task can be found again after a restart. A
 * sent record has no task id; record_video_task turns it into an ordinary one in the same file, or
 * hold_sent_videos settles it, and remove_pending_video deletes the file. Nothing is cached: each
 * lookup reads the folder again through all_records and filters by task id, answer and key.
 */
#include "generation/video/pending_video.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/atomic_json.h"
#include "core/local_iso_time.h"
#include "core/settings_values.h"
#include "core/url_mask.h"
#include "platform/paths.h"
#include "records/random_id.h"
#include "records/result_recovery.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// The "state" of a sent record; an ordinary record has none, as it always had.
constexpr const char* kSentState = "sent";
// The "state" of a sent record once the seller answered about it.
constexpr const char* kSettledState = "settled";

// Accepts 32 lower-case hexadecimal digits and ".json", 37 characters in all, so that other files
// in the folder are never opened as records.
bool is_record_name(const std::string& name) {
  if (name.size() != 32 + 5 || !name.ends_with(".json")) return false;
  for (size_t i = 0; i < 32; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<PendingVideo> read_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const std::optional<ojson> data = parse_json(text.str());
  if (!data || !data->is_object()) return std::nullopt;
  // A missing member or one that is not a string reads as empty, so a damaged field makes the
  // record incomplete instead of throwing.
  auto member = [&](const char* key) {
    const ojson* v = settings_value(*data, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  // The values are positional and must follow the field order of PendingVideo. The id comes from
  // the file name, not from the "id" stored inside.
  PendingVideo record{file,           file.stem().string(),    member("task_id"),    member("model"),
                      member("poll_url"), member("output_path"), member("task_key"), member("created_at")};
  if (!record.task_id.empty() && !record.poll_url.empty()) return record;
  // Sent, no task yet: only worth keeping when a later run can find it.
  const std::string state = member("state");
  if ((state == kSentState || state == kSettledState) && !record.task_key.empty()) {
    // awaiting_task looks at the task id alone, so half a pair must not survive: a "sent" file
    // with a task id but no poll address is read as having neither.
    record.task_id.clear();
    record.poll_url.clear();
    // The state alone decides; the stored "answer" member is not read back.
    if (state == kSettledState) record.answer = "held";
    return record;
  }
  return std::nullopt;
}

// Every readable record, ordinary and sent.
std::vector<PendingVideo> all_records(const std::optional<fs::path>& root) {
  std::vector<PendingVideo> records;
  std::error_code ec;
  // A folder that cannot be read ends the loop with what was found so far. If is_regular_file
  // fails, that entry is skipped, and the increment sets ec anew, so the scan goes on.
  for (fs::directory_iterator it(pending_video_root(root), ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_record_name(it->path().filename().string()) || !it->is_regular_file(ec)) continue;
    if (auto record = read_record(it->path())) records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace

ojson PendingVideo::to_json() const {
  ojson data{{"id", id},          {"task_id", task_id},   {"model", model},          {"poll_url", poll_url},
             {"output_path", output_path}, {"task_key", task_key}, {"created_at", created_at}};
  // The state is derived from the task id and the answer, so a record loses its "sent" mark as
  // soon as a task id is set.
  if (awaiting_task()) data["state"] = answer.empty() ? kSentState : kSettledState;
  if (!answer.empty()) data["answer"] = answer;
  return data;
}

fs::path pending_video_root(const std::optional<fs::path>& root) {
  const fs::path folder = (root ? *root : recovery_root()) / "videos";
  // Runs for lookups too, so even a first search creates the folder.
  platform::ensure_private_dir(folder);
  return folder;
}

PendingVideo write_pending_video(std::string task_id, std::string model, std::string_view poll_url,
                                 std::string output_path, std::string task_key, const std::optional<fs::path>& root) {
  PendingVideo record;
  record.id = random_hex_id();
  record.file = pending_video_root(root) / (record.id + ".json");
  record.task_id = std::move(task_id);
  record.model = std::move(model);
  // The returned record carries the masked address as well, not the one passed in.
  record.poll_url = mask_url_secrets(poll_url);
  record.output_path = std::move(output_path);
  record.task_key = std::move(task_key);
  record.created_at = local_iso_now();
  atomic_write_json(record.file, record.to_json(), JsonFileForm::readable);
  return record;
}

PendingVideo write_sent_video(std::string model, std::string output_path, std::string task_key,
                              const std::optional<fs::path>& root) {
  // The task id and poll address stay empty, which is what makes to_json write "sent". The task
  // key must not be empty, or read_record will drop the file later.
  PendingVideo record;
  record.id = random_hex_id();
  record.file = pending_video_root(root) / (record.id + ".json");
  record.model = std::move(model);
  record.output_path = std::move(output_path);
  record.task_key = std::move(task_key);
  record.created_at = local_iso_now();
  atomic_write_json(record.file, record.to_json(), JsonFileForm::readable);
  return record;
}

void record_video_task(PendingVideo& record, std::string task_id, std::string_view poll_url) {
  // Works on a copy, so that a failed write leaves the caller's record in step with the file,
  // still sent. Both new values must be non-empty: with a task id and no address the file carries
  // no state either, and read_record skips it.
  PendingVideo named = record;
  named.task_id = std::move(task_id);
  named.poll_url = mask_url_secrets(poll_url);
  atomic_write_json(named.file, named.to_json(), JsonFileForm::readable);
  record = std::move(named);
}

std::vector<PendingVideo> list_pending_videos(const std::optional<fs::path>& root) {
  std::vector<PendingVideo> records = all_records(root);
  std::erase_if(records, [](const PendingVideo& r) { return r.awaiting_task(); });
  return records;
}

std::vector<PendingVideo> find_sent_videos(std::string_view task_key, const std::optional<fs::path>& root) {
  if (task_key.empty()) return {};
  std::vector<PendingVideo> records = all_records(root);
  std::erase_if(records, [&](const PendingVideo& r) {
    return !r.awaiting_task() || !r.answer.empty() || r.task_key != task_key;
  });
  std::sort(records.begin(), records.end(),
            [](const PendingVideo& a, const PendingVideo& b) { return a.created_at < b.created_at; });
  return records;
}

bool any_sent_video(const std::optional<fs::path>& root) {
  const std::vector<PendingVideo> records = all_records(root);
  // Settled records count as well, since they have no task id either.
  return std::any_of(records.begin(), records.end(), [](const PendingVideo& r) { return r.awaiting_task(); });
}

void hold_sent_videos(std::string_view task_key, const std::optional<fs::path>& root) noexcept {
  try {
    for (PendingVideo record : find_sent_videos(task_key, root)) {
      // Set before to_json, which then writes "settled" instead of "sent".
      record.answer = "held";
      ojson data = record.to_json();
      // Goes into the file only: PendingVideo has no such field, so it is lost if the record is
      // read and written again.
      data["settled_at"] = local_iso_now();
      // Caught for each record, so that one failed write does not keep the remaining ones from
      // being settled.
      try {
        atomic_write_json(record.file, data, JsonFileForm::readable);
      } catch (...) {
        // Left unanswered: the next start asks once more.
      }
    }
  } catch (...) {
    // Nothing could be read: nothing was settled.
  }
}

bool held_by_answer(std::string_view task_key, const std::optional<fs::path>& root) {
  if (task_key.empty()) return false;
  const std::vector<PendingVideo> records = all_records(root);
  return std::any_of(records.begin(), records.end(), [&](const PendingVideo& r) {
    // The reverse of the answer test in find_sent_videos: an unanswered record does not hold the
    // job back.
    return r.awaiting_task() && !r.answer.empty() && r.task_key == task_key;
  });
}

std::optional<PendingVideo> find_pending_video(std::string_view task_key, const std::optional<fs::path>& root) {
  if (task_key.empty()) return std::nullopt;
  std::optional<PendingVideo> newest;
  for (auto& record : list_pending_videos(root)) {
    if (record.task_key != task_key) continue;
    // Strictly later, so among equal times the record met first in folder order stays.
    if (!newest || record.created_at > newest->created_at) newest = std::move(record);
  }
  return newest;
}

void remove_pending_video(const PendingVideo& record) noexcept {
  std::error_code ec;
  fs::remove(record.file, ec);
}

}  // namespace kestrune
