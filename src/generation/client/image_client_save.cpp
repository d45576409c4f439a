#include "generation/client/image_client_save.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/made_works.h"
#include "platform/files.h"
#include "platform/owned_temporaries.h"
#include "platform/platform_error.h"
#include "records/failures.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSaveFailed = "图片已生成，但本地保存失败；未重新生成。请检查磁盘空间、文件夹权限或文件占用：";

[[noreturn]] void fail(std::string_view what, const fs::path& path, int err) {
  throw Error(fmt::format("{} {}：{}", what, path.string(), platform::os_error_text(err)));
}

// One attempt: the whole bytes in the thread's own temporary file, on disk,
// then renamed over the target in one step. The temporary goes with `part`
// when anything fails.
void write_once(const fs::path& target, std::string_view data) {
  if (const fs::path folder = target.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) fail("无法创建文件夹", folder, ec.value());
  }
  // A new result is written once, under its own name only; a result that
  // replaces an earlier file goes through the thread's temporary.
  platform::NewFileWrite once = platform::NewFileWrite::unsupported;
  try {
    once = platform::write_new_file_once(target, data, 0644);
  } catch (const platform::PlatformError& e) {
    fail("无法写入文件", target, e.os_error());
  }
  switch (once) {
    case platform::NewFileWrite::written:
      return;
    case platform::NewFileWrite::name_taken:
    case platform::NewFileWrite::unsupported:
      break;
  }
  platform::TempSibling part(target, "part");
  const int fd = part.open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("无法写入文件", part.path(), errno);
  if (const int err = platform::write_all(fd, data, true); err != 0) {
    ::close(fd);
    fail("无法写入文件", part.path(), err);
  }
  if (::close(fd) != 0) fail("无法写入文件", part.path(), errno);
  if (part.publish([&] { return ::rename(part.c_str(), target.c_str()); }) != 0)
    fail("无法替换文件", target, errno);
}

}  // namespace

SavePause save_pause_of(const ImageClientTiming& timing) {
  if (!timing.pause) return {};
  return [pause = timing.pause](std::chrono::milliseconds length) { pause(length, {}); };
}

std::string save_failure_detail(std::string_view message) {
  if (message.substr(0, kSaveFailed.size()) == kSaveFailed) message.remove_prefix(kSaveFailed.size());
  return std::string(message);
}

fs::path save_part_path(const fs::path& path) { return platform::temp_sibling_path(path, "part"); }

void save_generated_bytes_with_retry(const fs::path& path, std::string_view data, int attempts,
                                     const SavePause& pause) {
  const int total = std::max(1, attempts);
  std::string last_failure;
  for (int attempt = 0; attempt < total; ++attempt) {
    try {
      write_once(path, data);
      // A temporary sibling is no work: it takes its final name later.
      if (path.extension() != ".part") record_made_work(path);
      return;
    } catch (const std::exception& e) {
      last_failure = e.what();
    }
    if (attempt + 1 < total) {
      if (pause) {
        pause(std::chrono::seconds(1));
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
  }
  throw GeneratedImageSaveError(std::string(kSaveFailed) + last_failure);
}

}  // namespace kestrune
