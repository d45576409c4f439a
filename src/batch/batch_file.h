#pragma once
// A batch file in memory. The whole file is rewritten at many events of a run
// (a request about to leave, a saved image), so the compact text of every task
// snapshot element and every completion record is kept beside the record: a
// change to one task serializes that task alone, and a write joins the kept
// texts. The written bytes are exactly those of the compact form of data().
//
// Not thread-safe: a run's writers change it only while holding the run's
// resume lock.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/atomic_json.h"
#include "core/json_text.h"

namespace kestrune::batch {

class BatchFile {
 public:
  // `data` is the record as read or created (an object; anything else counts
  // as an empty object).
  BatchFile(std::filesystem::path path, ojson data);

  const std::filesystem::path& path() const { return path_; }
  // The record (`resume_data`); change it only through the methods below.
  const ojson& data() const { return data_; }
  // The completion records by resume key (an object, made empty when absent).
  const ojson& completed() const;

  // Sets a top-level member (appended when new, in place otherwise).
  void set(const std::string& key, ojson value);
  // Replaces the whole task snapshot.
  void set_snapshot(ojson snapshot);
  // Replaces one snapshot element. Throws kestrune::Error when there is no
  // element at `position`.
  void set_task(size_t position, ojson element);
  // Stores the completion record of a resume key.
  void set_completion(const std::string& resume_key, ojson record);
  // Appends a pending-download entry (the list is created when absent).
  void append_pending_download(ojson entry);

  // The compact text of data().
  std::string text() const;
  // Writes text() over the file through a temporary sibling, flushed as
  // `flush` says (core/atomic_json.h). Throws kestrune::Error; the previous
  // file then stays whole.
  void write(StateFlush flush = StateFlush::durable) const;

 private:
  const std::string& member_text(const std::string& key, const ojson& value) const;
  void build_text(std::string& out) const;

  std::filesystem::path path_;
  ojson data_;
  // Kept only while "task_snapshot" is a list.
  bool snapshot_kept_ = false;
  std::vector<std::string> element_texts_;
  // "\"key\":{...}" of every completion record, in the record's order.
  std::vector<std::string> completion_texts_;
  std::unordered_map<std::string, size_t> completion_positions_;
  // The other members, made when first written and dropped when changed.
  mutable std::unordered_map<std::string, std::string> member_texts_;
  // The joined text of the last write; its memory is reused by the next one,
  // so a write of a large batch does not fault in fresh pages every time.
  mutable std::string write_buffer_;
};

}  // namespace kestrune::batch
