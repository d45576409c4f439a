/*
 * Keeps a JSON object and the serialized texts of its parts in step, so that saving is mostly
 * string joining. Each change updates the record and either replaces the matching kept text or
 * drops it; build_text then walks the members in order and picks the text for each. A change to
 * data_ that bypassed these texts would leave the written file behind the record.
 */
#include "batch/batch_file.h"

#include "core/atomic_json.h"
#include "core/error.h"

namespace kestrune::batch {

namespace fs = std::filesystem;

namespace {

constexpr const char* SNAPSHOT = "task_snapshot";
constexpr const char* COMPLETED = "completed";

std::string compact(const ojson& value) { return dumps(value, compact_style()); }

std::string completion_text(const std::string& key, const ojson& record) {
  return compact(ojson(key)) + ":" + compact(record);
}

void join_into(std::string& out, const std::vector<std::string>& parts, char open, char close) {
  out += open;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  out += close;
}

}  // namespace

BatchFile::BatchFile(fs::path path, ojson data) : path_(std::move(path)), data_(std::move(data)) {
  if (!data_.is_object()) data_ = ojson::object();
  // The snapshot is passed by copy, so set_snapshot can assign over the very member that `it`
  // refers to.
  if (auto it = data_.find(SNAPSHOT); it != data_.end()) set_snapshot(*it);
  if (auto it = data_.find(COMPLETED); it == data_.end() || !it->is_object()) data_[COMPLETED] = ojson::object();
  // Positions follow the record's own order: the third completion gets position 2 in
  // completion_texts_.
  for (auto it = data_[COMPLETED].begin(); it != data_[COMPLETED].end(); ++it) {
    completion_positions_[it.key()] = completion_texts_.size();
    completion_texts_.push_back(completion_text(it.key(), it.value()));
  }
}

const ojson& BatchFile::completed() const { return data_.at(COMPLETED); }

void BatchFile::set(const std::string& key, ojson value) {
  if (key == SNAPSHOT) return set_snapshot(std::move(value));
  // Replacing the whole object here would leave completion_texts_ and completion_positions_
  // describing the old records, and those texts are what a write joins.
  if (key == COMPLETED) throw Error("完成记录只能逐项写入");
  member_texts_.erase(key);
  data_[key] = std::move(value);
}

// A snapshot that is no array keeps no element texts and is written through member_text like an
// ordinary member, so the text cached for an earlier one has to go.
void BatchFile::set_snapshot(ojson snapshot) {
  snapshot_kept_ = snapshot.is_array();
  element_texts_.clear();
  if (snapshot_kept_) {
    element_texts_.reserve(snapshot.size());
    for (const auto& e : snapshot) element_texts_.push_back(compact(e));
  }
  member_texts_.erase(SNAPSHOT);
  data_[SNAPSHOT] = std::move(snapshot);
}

void BatchFile::set_task(size_t position, ojson element) {
  if (!snapshot_kept_ || position >= element_texts_.size()) throw Error("任务快照中没有这一项任务");
  element_texts_[position] = compact(element);
  data_[SNAPSHOT][position] = std::move(element);
}

void BatchFile::set_completion(const std::string& resume_key, ojson record) {
  // The text is made before `record` is moved from. A known key overwrites its text in place, as
  // the assignment to the record does; a new key goes last in both.
  std::string text = completion_text(resume_key, record);
  if (auto it = completion_positions_.find(resume_key); it != completion_positions_.end()) {
    completion_texts_[it->second] = std::move(text);
  } else {
    completion_positions_[resume_key] = completion_texts_.size();
    completion_texts_.push_back(std::move(text));
  }
  data_[COMPLETED][resume_key] = std::move(record);
}

void BatchFile::append_pending_download(ojson entry) {
  ojson& list = data_["pending_downloads"];
  if (!list.is_array()) list = ojson::array();
  list.push_back(std::move(entry));
  member_texts_.erase("pending_downloads");
}

const std::string& BatchFile::member_text(const std::string& key, const ojson& value) const {
  auto it = member_texts_.find(key);
  if (it == member_texts_.end()) it = member_texts_.emplace(key, compact(value)).first;
  return it->second;
}

std::string BatchFile::text() const {
  std::string out;
  build_text(out);
  return out;
}

void BatchFile::build_text(std::string& out) const {
  // Two braces, plus one separator for each part: elements of 10 and 10 bytes and a completion of
  // 30 give 2 + 22 + 31 = 55, so 1079 are reserved. The 1024 is room for the other members; a
  // longer text just grows the string.
  size_t size = 2;
  for (const auto& t : element_texts_) size += t.size() + 1;
  for (const auto& t : completion_texts_) size += t.size() + 1;
  out.clear();
  out.reserve(size + 1024);
  out += '{';
  bool first = true;
  for (auto it = data_.begin(); it != data_.end(); ++it) {
    if (!first) out += ',';
    first = false;
    out += compact(ojson(it.key()));
    out += ':';
    if (it.key() == SNAPSHOT && snapshot_kept_) {
      join_into(out, element_texts_, '[', ']');
    } else if (it.key() == COMPLETED) {
      join_into(out, completion_texts_, '{', '}');
    } else {
      out += member_text(it.key(), it.value());
    }
  }
  out += '}';
}

void BatchFile::write(StateFlush flush) const {
  build_text(write_buffer_);
  atomic_write_bytes(path_, write_buffer_, flush);
}

}  // namespace kestrune::batch
