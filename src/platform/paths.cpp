/*
 * Resolves the program's own location and the user's folders afresh on each call: no result is
 * cached, so a changed environment variable shows at the next call. The per-user lookups try
 * environment variables first, where an empty value counts as unset, and fall back to paths under
 * home_dir(), which throws when neither HOME nor the password database names a folder. Both
 * desktop lookups share one parser of user-dirs.dirs, but only usable_desktop_dir() checks that
 * the folder exists. Just make_temp_dir() and ensure_private_dir() change the disk.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform_error.h"

namespace kestrune::platform {

namespace {

// The value of an environment variable, "" when unset.
std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An XDG base-directory variable: relative values are invalid and ignored.
std::optional<fs::path> xdg_dir(const char* name) {
  std::string v = env_value(name);
  if (v.empty() || v.front() != '/') return std::nullopt;
  return fs::path(v);
}

// The quoted value of a user-dirs.dirs line, with backslash escapes undone.
// Lines look like XDG_DESKTOP_DIR="$HOME/Desktop".
std::optional<std::string> unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    // The escaped character is taken literally, so \" does not end the value. A backslash at the
    // very end has nothing to escape; it is kept, and the value then fails for want of a closing
    // quote.
    if (c == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
    } else if (c == '"') {
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;  // no closing quote
}

// The result is a view into the caller's text, which must outlive it. A trailing '\r' goes too, so
// files with CRLF line ends parse the same.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The desktop named in user-dirs.dirs; only "$HOME/..." and absolute values
// are meaningful there.
std::optional<fs::path> desktop_from_user_dirs(const fs::path& file, const fs::path& home) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s = trim(line);
    if (s.empty() || s.front() == '#') continue;
    constexpr std::string_view key = "XDG_DESKTOP_DIR";
    if (s.substr(0, key.size()) != key) continue;
    s = trim(s.substr(key.size()));
    // Also rejects longer names that merely begin with the key: XDG_DESKTOP_DIR_OLD="..." leaves
    // "_OLD=..." here.
    if (s.empty() || s.front() != '=') continue;
    auto value = unquote(trim(s.substr(1)));
    if (!value) continue;
    std::string v = *value;
    for (std::string_view var : {std::string_view("$HOME"), std::string_view("${HOME}")}) {
      // The variable must be a whole path component: "$HOMEX/a" stays unexpanded and then fails
      // the absolute-path test below.
      if (v.compare(0, var.size(), var) == 0 && (v.size() == var.size() || v[var.size()] == '/')) {
        // With home /home/u, "$HOME/Desktop" leaves "/Desktop", then "Desktop", and gives
        // /home/u/Desktop. The leading slashes must go, because joining an absolute path with
        // operator/ would discard home.
        std::string rest = v.substr(var.size());
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        v = rest.empty() ? home.string() : (home / rest).string();
        break;
      }
    }
    if (!v.empty() && v.front() == '/') found = fs::path(v);  // the last valid line wins
  }
  return found;
}

}  // namespace

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw PlatformError("无法确定程序所在位置：" + os_error_text(ec.value()), ec.value());
  return p;
}

fs::path runtime_dir() {
  fs::path exe = executable_path();
  std::error_code ec;
  // The kernel's link is already resolved; canonical() also settles a folder
  // reached through a link that was renamed since.
  fs::path dir = fs::canonical(exe.parent_path(), ec);
  // A failed canonical() is no error here: the unresolved parent folder serves instead.
  return ec ? exe.parent_path() : dir;
}

fs::path home_dir() {
  std::string home = env_value("HOME");
  if (!home.empty()) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() gives -1 when the system states no limit, hence the fixed size. pw_dir points into
  // this buffer, so the path is copied out before it goes away.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  // A return of 0 with a null result means that the user has no entry.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && *result->pw_dir) {
    return fs::path(result->pw_dir);
  }
  throw PlatformError("无法确定当前用户的主文件夹。");
}

fs::path roaming_dir() {
  std::string appdata = env_value("APPDATA");
  if (!appdata.empty()) return fs::path(appdata);
  if (auto xdg = xdg_dir("XDG_CONFIG_HOME")) return *xdg;
  return home_dir() / ".config";
}

fs::path local_dir() {
  std::string local = env_value("LOCALAPPDATA");
  if (!local.empty()) return fs::path(local);
  if (auto xdg = xdg_dir("XDG_DATA_HOME")) return *xdg;
  return home_dir() / ".local" / "share";
}

fs::path desktop_data_dir() {
  if (auto xdg = xdg_dir("XDG_DATA_HOME")) return *xdg;
  return home_dir() / ".local" / "share";
}

namespace {

// xdg-user-dirs keeps its file in the configuration base folder.
std::optional<fs::path> named_desktop(const fs::path& home) {
  const fs::path config = xdg_dir("XDG_CONFIG_HOME").value_or(home / ".config");
  return desktop_from_user_dirs(config / "user-dirs.dirs", home);
}

}  // namespace

fs::path desktop_dir() {
  const fs::path home = home_dir();
  return named_desktop(home).value_or(home / "Desktop");
}

fs::path usable_desktop_dir() {
  const fs::path home = home_dir();
  std::vector<fs::path> tried;
  if (auto named = named_desktop(home)) tried.push_back(*named);
  // In order of preference. Skipping duplicates keeps the error text from naming a folder twice:
  // if user-dirs.dirs names ~/Desktop, three folders are tried, not four.
  for (const fs::path& candidate : {home / "Desktop", home / fs::u8path("桌面"), home})
    if (std::find(tried.begin(), tried.end(), candidate) == tried.end()) tried.push_back(candidate);
  for (const fs::path& candidate : tried) {
    struct stat st {};
    // stat() follows links, so a link to a folder qualifies. Creating an entry in a folder takes
    // both write and search permission.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(candidate.c_str(), W_OK | X_OK) == 0)
      return candidate;
  }
  std::string names;
  for (const fs::path& candidate : tried) names += (names.empty() ? "" : "、") + candidate.string();
  throw PlatformError(std::string(NO_DESKTOP_FOLDER) + "：" + names + " 都不存在或不能写入，结果无处保存。", ENOENT);
}

fs::path temp_base_dir() {
  const std::string base = env_value("TMPDIR");
  return base.empty() ? fs::path("/tmp") : fs::path(base);
}

fs::path make_temp_dir(const std::string& prefix) {
  const std::string base = temp_base_dir().string();
  std::string name = prefix;
  // A slash would make the name reach into a sub-folder: "a/b" becomes "a_bXXXXXX", directly under
  // the base.
  for (char& c : name)
    if (c == '/') c = '_';
  std::string tmpl = (fs::path(base) / (name + "XXXXXX")).string();
  // mkdtemp() overwrites the XXXXXX in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) {
    int err = errno;
    throw PlatformError("无法创建临时文件夹：" + base + "：" + os_error_text(err), err);
  }
  return fs::path(tmpl);
}

void ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return;
  // Walk down from the first missing component so that every folder made here
  // is private, not only the last one.
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    struct stat st;
    // Folders that already exist keep their mode; only those made below are set to 0700.
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        throw PlatformError("无法创建文件夹：" + current.string() + "：" + os_error_text(ENOTDIR),
                            ENOTDIR);
      }
      continue;
    }
    if (::mkdir(current.c_str(), 0700) == 0) {
      ::chmod(current.c_str(), 0700);  // whatever the umask says
      continue;
    }
    // Saved first, because the stat() that follows may overwrite errno.
    int err = errno;
    // Another process may have made it a moment ago.
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // What holds the name is not a usable folder, for example a dangling link, so the failure
    // reads the same as for a plain file in the path.
    if (err == EEXIST) err = ENOTDIR;
    throw PlatformError("无法创建文件夹：" + current.string() + "：" + os_error_text(err), err);
  }
}

}  // namespace kestrune::platform
