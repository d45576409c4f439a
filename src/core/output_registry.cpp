#include "core/output_registry.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/app_values.h"
#include "core/atomic_json.h"
#include "core/json_text.h"
#include "core/local_time.h"
#include "core/path_resolve.h"
#include "core/state_file_read.h"
#include "core/text.h"

namespace kestrune {

namespace {

struct RegistryRead {
  PathKeySet keys;
  // The file exists but gives no usable key set: rewriting it would lose
  // whatever it holds.
  bool damaged = false;
};

// Keys as loaded for comparison (`normalize`: each resolved again), or as
// stored, for a rewrite: entries this program wrote are normalised already, and
// resolving every one of a registry that grows with each run would cost a
// path walk per entry on every record.
RegistryRead read_registry(const fs::path& file, bool normalize) {
  RegistryRead out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return out;
  out.damaged = true;

  auto doc = read_json_state_file(file);
  if (!doc || !doc->is_object()) return out;
  const auto member = doc->find("generated_files");
  if (member == doc->end()) {
    out.damaged = false;
    return out;
  }
  if (!member->is_array()) return out;

  PathKeySet keys;
  for (const auto& entry : *member) {
    if (!entry.is_string()) return out;
    const auto& value = entry.get_ref<const std::string&>();
    if (value.find('\0') != std::string::npos) return out;
    if (text::strip(value).empty()) continue;
    keys.insert(normalize ? normalized_path_key(fs::path(value)) : value);
  }
  out.keys = std::move(keys);
  out.damaged = false;
  return out;
}

// One lock per registry file for the whole process. Two runs may record into
// the same input folder at once (a new run can start while an older one is
// still stopping); each rewrites the file from what it read, so without one
// lock across both, the later write drops the earlier run's entries and those
// images are made, and charged, again.
std::mutex& registry_lock(const fs::path& file) {
  static std::mutex* table_lock = new std::mutex;
  // Never destroyed: daemon threads may still record while the process ends.
  static auto* locks = new std::unordered_map<std::string, std::unique_ptr<std::mutex>>;
  const std::string key = normalized_path_key(file);
  std::lock_guard<std::mutex> guard(*table_lock);
  std::unique_ptr<std::mutex>& lock = (*locks)[key];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

}  // namespace

std::string normalized_path_key(const fs::path& path) {
  // Linux file names differ by case, so the key keeps it: "Out.png" and
  // "out.png" in one folder are two outputs.
  return resolved_path_or_absolute(path).generic_string();
}

fs::path generated_output_registry_path(const fs::path& input_dir) {
  return input_dir / fs::path(std::string(GENERATED_OUTPUT_REGISTRY_NAME));
}

PathKeySet load_generated_output_registry(const fs::path& input_dir) {
  try {
    return read_registry(generated_output_registry_path(input_dir), /*normalize=*/true).keys;
  } catch (...) {
    return {};
  }
}

void record_generated_output(const fs::path& input_dir, const fs::path& output_path, StateFlush flush) {
  const fs::path file = generated_output_registry_path(input_dir);
  std::lock_guard<std::mutex> guard(registry_lock(file));
  RegistryRead registry = read_registry(file, /*normalize=*/false);
  if (registry.damaged) move_aside_bad_file(file);
  registry.keys.insert(normalized_path_key(output_path));

  std::vector<std::string> sorted(registry.keys.begin(), registry.keys.end());
  // Byte order of UTF-8 is code-point order.
  std::sort(sorted.begin(), sorted.end());
  ojson doc = ojson::object();
  doc["version"] = 1;
  doc["updated_at"] = format_local_now("%Y-%m-%d %H:%M:%S");
  doc["generated_files"] = sorted;
  atomic_write_json(file, doc, JsonFileForm::readable, flush);
}

}  // namespace kestrune
