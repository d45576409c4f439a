/*
 * Opens template files in memory and writes the page's results to disk under names the page
 * proposes. A save runs from resolve, which turns the relative path into a target, through a
 * folder-by-folder descent on open descriptors, to a hidden temporary that is written, synced and
 * then renamed. SaveConfinement remembers the last saved file by an open descriptor, so a retry
 * can replace it while other files keep their names. Ledger lines are written before the
 * temporaries or status files they announce, so leftovers of a killed process can be traced.
 */
#include "mockup_core/host_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "core/error.h"
#include "core/file_names.h"
#include "core/made_works.h"
#include "core/text.h"
#include "core/zip_package.h"
#include "mockup_core/download_tool_bridge.h"
#include "mockup_core/mockup_html.h"
#include "mockup_core/mockup_package.h"
#include "mockup_core/page_archive.h"
#include "mockup_core/page_text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform_error.h"
#include "records/random_id.h"

namespace kestrune::mockups {

namespace {

// inspect_zip names the page, and the entry is then looked up again by that name. A page that is
// not UTF-8 fails with a plain Error, not a TemplateRejection.
std::string read_page(std::string_view archive_bytes) {
  const std::string name = inspect_zip(archive_bytes);
  const zip::Archive archive = zip::Archive::from_memory(archive_bytes);
  const zip::Entry* page = archive.find_unique(name);
  if (!page) throw TemplateRejection(MSG_ONE_PAGE);
  std::string text = archive.read(*page, MAX_BYTES);
  if (!text::is_valid_utf8(text)) throw Error("模板页面不是UTF-8文本");
  return text;
}

std::string read_file_capped(const fs::path& file) {
  std::string bytes;
  read_in_pieces(file, [&](std::string_view piece) {
    // Tested before the append, so the string never holds more than MAX_BYTES; a file of exactly
    // that size passes.
    if (bytes.size() + piece.size() > MAX_BYTES) throw TemplateRejection(MSG_ARCHIVE_TOO_LARGE);
    bytes.append(piece);
  });
  return bytes;
}

std::vector<std::string> components(std::string_view relative) {
  std::vector<std::string> parts;
  size_t from = 0;
  // The bound includes the end so that a trailing slash gives a last empty part: "a/b.jpg" gives
  // "a" and "b.jpg", "a/" gives "a" and "", and an empty path gives one empty part.
  while (from <= relative.size()) {
    const size_t slash = relative.find('/', from);
    parts.emplace_back(relative.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return parts;
}

bool under(const fs::path& path, const fs::path& base) {
  // Compares path text without touching the disk: /out/a against /out gives "a" and passes, /other
  // against /out gives "../other" and fails. A path equal to its base gives "." and passes.
  const fs::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// Owns one descriptor and closes it on every way out of a function; a negative value stands for
// none.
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
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Appends `line` to this process's ledger `name` among the ledgers of
// template temporaries, on disk before it returns true. A line holding a line
// break is never written: it would read as two.
bool note_in_ledger(std::string_view name, const std::string& line) {
  if (line.find('\n') != std::string::npos) return false;
  try {
    const fs::path ledgers = template_save_ledger_folder();
    std::error_code ec;
    // The error code is not looked at, because a folder that could not be made shows up as a
    // failed open just below.
    fs::create_directories(ledgers, ec);
    const fs::path ledger = platform::temp_sibling_path(ledgers / std::string(name));
    const Fd out(::open(ledger.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The fsync is part of the result: a line counts as noted once it would outlast a kill, and
    // callers create the file it announces after that.
    return out.get() >= 0 && platform::write_all(out.get(), line + "\n", false) == 0 && ::fsync(out.get()) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The default argument reads errno at the moment of the call, so call this directly after the
// failing system call or pass the saved code.
std::string system_message(const char* what, int err = errno) {
  return std::string(MSG_SAVE_FAILED) + what + "（" + platform::os_error_text(err) + "）";
}

// Whether `name` in `dir` is the open file `file`.
bool same_file(int dir, const char* name, int file) {
  // Device and inode together identify a file, so equal names or contents do not count. A link at
  // the name fails the regular-file test even if it leads to the same file.
  struct stat at {}, held {};
  return ::fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(file, &held) == 0 && S_ISREG(at.st_mode) &&
         at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

// Gives the temporary the name of `own`, the file this run saved there, when
// that file still stands there; false, changing nothing, when something else
// does.
bool rewrite_own(int dir, const std::string& temporary, const std::string& name, int own) {
  if (!same_file(dir, name.c_str(), own)) return false;
  // Swapping, unlike a plain rename, keeps whatever stood at the name, so it can still be examined
  // and put back afterwards.
  if (!platform::exchange_names_at(dir, temporary.c_str(), name.c_str())) {
    // A file system that cannot swap names: the look above is the best it
    // allows.
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0)
      throw platform::PlatformError("无法移动文件：" + temporary, errno);
    return true;
  }
  // What the swap took away now stands at the temporary's name: the run's own
  // file goes, one another program put there since gets its name back.
  if (same_file(dir, temporary.c_str(), own)) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return true;
  }
  if (!platform::exchange_names_at(dir, temporary.c_str(), name.c_str()))
    throw platform::PlatformError("无法移动文件：" + temporary, EIO);
  // After the swap back the temporary holds the new bytes again, so save can go on to look for a
  // free name with it.
  return false;
}

}  // namespace

std::string open_template_page(const fs::path& file) {
  const std::string bytes = read_file_capped(file);
  const zip::Archive archive = zip::Archive::from_memory(bytes);
  if (archive.find_unique(MANIFEST_MEMBER) && archive.find_unique(PAYLOAD_MEMBER)) {
    read_ready(file);
    // The payload is an archive in its own right, so its bytes go through the same read_page as a
    // page archive.
    return read_page(archive.read(*archive.find_unique(PAYLOAD_MEMBER), MAX_BYTES));
  }
  // Finding either marker below is enough to return the page unchanged; adapt_html runs when both
  // are absent.
  std::string page = read_page(bytes);
  // A page kept as its author wrote it is adapted once, here, for this run.
  if (page.find("async function xwFiles(folder){") == std::string::npos &&
      page.find(TOOL_READY_FLAG) == std::string::npos)
    page = adapt_html(page);
  return page;
}

void SaveConfinement::set_inputs(const std::vector<fs::path>& inputs) {
  // An empty pick keeps the earlier default folder but still begins a new run through forget.
  if (!inputs.empty()) default_dir_ = inputs.front().parent_path();
  forget();
}

void SaveConfinement::announce(std::map<std::string, fs::path, std::less<>> folders) {
  announced_ = std::move(folders);
  forget();
}

// Closing the descriptor and clearing the names ends the retry window: the next save of the same
// path then takes a free name instead of replacing.
void SaveConfinement::forget() noexcept {
  if (last_file_ >= 0) ::close(last_file_);
  last_file_ = -1;
  last_target_.clear();
  last_name_.clear();
}

std::optional<fs::path> SaveConfinement::resolve(std::string_view relative, std::string& message) const {
  if (!zip::is_plain_member_name(relative) || !text::is_valid_utf8(relative) || relative.size() > 4096) {
    message = MSG_SAVE_REFUSED;
    return std::nullopt;
  }
  const std::vector<std::string> parts = components(relative);
  // A bare file name has no first folder to compare with the announced ones.
  if (parts.size() < 2) {
    message = MSG_SAVE_UNANNOUNCED;
    return std::nullopt;
  }
  // With /pics announced for "a", "a/x.jpg" resolves to /pics/a/x.jpg; once /out is chosen as
  // output it becomes /out/a/x.jpg. The folder must be announced in both cases.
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
  // Needs an existing folder and resolves links in the user's own choice here, so that save can
  // refuse links in the part the page named.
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

SaveOutcome SaveConfinement::save(std::string_view relative, std::string_view bytes) {
  std::string message;
  const auto target = resolve(relative, message);
  if (!target) return {message, ""};
  const std::vector<std::string> parts = components(relative);
  // Folder by folder from the resolved base, never through a link, so a link
  // planted inside the output cannot carry the write elsewhere.
  fs::path base = *target;
  // Takes off as many levels as the page's path has parts: /out/a/x.jpg with two parts leads back
  // to /out, the resolved base.
  for (size_t i = 0; i < parts.size(); ++i) base = base.parent_path();
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return {system_message("无法打开输出文件夹"), ""};
  // Stops before the last part, which is the file name.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST is accepted because another program may have made the folder in between. The second
      // open uses the same flags, so a link put there is still turned away.
      if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
        return {system_message("无法创建文件夹"), ""};
      next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // A link or a plain file in a folder's place counts as a refused path; other errors are
    // reported with the system's text.
    if (next < 0)
      return {errno == ELOOP || errno == ENOTDIR ? std::string(MSG_SAVE_REFUSED) : system_message("无法打开文件夹"), ""};
    dir.reset(next);
  }
  const std::string& wanted = parts.back();
  struct stat existing {};
  if (::fstatat(dir.get(), wanted.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(existing.st_mode))
    return {MSG_SAVE_REFUSED, ""};
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // Must come before the temporary is created, or a kill in between would leave a file that no
  // ledger leads to.
  note_folder(target->parent_path());
  // The leading dot hides the file, 64 bytes of the wanted name keep the result short, and the
  // digits at the end are what template_save_temporary recognises.
  const std::string temporary =
      platform::temp_sibling_path(fs::path("." + wanted.substr(0, 64) + "." + std::to_string(random()))).string();
  Fd out(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return {system_message("无法写入文件"), ""};
  const auto fail = [&](const char* what, int err) {
    // Only while it holds these bytes: a swap that could not be undone leaves
    // another program's file there.
    if (same_file(dir.get(), temporary.c_str(), out.get())) ::unlinkat(dir.get(), temporary.c_str(), 0);
    return SaveOutcome{system_message(what, err), ""};
  };
  // Bytes are written and synced before any rename, so the final name does not appear on a
  // half-written file.
  if (const int err = platform::write_all(out.get(), bytes, false); err != 0) return fail("写入中断", err);
  if (::fsync(out.get()) != 0) return fail("写入失败", errno);

  std::string name;
  try {
    if (last_file_ >= 0 && last_target_ == *target && rewrite_own(dir.get(), temporary, last_name_, last_file_))
      name = last_name_;
    // Number 1 stands for the wanted name itself, so "x.jpg" is tried first and numbering starts
    // at 2. When rewrite_own has succeeded, name is already set and the loop does not run.
    for (unsigned long long number = 1; name.empty(); ++number) {
      const std::string candidate = number == 1 ? wanted : numbered_file_name(wanted, number);
      if (platform::rename_no_replace_at(dir.get(), temporary.c_str(), dir.get(), candidate.c_str())) name = candidate;
    }
  } catch (const platform::PlatformError& e) {
    return fail("写入失败", e.os_error());
  }
  record_made_work(target->parent_path() / name);
  forget();
  // The path asked for is kept apart from the name received: if "x.jpg" was saved as "x_2.jpg", a
  // repeat of "x.jpg" still matches here and rewrites "x_2.jpg".
  last_target_ = *target;
  last_name_ = name;
  // Ownership passes from out to the member, and forget closes it later.
  last_file_ = out.release();
  return {"", std::string(relative.substr(0, relative.size() - wanted.size())) + name};
}

fs::path template_save_ledger_folder() { return platform::local_dir() / "KestruneAI" / "template_saves"; }

bool template_save_temporary(const platform::TempSiblingName& name) {
  const std::string& target = name.target;
  // For ".x.jpg.8123" the last dot is followed by digits alone, so it matches; ".x.jpg" ends in
  // letters and ".8123" has no name before its number, so both fail.
  const auto dot = target.rfind('.');
  if (name.suffix != "tmp" || target.size() < 4 || target.front() != '.' || dot == 0 || dot + 1 == target.size())
    return false;
  return target.find_first_not_of("0123456789", dot + 1) == std::string::npos;
}

void SaveConfinement::note_folder(const fs::path& folder) {
  const std::string line = folder.string();
  // A folder enters the set after its line is on disk, so a failed note is tried again at the next
  // save there.
  if (noted_folders_.count(line)) return;
  // Without the ledger a kill mid-save leaves the temporary, as before.
  if (note_in_ledger("folders", line)) noted_folders_.insert(line);
}

fs::path new_host_status_file(const fs::path& root) {
  const fs::path file = root / (".runtime_" + random_uuid_hex() + ".json");
  // Notes the name without creating the file, and goes on whether or not the note succeeds.
  note_in_ledger("status_files", file.string());
  return file;
}

bool host_status_file_name(std::string_view name) {
  constexpr std::string_view prefix = ".runtime_", suffix = ".json";
  // The length must be 9 + 32 + 5 = 46, which also keeps the substr below within the name.
  if (name.size() != prefix.size() + 32 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  return name.substr(prefix.size(), 32).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace kestrune::mockups
