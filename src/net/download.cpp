#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "net/http.h"

namespace kestrune::net {

namespace {

namespace fs = std::filesystem;

std::string random_hex() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("无法生成临时文件名。");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The temporary sibling a download is written to; removed unless committed.
class PartFile {
 public:
  explicit PartFile(const fs::path& target)
      : path_(target.parent_path() / (target.filename().string() + "." + random_hex() + ".part")) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) fail("无法创建下载临时文件");
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  void write(std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("写入下载文件失败");
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
  }

  void commit(const fs::path& target) {
    if (::fsync(fd_) != 0) fail("写入下载文件失败");
    ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (ec) throw Error(fmt::format("保存下载文件失败：{}", ec.message()));
    committed_ = true;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    const int err = errno;
    Kinds kinds = 0;
    if (err == ENOENT) kinds = kinds_of(Kind::file_not_found);
    if (err == EACCES || err == EPERM) kinds = kinds_of(Kind::permission_denied);
    throw Error(fmt::format("{}：{}", what, std::strerror(err)), {.kinds = kinds});
  }

  fs::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

Response download_to_file(Request request, const fs::path& target) {
  if (request.on_body) throw Error("下载请求不能同时指定其他接收方式。");
  PartFile part(target);
  bool to_file = true;
  std::string error_body;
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
