/*
 * Lists one folder level and keeps regular files by suffix; a listing error throws instead of
 * returning a partial list.
 */
#include "tools/workflows/folder_pictures.h"

#include <algorithm>

#include "core/file_error.h"

namespace kestrune::tools::workflows {

namespace fs = std::filesystem;

namespace {

// Folds only A to Z, whatever the locale: ".JPG" becomes ".jpg".
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::vector<fs::path> folder_pictures(const fs::path& folder, std::span<const std::string_view> suffixes) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw_file_error("无法读取文件夹：" + folder.string(), ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw_file_error("无法读取文件夹：" + folder.string(), ec);
    std::error_code kind_ec;
    // Looks at the entry itself, not a link's target; an entry whose status cannot be read is
    // skipped.
    if (it->symlink_status(kind_ec).type() != fs::file_type::regular) continue;
    const std::string suffix = lower_ascii(it->path().extension().string());
    if (std::find(suffixes.begin(), suffixes.end(), suffix) == suffixes.end()) continue;
    out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop with the
  // error still in ec.
  if (ec) throw_file_error("无法读取文件夹：" + folder.string(), ec);
  return out;
}

}  // namespace kestrune::tools::workflows
