#pragma once
// What a process leaves behind when it is killed: temporary siblings of files
// it was replacing, and private temporary folders. Both carry the id of the
// process that made them, so that a later process tells an abandoned one (its
// maker no longer runs) from one still being written, and removes only those.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::platform {

namespace fs = std::filesystem;

// "<name>.<process id>.<thread id>.<suffix>" beside `target`: one per thread,
// so concurrent writers of one target never share it.
fs::path temp_sibling_path(const fs::path& target, std::string_view suffix = "tmp");

struct TempSiblingName {
  std::string target;  // the file name of the target
  long pid = 0;
  long tid = 0;
  std::string suffix;  // "tmp" or "part"
};

// The parts of a temporary sibling's file name; nullopt for any other name.
std::optional<TempSiblingName> parse_temp_sibling(std::string_view file_name);

// One temporary sibling being written, from its creation to the rename that
// publishes it. Until then it is known to the process, so that the end of the
// process can wait for it or remove it (finish_temp_writes). The first sibling
// of a target in this process also removes the siblings of that target that
// dead processes left. The destructor removes the temporary unless it was
// published.
class TempSibling {
 public:
  // Throws PlatformError once the process has begun to end.
  explicit TempSibling(fs::path target, std::string_view suffix = "tmp");
  ~TempSibling();
  TempSibling(const TempSibling&) = delete;
  TempSibling& operator=(const TempSibling&) = delete;

  const fs::path& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }

  // open(2) of the temporary; -1 with errno ECANCELED once the process has
  // begun to end.
  int open(int flags, mode_t mode) const;

  // Runs `rename` (the caller's rename of the temporary over the target,
  // returning 0 or -1 with errno set) so that the end of the process cannot
  // remove the temporary half-way; -1 with errno ECANCELED once the process
  // has ended its writes. A success marks the temporary published.
  int publish(const std::function<int()>& rename);

 private:
  fs::path path_;
  bool published_ = false;
};

// The first write of `target` in this process removes the temporary siblings
// of `target` that dead processes left (TempSibling and write_new_file_once
// call it). The folder is listed once per process, at its first write: a
// sibling that appears later is left to the next process.
void remove_siblings_left_for(const fs::path& target);

// A write that has no named temporary of its own (an unnamed file, a kept
// spare file) but that the end of the process waits for and then refuses, like
// a TempSibling's.
class TempWrite {
 public:
  // Throws PlatformError (ECANCELED) once the process has begun to end.
  explicit TempWrite(const fs::path& target);
  ~TempWrite();
  TempWrite(const TempWrite&) = delete;
  TempWrite& operator=(const TempWrite&) = delete;

  // Runs `step` (the rename or link that publishes the write, returning 0 or
  // -1 with errno set) unless the process has ended its writes: then -1 with
  // errno ECANCELED.
  int publish(const std::function<int()>& step) const;
};

enum class NewFileWrite {
  written,      // `target` now holds the bytes, on disk
  name_taken,   // something stands at `target`; nothing was written
  unsupported,  // the file system has no unnamed files; nothing was written
};

// Writes a file that does not exist yet, once: the bytes go into an unnamed
// file in the target's folder (O_TMPFILE), are flushed to the disk, and only
// then get the name (linkat), which replaces nothing. No temporary name is
// made and removed, and a process killed half-way leaves nothing behind. The
// folder itself is not flushed. Without `sync` the bytes are not flushed
// either: for a file whose loss to a power cut costs nothing. Throws
// PlatformError on a failed write (or with ECANCELED once the process has
// ended its writes).
NewFileWrite write_new_file_once(const fs::path& target, std::string_view bytes, mode_t mode, bool sync = true);

// At the end of the process: no new temporary is begun from now on; those in
// progress get up to `wait` to be published, then the rest are removed and can
// no longer be published. Returns how many were removed.
std::size_t finish_temp_writes(std::chrono::milliseconds wait);

// Removes the temporary siblings in `folder` that match `owned` and whose
// process no longer runs (or started after the file was last written),
// looking `depth` levels of sub-folders deep (0: the folder alone). Links are
// never followed; only regular files are removed. Never throws; returns how
// many were removed.
std::size_t remove_abandoned_siblings(const fs::path& folder, int depth,
                                      const std::function<bool(const TempSiblingName&)>& owned);

// A private temporary folder (mode 0700) under temp_base_dir(), named
// "<prefix><process id>_XXXXXX", holding a lock file that this object keeps
// locked for as long as it lives; the kernel frees the lock when the process
// dies. The destructor removes the folder with everything in it. Throws
// PlatformError when the folder cannot be made.
class OwnedTempFolder {
 public:
  explicit OwnedTempFolder(const std::string& prefix);
  ~OwnedTempFolder();
  OwnedTempFolder(const OwnedTempFolder&) = delete;
  OwnedTempFolder& operator=(const OwnedTempFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int lock_fd_ = -1;
};

// The lock file inside every OwnedTempFolder.
inline constexpr const char* OWNER_LOCK_NAME = ".owner.lock";

// Removes the folders of OwnedTempFolder with `prefix` under temp_base_dir()
// whose owner is gone: the process named in the folder's name no longer runs
// (or started after the folder last changed) and nothing holds the lock
// inside. A folder of another name is never touched. Never throws; returns how
// many were removed.
std::size_t remove_abandoned_temp_folders(const std::string& prefix);

}  // namespace kestrune::platform
