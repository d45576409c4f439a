#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <string>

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
}  // namespace

std::uint64_t thread_disk_flushes() noexcept { return t_disk_flushes; }

void sync_folder(const std::filesystem::path& folder) noexcept {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ++t_disk_flushes;
  (void)::fsync(fd);
  ::close(fd);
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
  if (::fsync(fd) != 0) return errno;
  return 0;
}

}  // namespace kestrune::platform
