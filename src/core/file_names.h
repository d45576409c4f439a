#pragma once
// Pieces of file names and output paths that every run writes through: a name
// any file system accepts, an output path that overwrites nothing, and one form
// for pixel sizes written as text.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace kestrune {

namespace fs = std::filesystem;

// Turns any text (a product or group name, a photo's base name) into a piece of
// a file name: each run of \ / : * ? " < > | CR LF TAB becomes one "_", spaces,
// dots and underscores are stripped from both ends, and the first `max_len`
// code points are kept (the cut is not stripped again). Never empty: a name
// with nothing left is "product".
std::string safe_name(std::string_view name, size_t max_len = 80);

// Output paths already handed out but perhaps not written yet, as the caller
// formed them, in Unicode lower case. One set per batch; a set shared by
// threads is the caller's to guard.
using ReservedOutputPaths = std::set<std::string>;

// The wanted path when nothing exists there and it is not reserved, else the
// first free "<stem>_<n><ext>" in the same folder (n from 2, no upper bound).
// The result's lower-case text is added to `reserved` when one is given. The
// file is not created. A failure of the disk test reaches the caller.
fs::path next_available_output_path(const fs::path& path, ReservedOutputPaths* reserved = nullptr);

// Pixel size text in one form: trimmed, with "X" and "×" turned into "x".
// White space inside stays ("1024 × 1536" gives "1024 x 1536").
std::string normalize_size_text(std::string_view size_text);
std::string normalize_size_text(const std::string& size_text);
std::string normalize_size_text(const char* size_text);
// The same for any value: a string as itself, anything else as its text.
std::string normalize_size_text(const ojson& size_value);

}  // namespace kestrune
