#include "mockup_core/work_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_error.h"
#include "core/sha256_stream.h"
#include "mockup_core/mockup_package.h"
#include "platform/files.h"
#include "platform/owned_temporaries.h"
#include "records/random_id.h"

namespace kestrune::mockups {

WorkFile::WorkFile(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix)
    : path_(platform::temp_sibling_path(folder / (prefix + random_uuid_hex() + suffix))) {}

WorkFile::~WorkFile() {
  close_quietly();
  if (!settled_) ::unlink(path_.c_str());
}

void WorkFile::create() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) throw_file_error("无法创建模板临时文件", errno);
}

void WorkFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error("写入模板临时文件失败", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void WorkFile::finish() {
  if (::fsync(fd_) != 0) throw_file_error("写入模板临时文件失败", errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw_file_error("写入模板临时文件失败", errno);
}

void WorkFile::install(const std::filesystem::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) throw_file_error("无法安装模板文件", errno);
  settled_ = true;
  platform::sync_folder(target.parent_path());
}

void WorkFile::remove() {
  close_quietly();
  settled_ = true;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw_file_error("无法删除模板临时文件", errno);
}

void WorkFile::close_quietly() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

CopiedBytes copy_into(WorkFile& file, const std::filesystem::path& source, std::uint64_t cap,
                      const char* too_large) {
  Sha256Stream digest;
  CopiedBytes out;
  file.create();
  read_in_pieces(source, [&](std::string_view piece) {
    out.size += piece.size();
    if (out.size > cap) throw TemplateRejection(too_large);
    digest.update(piece);
    file.write(piece);
  });
  file.finish();
  out.sha256 = digest.hex_digest();
  return out;
}

}  // namespace kestrune::mockups
