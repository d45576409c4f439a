#pragma once
// Absolute paths with links resolved as far as the path exists, and the test
// that a path read back from disk stays inside the folder it belongs to.
#include <filesystem>

namespace kestrune {

// "/a/b/" names the folder /a/b: the path without the empty last component a
// trailing separator leaves behind. Nothing else changes.
std::filesystem::path without_trailing_separator(std::filesystem::path path);

// The path made absolute against the working folder, with links resolved as far
// as the path exists; the part that does not exist is kept as written (with "."
// and ".." folded). An empty path is the working folder. Operating-system
// failures (a link loop, a vanished working folder) reach the caller as
// std::filesystem::filesystem_error.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// The same, but on failure the plain absolute form with nothing resolved.
std::filesystem::path resolved_path_or_absolute(const std::filesystem::path& path) noexcept;

// True when `path`, resolved, is `folder` (resolved) or lies below it. Compared
// component by component and exactly, so "/a/bc" is not inside "/a/b". False
// when either cannot be resolved.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) noexcept;

}  // namespace kestrune
