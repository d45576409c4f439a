#pragma once
// Moving a file into a name without ever replacing what stands there. Linux
// rename() replaces its target silently; every final name the program
// publishes (videos, result siblings, renamed and copied outputs, files set
// aside) goes through here instead, so a name taken meanwhile is seen as a
// collision, never overwritten.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace kestrune::platform {

// Renames `from` to `to` when nothing (file, folder, dangling link) stands at
// `to`; returns false, changing nothing, when something does. Uses
// renameat2(RENAME_NOREPLACE); on a file system that cannot refuse a
// replacement it looks first and then renames, which is the best such a file
// system allows. Any other failure throws PlatformError carrying the errno
// (EXDEV when the two names lie on different file systems).
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same for names inside open folders (`from` in `from_dir`, `to` in
// `to_dir`, AT_FDCWD for the current folder), so that a caller that reached
// its folder without following links publishes there and nowhere else.
bool rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// Swaps what the names `a` and `b` in `dir` stand for in one step (renameat2
// with RENAME_EXCHANGE; both must exist), so that a caller can look at what it
// took away before anything is lost. Returns false, changing nothing, on a file
// system that cannot swap names; any other failure throws PlatformError
// carrying the errno.
bool exchange_names_at(int dir, const char* a, const char* b);

// Copies the file `from` to the new name `to` with its contents, its
// last-access and last-modified times and its permission bits. The target is
// created with O_EXCL, so nothing (file, folder, dangling link) standing at
// `to`, even one that appears after the caller looked, is ever replaced:
// returns false, changing nothing, when the name is taken. A copy that fails
// part-way removes the half-written target it created, so no truncated file is
// left under a final name. Any failure throws PlatformError carrying the errno.
bool copy_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes all of `bytes` to `fd` (writes cut short or interrupted go on where
// they stopped) and, with `sync`, flushes the file to the disk. Returns 0, or
// the errno of the failure (EIO for a write that takes nothing).
int write_all(int fd, std::string_view bytes, bool sync);

// Flushes the file `file` names (a link is not followed) to the disk, as
// write_all does for a descriptor; returns 0 or the errno of the failure.
int sync_file(const std::filesystem::path& file) noexcept;

// Flushes `folder` itself (an empty path is the current folder), so that a
// name just made, replaced or removed in it is on the disk. Returns once a
// flush of the folder that began after the call is done: threads that call
// while one is under way share the next, so many tasks naming their files in
// one folder at once pay one flush between them. A folder that cannot be
// flushed does not undo the step that changed it: failures are ignored.
void sync_folder(const std::filesystem::path& folder) noexcept;

// How many flushes to the disk (of files and of folders) the calling thread
// has made through write_all and sync_folder: what a step costs in durable
// writes, for a test to count.
std::uint64_t thread_disk_flushes() noexcept;

// One flush as the counting layer saw it: the file (as /proc names its
// descriptor, " (deleted)" for an unnamed one) or the folder flushed.
struct DiskFlush {
  std::filesystem::path path;
  bool folder = false;
};

// For tests: a function called on the calling thread after each flush that
// thread makes (an empty function for none), so that a test sees which file
// or folder each step made durable and in what order.
void set_thread_flush_observer(std::function<void(const DiskFlush&)> observer);

// For tests: a function called on the flushing thread just before each folder
// flush, outside every lock (an empty function for none), and how many callers
// have asked for a flush of `folder` since no caller was last inside
// sync_folder for it.
void set_folder_flush_hook(std::function<void()> hook);
std::uint64_t folder_flush_requests(const std::filesystem::path& folder);

}  // namespace kestrune::platform
