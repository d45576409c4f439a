#include "records/journal_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/file_error.h"
#include "platform/files.h"
#include "platform/owned_temporaries.h"
#include "platform/platform_error.h"

namespace kestrune::journal_files {

namespace fs = std::filesystem;

namespace {

// Folders with spares kept; a journal dropped in any other folder is deleted.
constexpr std::size_t kFolders = 16;

// The spare files of each folder. Never destroyed: daemon threads may still
// write journals while the process ends.
struct Spares {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<fs::path>> by_folder;
  std::atomic<unsigned long> next{0};
  bool closed = false;  // remove_spares ran: nothing more is kept
};

Spares& spares() {
  static auto* s = new Spares;
  return *s;
}

fs::path folder_of(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

std::optional<fs::path> take_spare(const fs::path& folder) {
  Spares& s = spares();
  std::lock_guard lock(s.mutex);
  if (s.closed) return std::nullopt;
  auto it = s.by_folder.find(folder.string());
  if (it == s.by_folder.end() || it->second.empty()) return std::nullopt;
  fs::path spare = std::move(it->second.back());
  it->second.pop_back();
  return spare;
}

// Keeps `spare` for a later write of its folder, or deletes it when the folder
// has enough.
void give_back(const fs::path& folder, fs::path spare) noexcept {
  // Only a plain file of its own: a link, or a file with another name too,
  // is never written through.
  struct stat st {};
  if (::lstat(spare.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::unlink(spare.c_str());
    return;
  }
  // A journal's old file may be older than this process (one an earlier run
  // left, fetched now): stamped now, the spare reads as this live process's
  // own, which the start-up sweep of another one keeps.
  ::utimensat(AT_FDCWD, spare.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  try {
    Spares& s = spares();
    std::lock_guard lock(s.mutex);
    if (s.closed) {
      ::unlink(spare.c_str());
      return;
    }
    auto it = s.by_folder.find(folder.string());
    if (it == s.by_folder.end() && s.by_folder.size() < kFolders)
      it = s.by_folder.emplace(folder.string(), std::vector<fs::path>{}).first;
    if (it != s.by_folder.end() && it->second.size() < static_cast<std::size_t>(SPARES_PER_FOLDER)) {
      it->second.push_back(std::move(spare));
      return;
    }
  } catch (...) {
  }
  ::unlink(spare.c_str());
}

fs::path new_spare_name(const fs::path& folder) {
  return folder / fmt::format("journal-spare.{}.{}.tmp", ::getpid(), spares().next.fetch_add(1) + 1);
}

[[noreturn]] void fail(const fs::path& path, int err) {
  throw_file_error("无法写入恢复记录 " + path.string(), err);
}

// Writes the whole bytes into `spare` and, with `sync`, flushes them; the
// errno of a failure.
// They go over the spare's old bytes, which are then cut to their length,
// instead of emptying the file first: emptying frees (and, on a disk mounted
// with discard, discards) every block of the journal before, which the flush
// then allocates again. The spare carries no journal's name while it fills.
int fill(const fs::path& spare, std::string_view bytes, bool sync) {
  const int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno;
  int err = 0;
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) err = errno;
  if (err == 0) err = platform::write_all(fd, bytes, sync);
  if (::close(fd) != 0 && err == 0) return errno;
  return err;
}

}  // namespace

Owed write(const fs::path& path, std::string_view bytes, JournalFlush flush) {
  const fs::path folder = folder_of(path);
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw_file_error("无法创建文件夹 " + folder.string(), ec);
  }
  std::optional<platform::TempWrite> in_progress;
  try {
    in_progress.emplace(path);
  } catch (const platform::PlatformError& e) {
    fail(path, e.os_error());
  }
  fs::path spare = take_spare(folder).value_or(fs::path());
  if (spare.empty()) spare = new_spare_name(folder);
  if (const int err = fill(spare, bytes, flush != JournalFlush::later); err != 0) {
    ::unlink(spare.c_str());
    fail(path, err);
  }
  // A new journal takes the spare's name, which replaces nothing. A journal
  // that exists is exchanged for the new one in one step, and the old file is
  // kept as the next spare: a kill cannot undo that step. Either name change
  // is on the disk once the folder is flushed, without which a power cut
  // could bring back the previous journal and lose what this one adds (a
  // paid task's id). Looking first keeps the usual path free of failing
  // renames.
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  bool exchanged = false;
  const int rc = in_progress->publish([&] {
    if (exists) {
      if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
        exchanged = true;
        return 0;
      }
      // A file system that cannot exchange: a plain rename, flushed below.
      if (errno != ENOENT) return ::rename(spare.c_str(), path.c_str());
    }
    if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Taken meanwhile, or a file system that cannot refuse a replacement:
    // this thread is the journal's only writer, so the new text goes in.
    return ::rename(spare.c_str(), path.c_str());
  });
  if (rc != 0) {
    const int err = errno;
    ::unlink(spare.c_str());
    fail(path, err);
  }
  if (exchanged) give_back(folder, std::move(spare));
  if (flush == JournalFlush::now) {
    platform::sync_folder(folder);
    return {};
  }
  return Owed{flush == JournalFlush::later, true};
}

void settle(const fs::path& path, Owed owed) noexcept {
  if (owed.file) (void)platform::sync_file(path);
  if (owed.folder) platform::sync_folder(folder_of(path));
}

void drop(const fs::path& path) noexcept {
  try {
    const fs::path folder = folder_of(path);
    const fs::path spare = new_spare_name(folder);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, spare.c_str(), RENAME_NOREPLACE) == 0) {
      give_back(folder, spare);
      return;
    }
  } catch (...) {
  }
  ::unlink(path.c_str());
}

void remove_spares() noexcept {
  Spares& s = spares();
  std::unordered_map<std::string, std::vector<fs::path>> kept;
  {
    std::lock_guard lock(s.mutex);
    s.closed = true;
    kept.swap(s.by_folder);
  }
  for (const auto& [folder, files] : kept)
    for (const fs::path& spare : files) ::unlink(spare.c_str());
}

}  // namespace kestrune::journal_files
