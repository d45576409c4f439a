#pragma once
// A file being written under a temporary name inside a template folder. It is
// put in place by one rename or removed; the destructor removes it too, so no
// outcome leaves it behind.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::mockups {

class WorkFile {
 public:
  // "<folder>/<prefix><32 hexadecimal digits of a new random UUID><suffix>".
  WorkFile(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix = "");
  ~WorkFile();
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  bool created() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  // Exclusively: a file of that name already there is a failure (FileError).
  void create();
  void write(std::string_view bytes);
  // Flushed and closed; the bytes are on disk before anything renames them.
  void finish();

  // One rename onto `target`, replacing what is there; the folder is flushed.
  void install(const std::filesystem::path& target);

  // Removes the file; a failure to remove it is reported in place of whatever
  // ended the work.
  void remove();

 private:
  void close_quietly();

  std::filesystem::path path_;
  int fd_ = -1;
  bool settled_ = false;
};

// Runs `work` with the work file removed when it fails.
template <class Work>
auto with_work_file(WorkFile& file, Work&& work) {
  try {
    return work();
  } catch (...) {
    file.remove();
    throw;
  }
}

// Flushes a folder's entries (renames, new names) to the disk; failures are
// ignored, as the data itself is already on disk.
void sync_folder(const std::filesystem::path& folder);

}  // namespace kestrune::mockups
