#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/platform_error.h"

namespace kestrune::platform {

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

bool rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err == EINVAL || err == ENOSYS) {
    struct stat st {};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (::renameat(from_dir, from, to_dir, to) == 0) return true;
    err = errno;
  }
  throw PlatformError(std::string("无法移动文件：") + from + "（" + os_error_text(err) + "）", err);
}

bool exchange_names_at(int dir, const char* a, const char* b) {
  if (::renameat2(dir, a, dir, b, RENAME_EXCHANGE) == 0) return true;
  const int err = errno;
  if (err == EINVAL || err == ENOSYS) return false;
  throw PlatformError(std::string("无法移动文件：") + a + "（" + os_error_text(err) + "）", err);
}

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void copy_failed(const std::filesystem::path& from, int err) {
  throw PlatformError("无法复制文件：" + from.string() + "（" + os_error_text(err) + "）", err);
}

// Writes all of `from`'s bytes to `to`; 0 or the errno of the failure.
int copy_bytes(int from, int to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return errno;
    break;  // the kernel cannot copy between these two: copy through a buffer
  }
  std::string buffer(std::size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

}  // namespace

bool copy_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  Descriptor source{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (source.fd < 0) copy_failed(from, errno);
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) copy_failed(from, errno);
  // O_NOFOLLOW with O_EXCL: a link standing at the name, dangling or not,
  // counts as taken like any other entry.
  Descriptor target{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (target.fd < 0) {
    if (errno == EEXIST) return false;
    copy_failed(from, errno);
  }
  int err = copy_bytes(source.fd, target.fd);
  if (err == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(target.fd, times) != 0 || ::fchmod(target.fd, st.st_mode & 07777) != 0) err = errno;
  }
  // Linux releases the descriptor whatever close() reports.
  const int fd = target.fd;
  target.fd = -1;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0) return true;
  // The name was ours from O_EXCL on: take the half copy away again.
  ::unlink(to.c_str());
  copy_failed(from, err);
}

namespace {
thread_local std::uint64_t t_disk_flushes = 0;
thread_local std::function<void(const DiskFlush&)> t_flush_observer;

// Tells the thread's observer, if any, what was just flushed.
void observe_flush(std::filesystem::path path, bool folder) noexcept {
  if (!t_flush_observer) return;
  try {
    t_flush_observer(DiskFlush{std::move(path), folder});
  } catch (...) {
  }
}

// The name /proc gives an open descriptor: only asked when a test observes.
std::filesystem::path descriptor_name(int fd) {
  if (!t_flush_observer) return {};
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}
}  // namespace

std::uint64_t thread_disk_flushes() noexcept { return t_disk_flushes; }

void set_thread_flush_observer(std::function<void(const DiskFlush&)> observer) {
  t_flush_observer = std::move(observer);
}

namespace {

// The flushes of one folder. Callers that change names in the folder while
// its flush is under way share the next one: a flush covers every change made
// before it began, so the next one covers them all (a group commit).
struct FolderFlushes {
  std::uint64_t requested = 0;  // tickets handed out
  std::uint64_t covered = 0;    // every ticket up to this one is on the disk
  bool running = false;
  int callers = 0;  // inside sync_folder for this folder
};

struct FolderFlushBoard {
  std::mutex mutex;
  std::condition_variable done;
  std::unordered_map<std::string, FolderFlushes> folders;
  std::function<void()> before_flush;  // tests only
};

// Never destroyed: daemon threads may still flush while the process ends.
FolderFlushBoard& flush_board() {
  static auto* board = new FolderFlushBoard;
  return *board;
}

void flush_folder_now(const std::string& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ++t_disk_flushes;
  (void)::fsync(fd);
  ::close(fd);
  if (t_flush_observer) observe_flush(folder, true);
}

}  // namespace

void sync_folder(const std::filesystem::path& folder) noexcept {
  const std::string name = folder.empty() ? std::string(".") : folder.string();
  FolderFlushBoard& board = flush_board();
  std::unique_lock lock(board.mutex, std::defer_lock);
  try {
    lock.lock();
    board.folders.try_emplace(name);
  } catch (...) {
    // No room to share a flush: this caller's own.
    if (lock.owns_lock()) lock.unlock();
    flush_folder_now(name);
    return;
  }
  FolderFlushes* state = &board.folders.find(name)->second;
  ++state->callers;
  // This caller's change is made: any flush that begins from here on covers it.
  const std::uint64_t ticket = ++state->requested;
  while (state->covered < ticket) {
    if (state->running) {
      board.done.wait(lock);
      state = &board.folders.find(name)->second;
      continue;
    }
    state->running = true;
    const std::uint64_t covers = state->requested;
    const std::function<void()> hook = board.before_flush;
    lock.unlock();
    if (hook) hook();
    flush_folder_now(name);
    lock.lock();
    state = &board.folders.find(name)->second;
    state->running = false;
    state->covered = std::max(state->covered, covers);
    board.done.notify_all();
  }
  if (--state->callers == 0) board.folders.erase(name);
}

void set_folder_flush_hook(std::function<void()> hook) {
  FolderFlushBoard& board = flush_board();
  std::lock_guard lock(board.mutex);
  board.before_flush = std::move(hook);
}

std::uint64_t folder_flush_requests(const std::filesystem::path& folder) {
  FolderFlushBoard& board = flush_board();
  std::lock_guard lock(board.mutex);
  auto it = board.folders.find(folder.empty() ? std::string(".") : folder.string());
  return it == board.folders.end() ? 0 : it->second.requested;
}

int sync_file(const std::filesystem::path& file) noexcept {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  ++t_disk_flushes;
  const int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (t_flush_observer) observe_flush(file, false);
  return err;
}

int write_all(int fd, std::string_view bytes, bool sync) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    at += static_cast<std::size_t>(n);
  }
  if (!sync) return 0;
  ++t_disk_flushes;
  const int rc = ::fsync(fd);
  const int err = rc != 0 ? errno : 0;
  if (t_flush_observer) observe_flush(descriptor_name(fd), false);
  return err;
}

}  // namespace kestrune::platform
