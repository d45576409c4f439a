#include "mockup_core/host_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/error.h"
#include "core/zip_package.h"
#include "mockup_core/download_tool_bridge.h"
#include "mockup_core/mockup_html.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/page_archive.h"
#include "mockup_core/page_text.h"

namespace kestrune::mockups {

namespace {

std::string read_page(std::string_view archive_bytes) {
  const std::string name = inspect_zip(archive_bytes);
  const zip::Archive archive = zip::Archive::from_memory(archive_bytes);
  const zip::Entry* page = archive.find_unique(name);
  if (!page) throw TemplateRejection(MSG_ONE_PAGE);
  std::string text = archive.read(*page, MAX_BYTES);
  if (!page_text::is_utf8(text)) throw Error("模板页面不是UTF-8文本");
  return text;
}

std::string read_file_capped(const fs::path& file) {
  std::string bytes;
  read_in_pieces(file, [&](std::string_view piece) {
    if (bytes.size() + piece.size() > MAX_BYTES) throw TemplateRejection(MSG_ARCHIVE_TOO_LARGE);
    bytes.append(piece);
  });
  return bytes;
}

std::vector<std::string> components(std::string_view relative) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= relative.size()) {
    const size_t slash = relative.find('/', from);
    parts.emplace_back(relative.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return parts;
}

bool under(const fs::path& path, const fs::path& base) {
  const fs::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string system_message(const char* what) { return std::string(MSG_SAVE_FAILED) + what + "（" + std::strerror(errno) + "）"; }

}  // namespace

std::string open_template_page(const fs::path& file) {
  const std::string bytes = read_file_capped(file);
  const zip::Archive archive = zip::Archive::from_memory(bytes);
  if (archive.find_unique(MANIFEST_MEMBER) && archive.find_unique(PAYLOAD_MEMBER)) {
    read_ready(file);
    return read_page(archive.read(*archive.find_unique(PAYLOAD_MEMBER), MAX_BYTES));
  }
  std::string page = read_page(bytes);
  // A page kept as its author wrote it is adapted once, here, for this run.
  if (page.find("async function xwFiles(folder){") == std::string::npos &&
      page.find(TOOL_READY_FLAG) == std::string::npos)
    page = adapt_html(page);
  return page;
}

void SaveConfinement::set_inputs(const std::vector<fs::path>& inputs) {
  if (!inputs.empty()) default_dir_ = inputs.front().parent_path();
}

std::optional<fs::path> SaveConfinement::resolve(std::string_view relative, std::string& message) const {
  if (!zip::is_plain_member_name(relative) || !page_text::is_utf8(relative) || relative.size() > 4096) {
    message = MSG_SAVE_REFUSED;
    return std::nullopt;
  }
  const std::vector<std::string> parts = components(relative);
  if (parts.size() < 2) {
    message = MSG_SAVE_UNANNOUNCED;
    return std::nullopt;
  }
  std::optional<fs::path> base = output_;
  if (parts.front() == TOOL_RESULT_FOLDER) {
    if (!base) base = default_dir_;
  } else {
    const auto it = announced_.find(parts.front());
    if (it == announced_.end()) {
      message = MSG_SAVE_UNANNOUNCED;
      return std::nullopt;
    }
    if (!base) base = it->second;
  }
  if (!base || base->empty()) {
    message = MSG_SAVE_NO_FOLDER;
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(*base, ec);
  if (ec) {
    message = MSG_SAVE_NO_FOLDER;
    return std::nullopt;
  }
  fs::path target = root;
  for (const std::string& part : parts) target /= fs::u8path(part);
  if (!under(target, root)) {
    message = MSG_SAVE_REFUSED;
    return std::nullopt;
  }
  return target;
}

std::string SaveConfinement::save(std::string_view relative, std::string_view bytes) const {
  std::string message;
  const auto target = resolve(relative, message);
  if (!target) return message;
  const std::vector<std::string> parts = components(relative);
  // Folder by folder from the resolved base, never through a link, so a link
  // planted inside the output cannot carry the write elsewhere.
  fs::path base = *target;
  for (size_t i = 0; i < parts.size(); ++i) base = base.parent_path();
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return system_message("无法打开输出文件夹");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return system_message("无法创建文件夹");
      next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return errno == ELOOP || errno == ENOTDIR ? MSG_SAVE_REFUSED : system_message("无法打开文件夹");
    dir.reset(next);
  }
  const std::string& name = parts.back();
  struct stat existing {};
  if (::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(existing.st_mode))
    return MSG_SAVE_REFUSED;
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string temporary = "." + name.substr(0, 64) + "." + std::to_string(random()) + ".tmp";
  Fd out(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return system_message("无法写入文件");
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(out.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string failed = system_message("写入中断");
      ::unlinkat(dir.get(), temporary.c_str(), 0);
      return failed;
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(out.get()) != 0 || ::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    const std::string failed = system_message("写入失败");
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return failed;
  }
  return "";
}

}  // namespace kestrune::mockups
