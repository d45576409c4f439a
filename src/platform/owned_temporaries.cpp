#include "platform/owned_temporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform_error.h"
#include "platform/process.h"

namespace kestrune::platform {

namespace {

// The temporaries this process has in progress. Never destroyed: daemon
// threads may still be writing when the process ends.
struct Registry {
  // Held shared while a temporary is created or renamed, exclusively by the
  // end of the process, so that the end never removes a file half-way
  // through either step.
  std::shared_mutex gate;
  std::atomic<bool> ended{false};

  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  std::multiset<std::string> active;
  int unnamed = 0;  // writes in progress without a named temporary (TempWrite)
  bool ending = false;

  // The temporary siblings each folder held when this process first wrote
  // there, by target name: what the first write of each target looks at. One
  // listing per folder, not one per target: a run writes thousands of new
  // targets into one folder. Guarded by index_mutex; forgotten whole when it
  // grows large (a folder is then listed again).
  std::mutex index_mutex;
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>> siblings;
};

constexpr std::size_t kIndexedFolders = 256;

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Refuses a write of `target` once the process has begun to end. Called with
// the registry's mutex held.
void refuse_once_ending(const Registry& r, const fs::path& target) {
  if (r.ending) throw PlatformError("程序正在退出，未写入：" + target.string(), ECANCELED);
}

// Runs `step` (an open, rename or link of a write in progress) unless the
// process has ended its writes: then -1 with errno ECANCELED.
int unless_ended(const std::function<int()>& step) {
  Registry& r = registry();
  std::shared_lock gate(r.gate);
  if (r.ended.load()) {
    errno = ECANCELED;
    return -1;
  }
  return step();
}

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

long to_long(std::string_view digits) {
  long value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// Removes the temporary sibling at `path` when it is a regular file whose
// process no longer runs (or started after the file was last written).
bool remove_if_abandoned(const fs::path& path, const TempSiblingName& name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (process_may_have_written(name.pid, st.st_mtim.tv_sec)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

void remove_siblings_left_for(const fs::path& target) {
  Registry& r = registry();
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::vector<std::string> found;
  {
    std::lock_guard lock(r.index_mutex);
    auto [entry, fresh] = r.siblings.try_emplace(folder.string());
    if (fresh) {
      if (r.siblings.size() > kIndexedFolders) {
        r.siblings.clear();
        entry = r.siblings.try_emplace(folder.string()).first;
      }
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (auto name = parse_temp_sibling(file)) entry->second[name->target].push_back(file);
      }
    }
    auto of_target = entry->second.find(target.filename().string());
    if (of_target == entry->second.end()) return;
    found = std::move(of_target->second);
    entry->second.erase(of_target);
  }
  for (const std::string& file : found) {
    if (auto name = parse_temp_sibling(file)) remove_if_abandoned(folder / file, *name);
  }
}

fs::path temp_sibling_path(const fs::path& target, std::string_view suffix) {
  return target.parent_path() /
         fmt::format("{}.{}.{}.{}", target.filename().string(), ::getpid(), static_cast<long>(::gettid()), suffix);
}

std::optional<TempSiblingName> parse_temp_sibling(std::string_view file_name) {
  TempSiblingName out;
  for (std::string_view suffix : {".tmp", ".part"}) {
    if (file_name.size() > suffix.size() && file_name.substr(file_name.size() - suffix.size()) == suffix) {
      out.suffix = std::string(suffix.substr(1));
      file_name.remove_suffix(suffix.size());
      break;
    }
  }
  if (out.suffix.empty()) return std::nullopt;
  const auto tid_dot = file_name.rfind('.');
  if (tid_dot == std::string_view::npos || !all_digits(file_name.substr(tid_dot + 1))) return std::nullopt;
  const std::string_view rest = file_name.substr(0, tid_dot);
  const auto pid_dot = rest.rfind('.');
  if (pid_dot == std::string_view::npos || pid_dot == 0 || !all_digits(rest.substr(pid_dot + 1))) return std::nullopt;
  out.target = std::string(rest.substr(0, pid_dot));
  out.pid = to_long(rest.substr(pid_dot + 1));
  out.tid = to_long(file_name.substr(tid_dot + 1));
  if (out.pid < 1) return std::nullopt;
  return out;
}

TempSibling::TempSibling(fs::path target, std::string_view suffix) : path_(temp_sibling_path(target, suffix)) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    refuse_once_ending(r, target);
    r.active.insert(path_.string());
  }
  remove_siblings_left_for(target);
}

TempSibling::~TempSibling() {
  if (!published_) ::unlink(path_.c_str());
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto it = r.active.find(path_.string());
    if (it != r.active.end()) r.active.erase(it);
  }
  r.changed.notify_all();
}

int TempSibling::open(int flags, mode_t mode) const {
  return unless_ended([&] { return ::open(path_.c_str(), flags, mode); });
}

int TempSibling::publish(const std::function<int()>& rename) {
  const int result = unless_ended(rename);
  if (result == 0) published_ = true;
  return result;
}

TempWrite::TempWrite(const fs::path& target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  refuse_once_ending(r, target);
  ++r.unnamed;
}

TempWrite::~TempWrite() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    --r.unnamed;
  }
  r.changed.notify_all();
}

