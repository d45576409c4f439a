#include "core/atomic_json.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/local_time.h"
#include "platform/files.h"
#include "platform/owned_temporaries.h"
#include "platform/platform_error.h"

namespace kestrune {

namespace {

Kinds kinds_for_errno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return kinds_of(Kind::permission_denied);
    case ENOENT:
      return kinds_of(Kind::file_not_found);
    default:
      return 0;
  }
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  std::error_code ec(err, std::generic_category());
  ErrorOptions options;
  options.kinds = kinds_for_errno(err);
  options.cause = std::make_exception_ptr(std::system_error(ec, path.string()));
  throw Error(fmt::format("{}：{}（{}）", what, path.string(), platform::os_error_text(ec)), std::move(options));
}

// Closes the descriptor on every path out of the writer.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Writes the temporary file, flushes it (with `sync`) and renames it over the target.
void write_and_replace(const fs::path& path, platform::TempSibling& tmp, std::string_view bytes, bool sync) {
  Fd f;
  f.fd = tmp.open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (f.fd < 0) fail("无法创建临时文件", tmp.path(), errno);
  // A replaced file keeps its permissions; a private file must not become readable to others.
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(f.fd, old.st_mode & 07777);
  if (const int err = platform::write_all(f.fd, bytes, sync); err != 0) fail("写入临时文件失败", tmp.path(), err);
  if (::close(f.release()) != 0) fail("写入临时文件失败", tmp.path(), errno);
  if (tmp.publish([&] { return ::rename(tmp.c_str(), path.c_str()); }) != 0) fail("无法替换文件", path, errno);
}

}  // namespace

void atomic_write_bytes(const fs::path& path, std::string_view bytes, StateFlush flush) {
  const bool sync = flush != StateFlush::unflushed;
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) fail("无法创建文件夹", folder, ec.value());
  }
  // A file that does not exist yet is written once, under no other name; one
  // that does is replaced through a temporary sibling, and so is one whose
  // temporary name this thread finds taken (a leftover is then reused and
  // removed, a link there refused).
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) != 0 && errno == ENOENT &&
      ::lstat(platform::temp_sibling_path(path).c_str(), &existing) != 0 && errno == ENOENT) {
    platform::NewFileWrite written = platform::NewFileWrite::unsupported;
    try {
      written = platform::write_new_file_once(path, bytes, 0666, sync);
    } catch (const platform::PlatformError& e) {
      fail("写入文件失败", path, e.os_error());
    }
    if (written == platform::NewFileWrite::written) {
      if (flush == StateFlush::durable) platform::sync_folder(folder);
      return;
    }
  }
  std::optional<platform::TempSibling> tmp;
  try {
    tmp.emplace(path);
  } catch (const platform::PlatformError& e) {
    fail("无法创建临时文件", path, e.os_error());
  }
  // The temporary goes with `tmp` when anything fails.
  write_and_replace(path, *tmp, bytes, sync);
  if (flush == StateFlush::durable) platform::sync_folder(folder);
}

void atomic_write_json(const fs::path& path, const ojson& data, JsonFileForm form, StateFlush flush) {
  if (form == JsonFileForm::automatic)
    form = data.is_object() && data.contains("task_snapshot") ? JsonFileForm::compact : JsonFileForm::readable;
  const std::string text = dumps(data, form == JsonFileForm::compact ? compact_style() : readable_file_style());
  atomic_write_bytes(path, text, flush);
}

fs::path move_aside_bad_file(const fs::path& path, std::optional<std::chrono::system_clock::time_point> now) {
  auto moved = [](const fs::path& target) {
    fmt::print(stderr, "无法解析的状态文件已移至：{}\n", target.string());
    return target;
  };
  const std::string base =
      fmt::format("{}.bad-{}", path.filename().string(),
                  format_local_time(now.value_or(std::chrono::system_clock::now()), "%Y%m%d-%H%M%S"));
  for (int n = 1;; ++n) {
    const fs::path target = path.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    // Never replace an earlier copy, even one that appears between two checks.
    try {
      if (platform::rename_no_replace(path, target)) return moved(target);
    } catch (const platform::PlatformError& e) {
      fail("无法移走无法解析的文件", path, e.os_error());
    }
  }
}

}  // namespace kestrune
