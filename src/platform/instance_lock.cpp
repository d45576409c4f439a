/*
 * Turns an instance name into a lock file path and takes a non-blocking flock on that file. A lock
 * that is won lives in its open descriptor, which goes into a process-wide list guarded by a
 * mutex. Failures to prepare the folder, open the file or lock it come back as outcomes with a
 * reason, while a lock held by someone else is a separate result without one.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/paths.h"
#include "platform/platform_error.h"

namespace kestrune::platform {

namespace {

// Descriptors of the locks this process holds. They are never closed: closing
// would release the lock, and the kernel does it when the process ends.
std::mutex& held_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<int>& held_descriptors() {
  static auto* v = new std::vector<int>;
  return *v;
}

InstanceLockOutcome failure(std::string reason) {
  InstanceLockOutcome out;
  out.result = InstanceLockResult::failed;
  out.error = std::move(reason);
  return out;
}

}  // namespace

std::filesystem::path instance_lock_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    struct stat st;
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return runtime;
  }
  return roaming_dir();
}

std::string instance_lock_file_name(const std::string& instance_name) {
  std::string name = instance_name;
  // The cast keeps UTF-8 bytes of 0x80 and above: as signed chars they would be negative, count as
  // below 0x20 and turn into underscores.
  for (char& c : name) {
    if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return name + ".lock";
}

InstanceLockOutcome acquire_instance_lock(const std::string& instance_name) {
  std::filesystem::path file;
  try {
    std::filesystem::path dir = instance_lock_dir();
    file = dir / instance_lock_file_name(instance_name);
    ensure_private_dir(dir);  // the roaming folder may not exist yet
  } catch (const PlatformError& e) {
    std::string why = e.os_error() ? os_error_text(e.os_error()) : std::string(e.what());
    // The path is still empty when finding the folder itself failed, so the message then leaves it
    // out.
    return failure("无法创建单实例锁文件：" + (file.empty() ? std::string() : file.string() + "：") + why);
  }
  return acquire_instance_lock_at(file);
}

InstanceLockOutcome acquire_instance_lock_at(const std::filesystem::path& lock_file) {
  // A flock belongs to the open file description, so without O_CLOEXEC a program started from here
  // could inherit it and keep the lock after this process ends.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    return failure("无法创建单实例锁文件：" + lock_file.string() + "：" + os_error_text(err));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    // A second attempt on the same file from within this process also ends here, because each open
    // makes a separate lock owner.
    if (err == EWOULDBLOCK) return InstanceLockOutcome{InstanceLockResult::held_elsewhere, {}};
    return failure("无法锁定单实例锁文件：" + lock_file.string() + "：" + os_error_text(err));
  }
  std::lock_guard<std::mutex> guard(held_mutex());
  held_descriptors().push_back(fd);
  return InstanceLockOutcome{InstanceLockResult::acquired, {}};
}

}  // namespace kestrune::platform