int TempWrite::publish(const std::function<int()>& step) const { return unless_ended(step); }

NewFileWrite write_new_file_once(const fs::path& target, std::string_view bytes, mode_t mode, bool sync) {
  const TempWrite write(target);
  auto error = [&target](int err) {
    return PlatformError("无法写入文件：" + target.string() + "：" + os_error_text(err), err);
  };
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) {
    // Older kernels give EISDIR, file systems without unnamed files EOPNOTSUPP.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return NewFileWrite::unsupported;
    throw error(errno);
  }
  // An unnamed file disappears with its descriptor: nothing is left behind
  // when anything below fails or the process is killed.
  auto failed = [&](int err) {
    ::close(fd);
    return error(err);
  };
  // On disk before it has a name, so that the name never shows a part.
  if (const int err = write_all(fd, bytes, sync); err != 0) throw failed(err);
  remove_siblings_left_for(target);
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (write.publish([&] { return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW); }) !=
      0) {
    const int err = errno;
    if (err == EEXIST) {
      ::close(fd);
      return NewFileWrite::name_taken;
    }
    throw failed(err);
  }
  if (::close(fd) != 0) throw error(errno);
  return NewFileWrite::written;
}

std::size_t finish_temp_writes(std::chrono::milliseconds wait) {
  Registry& r = registry();
  {
    std::unique_lock lock(r.mutex);
    r.ending = true;
    r.changed.wait_for(lock, wait, [&r] { return r.active.empty() && r.unnamed == 0; });
  }
  std::unique_lock gate(r.gate);
  r.ended = true;
  std::vector<std::string> left;
  {
    std::lock_guard lock(r.mutex);
    left.assign(r.active.begin(), r.active.end());
  }
  std::size_t removed = 0;
  for (const std::string& path : left)
    if (::unlink(path.c_str()) == 0) ++removed;
  return removed;
}

std::size_t remove_abandoned_siblings(const fs::path& folder, int depth,
                                      const std::function<bool(const TempSiblingName&)>& owned) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    // The type the folder listing gives: no call per entry of a large folder.
    std::error_code type_ec;
    if (depth > 0 && !it->is_symlink(type_ec) && it->is_directory(type_ec)) {
      removed += remove_abandoned_siblings(path, depth - 1, owned);
      continue;
    }
    const std::optional<TempSiblingName> name = parse_temp_sibling(path.filename().string());
    if (name && owned(*name) && remove_if_abandoned(path, *name)) ++removed;
  }
  return removed;
}

OwnedTempFolder::OwnedTempFolder(const std::string& prefix)
    : path_(make_temp_dir(fmt::format("{}{}_", prefix, ::getpid()))) {
  lock_fd_ = ::open((path_ / OWNER_LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int err = lock_fd_ < 0 ? errno : ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  if (err) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    throw PlatformError("无法创建临时文件夹：" + path_.string() + "：" + os_error_text(err), err);
  }
}

OwnedTempFolder::~OwnedTempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  ::close(lock_fd_);
}

std::size_t remove_abandoned_temp_folders(const std::string& prefix) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp_base_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    const std::string name = folder.filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto underscore = rest.find('_');
    if (underscore == std::string_view::npos || !all_digits(rest.substr(0, underscore))) continue;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (process_may_have_written(to_long(rest.substr(0, underscore)), st.st_mtim.tv_sec)) continue;
    // A process in another process-id namespace is not seen above; its lock is.
    const int fd = ::open((folder / OWNER_LOCK_NAME).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno != ENOENT) continue;  // no lock file: its maker died before making it
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    std::error_code remove_ec;
    fs::remove_all(folder, remove_ec);
    if (fd >= 0) ::close(fd);
    if (!remove_ec) ++removed;
  }
  return removed;
}

}  // namespace kestrune::platform
