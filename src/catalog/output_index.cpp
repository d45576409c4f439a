#include "catalog/output_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/made_works.h"
#include "core/name_grouping.h"
#include "core/product_discovery.h"
#include "core/state_file_read.h"
#include "core/text.h"

namespace kestrune::catalog {

namespace {

struct Record {
  std::int64_t mtime_ns = 0;
  std::string path;
};

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

bool is_skipped_folder(std::string_view name) {
  return std::find(SKIPPED_FOLDER_NAMES.begin(), SKIPPED_FOLDER_NAMES.end(), name) != SKIPPED_FOLDER_NAMES.end() ||
         name == BATCH_RECORD_FOLDER_NAME;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// One folder's entries, in listing order: the subfolders to walk (links to
// folders are listed among them but never entered, so they are left out
// here) and the records of its images. Nothing when it cannot be listed, nor
// for a folder of gathered unfinished photos below the root (its marker
// names it): those are a batch's source photos, not works.
void list_folder(const std::string& folder, bool is_root, std::vector<std::string>& subfolders,
                 std::vector<Record>& records) {
  const std::size_t subfolders_before = subfolders.size();
  const std::size_t records_before = records.size();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!is_root && name == UNFINISHED_MARKER_NAME) {
      subfolders.resize(subfolders_before);
      records.resize(records_before);
      break;
    }
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat own {};
      is_folder = ::fstatat(fd, entry->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode);
    }
    if (is_folder) {
      if (!is_skipped_folder(name)) subfolders.push_back(join(folder, name));
      continue;
    }
    if (!is_indexed_image_name(name)) continue;
    // Files and links alike carry their target's time; a link to a folder is
    // never entered, so it lists nothing.
    struct stat target {};
    if (::fstatat(fd, entry->d_name, &target, 0) != 0) continue;  // vanished, refused or broken
    if (S_ISDIR(target.st_mode)) continue;
    records.push_back({mtime_ns(target), join(folder, name)});
  }
  ::closedir(dir);
}

}  // namespace

bool is_indexed_image_name(std::string_view name) {
  if (std::find(IGNORED.begin(), IGNORED.end(), name) != IGNORED.end()) return false;
  const std::string suffix = file_name_suffix(name);
  if (suffix.empty()) return false;
  const std::string lowered = text::lower(suffix);
  return std::find(IMAGE_SUFFIXES.begin(), IMAGE_SUFFIXES.end(), lowered) != IMAGE_SUFFIXES.end();
}

std::vector<std::string> scan_images(const std::string& root) {
  if (text::strip(root).empty()) return {};
  std::vector<Record> records;
  // Depth first, top-down: a folder's files, then each subfolder's tree in
  // listing order.
  std::vector<std::string> pending{root};
  std::vector<std::string> subfolders;
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    subfolders.clear();
    list_folder(folder, folder == root, subfolders, records);
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(std::move(*it));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.mtime_ns > b.mtime_ns; });
  std::vector<std::string> paths;
  paths.reserve(records.size());
  for (Record& record : records) paths.push_back(std::move(record.path));
  return paths;
}

namespace {

namespace fs = std::filesystem;

// Results saved before the record of made works existed: the batch records
// a run keeps in its output folder name each result it saved. Bounded: a
// folder of records is outside input like any other.
void add_batch_completions(const std::string& root, PathKeySet& made) {
  constexpr size_t kMaxRecords = 500;
  constexpr std::uintmax_t kMaxRecordBytes = 16u << 20;
  const fs::path folder = fs::path(root) / fs::u8path(std::string(BATCH_RECORD_FOLDER_NAME));
  std::error_code ec;
  size_t read = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end && read < kMaxRecords; it.increment(ec)) {
    std::error_code status;
    if (it->path().extension() != ".json" || !it->is_regular_file(status) ||
        it->file_size(status) > kMaxRecordBytes)
      continue;
    ++read;
    const std::optional<ojson> doc = read_json_state_file(it->path());
    if (!doc || !doc->is_object() || !doc->contains("completed") || !(*doc)["completed"].is_object()) continue;
    for (const auto& [key, completion] : (*doc)["completed"].items()) {
      const auto output = completion.is_object() ? completion.find("output_path") : completion.end();
      if (output != completion.end() && output->is_string())
        made.insert(normalized_path_key(fs::path(output->get<std::string>())));
    }
  }
}

}  // namespace

std::vector<std::string> scan_made_images(const std::string& root) {
  std::vector<std::string> images = scan_images(root);
  if (images.empty()) return images;
  PathKeySet made = load_made_works();
  add_batch_completions(root, made);
  std::erase_if(images, [&made](const std::string& path) { return !made.contains(normalized_path_key(path)); });
  return images;
}

}  // namespace kestrune::catalog
