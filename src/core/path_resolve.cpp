/*
 * Paths are made absolute, resolved through links and stripped of a trailing separator, so that
 * two spellings of one folder can be compared. The containment test resolves both sides this way
 * first.
 */
#include "core/path_resolve.h"

#include <system_error>

namespace kestrune {

namespace fs = std::filesystem;

fs::path without_trailing_separator(fs::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

fs::path resolved_path(const fs::path& path) {
  fs::path absolute = path.empty() ? fs::current_path() : fs::absolute(path);
  return without_trailing_separator(fs::weakly_canonical(absolute));
}

fs::path resolved_path_or_absolute(const fs::path& path) noexcept {
  try {
    return resolved_path(path);
  } catch (...) {
  }
  // Nothing may escape a noexcept function, so this fallback catches too; if even the absolute
  // form fails, the path returns as given.
  try {
    std::error_code ec;
    fs::path absolute = path.empty() ? fs::current_path(ec) : fs::absolute(path, ec);
    if (ec) return path;
    return without_trailing_separator(absolute);
  } catch (...) {
    return path;
  }
}

bool path_within(const fs::path& path, const fs::path& folder) noexcept {
  try {
    const fs::path p = resolved_path(path);
    const fs::path root = resolved_path(folder);
    auto pi = p.begin();
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
      // Running out of components means the path lies above the folder, as "/a" does for "/a/b".
      if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrune
