#pragma once
// A folder on a file system of its own, a small tmpfs mounted for one test,
// that the test can fill to the last byte or turn read-only while a run
// writes into it: the system's own refusals (no space, read-only), whoever
// the test runs as. Mounting needs the rights of root; `ok()` says whether
// it took. The mount goes (detached) with the object, then its folder.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrune::testing {

class SmallDisk {
 public:
  // Mounts at `folder` (made, and empty) a tmpfs of `bytes`.
  SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec || ::geteuid() != 0) return;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  const std::filesystem::path& path() const { return folder_; }

  // From now on every write is refused as on a read-only disk.
  bool make_read_only() {
    return mounted_ && ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                               nullptr) == 0;
  }
  // Takes every byte left, so that the next write finds no space.
  bool fill() {
    if (!mounted_) return false;
    const int fd = ::open((folder_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char block[4096] = {};
    while (::write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
    }
    // The last part of a page, byte by byte.
    while (::write(fd, block, 1) == 1) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  // From now on every write into the folder is refused: it fills (`full`)
  // or goes read-only. Without a mount of its own, read-only by the folder's
  // permission bits, which bind once the test's own rights are narrowed.
  // False when the refusal cannot be made.
  bool refuse_writes(bool full) {
    if (full) return fill();
    if (mounted_) return make_read_only();
    std::error_code ec;
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec, ec);
    return !ec;
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace kestrune::testing
