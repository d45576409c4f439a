/*
 * Streams a reply body into a temporary sibling and renames it over the target once the whole
 * reply has arrived with a status under 400. The header hook picks where the body goes, the body
 * hook follows that choice, and the outcome of send decides between commit and discard.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "net/http.h"
#include "platform/owned_temporaries.h"
#include "platform/platform_error.h"

namespace kestrune::net {

namespace {

namespace fs = std::filesystem;

// The temporary sibling a download is written to ("<name>.<process id>.<thread
// id>.part"); removed unless committed.
class PartFile {
 public:
  explicit PartFile(const fs::path& target) : sibling_(target, "part") {
    fd_ = sibling_.open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) fail("无法创建下载临时文件");
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void write(std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        // A signal may interrupt the write before anything is written; the same chunk is tried
        // again.
        if (errno == EINTR) continue;
        fail("写入下载文件失败");
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
  }

  void commit(const fs::path& target) {
    // The data reaches the disk before the rename, so the target name does not come to stand for
    // unwritten content after a crash.
    if (::fsync(fd_) != 0) fail("写入下载文件失败");
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
    if (sibling_.publish([&] { return ::rename(sibling_.c_str(), target.c_str()); }) != 0)
      throw Error(fmt::format("保存下载文件失败：{}", platform::os_error_text(errno)));
  }

 private:
  [[noreturn]] void fail(const char* what) {
    // Saved first, because later calls may overwrite errno.
    const int err = errno;
    Kinds kinds = 0;
    if (err == ENOENT) kinds = kinds_of(Kind::file_not_found);
    if (err == EACCES || err == EPERM) kinds = kinds_of(Kind::permission_denied);
    throw Error(fmt::format("{}：{}", what, platform::os_error_text(err)), {.kinds = kinds});
  }

  platform::TempSibling sibling_;
  int fd_ = -1;
};

}  // namespace

Response download_to_file(Request request, const fs::path& target) {
  if (request.on_body) throw Error("下载请求不能同时指定其他接收方式。");
  PartFile part(target);
  bool to_file = true;
  std::string error_body;
  // Moved out before on_headers is replaced; the new hook calls it after choosing the destination.
  auto user_hook = std::move(request.on_headers);
  request.on_headers = [&](const ResponseHead& head) {
    to_file = head.status < 400;
    if (user_hook) user_hook(head);
  };
  request.on_body = [&](std::string_view chunk) {
    if (to_file) {
      part.write(chunk);
    } else if (error_body.size() + chunk.size() <= JSON_BODY_LIMIT) {
      error_body.append(chunk);
    }
  };
  Response response = send(request);
  if (response.status < 400) {
    part.commit(target);
  } else {
    response.body = std::move(error_body);
  }
  return response;
}

}  // namespace kestrune::net
