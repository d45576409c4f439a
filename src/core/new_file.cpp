/*
 * The bytes go into an exclusively created temporary, which is closed before a non-replacing
 * rename runs inside the publish callback. That callback reports through captured variables: the
 * path written, whether the name was free, and any exception. They are examined only after
 * publishing returns, and failures then name the target rather than the temporary.
 */
#include "core/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "core/file_error.h"
#include "core/file_names.h"
#include "platform/files.h"
#include "platform/owned_temporaries.h"
#include "platform/platform_error.h"

namespace kestrune {

namespace fs = std::filesystem;

std::optional<fs::path> write_new_file_named(std::string_view bytes, const fs::path& target, NameTaken taken) {
  // Known to the process until published, so that its end removes it rather
  // than leave it half written.
  platform::TempSibling temporary(target, "tmp");
  const int fd = temporary.open(O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) throw_file_error("无法创建文件 " + target.filename().string(), errno);
  if (const int err = platform::write_all(fd, bytes, false); err != 0) {
    ::close(fd);
    throw_file_error("无法写入文件 " + target.filename().string(), err);
  }
  // Closing can report a delayed write error, so it must succeed before the file gets its final
  // name.
  if (::close(fd) != 0) throw_file_error("无法写入文件 " + target.filename().string(), errno);

  fs::path written = target;
  std::exception_ptr failure;
  bool free_name = true;
  const int rc = temporary.publish([&] {
    try {
      if (taken == NameTaken::next_free) written = publish_no_replace(temporary.path(), target);
      else free_name = platform::rename_no_replace(temporary.path(), target);
      return free_name ? 0 : (errno = EEXIST, -1);
    } catch (...) {
      // The exception is held here instead of crossing publish, and is rethrown below; only a
      // PlatformError is reworded, others pass unchanged.
      failure = std::current_exception();
      errno = EIO;
      return -1;
    }
  });
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const platform::PlatformError& e) {
      throw_file_error("无法保存 " + target.filename().string(), e.os_error());
    }
  }
  // Tested before rc, because a taken name also makes the callback return -1 yet is an expected
  // outcome, not a failure.
  if (!free_name) return std::nullopt;
  if (rc != 0) throw_file_error("无法保存 " + target.filename().string(), errno);
  return written;
}

}  // namespace kestrune
