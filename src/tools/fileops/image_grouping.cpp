/*
 * Sorts files or whole folders into numbered subfolders of a freshly made, randomly named folder.
 * The argument and folder checks run before the first move; after that each item gets its group
 * folder made if needed and is renamed into it. A failure throws out of the loop without undoing
 * earlier moves, while a stop request leaves the loop and returns the count reached so far.
 */
#include "tools/fileops/image_grouping.h"

#include <fmt/format.h>

#include <string>

#include "core/file_error.h"
#include "core/path_resolve.h"
#include "platform/files.h"
#include "platform/platform_error.h"
#include "records/random_id.h"
#include "tools/fileops/fileops_errors.h"

namespace kestrune::tools {

std::pair<std::size_t, fs::path> group_images(const std::vector<fs::path>& files, const fs::path& output,
                                              long long count, const platform::StopEvent* stop,
                                              const GroupProgress& progress, std::string_view kind) {
  if (count < 1) throw ValueError("每个文件夹张数必须大于0");
  const bool folders = kind == "文件夹";
  const fs::path root = output;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw_file_error("无法创建输出文件夹 " + root.string(), ec);

  const std::string prefix = folders ? "文件夹分组_" : "图片分组_";
  const fs::path destination = root / fs::u8path(prefix + random_hex_id().substr(0, 10));
  if (!fs::create_directory(destination, ec)) {
    // create_directory returns false with a clear error code when the folder already exists, so a
    // cause is filled in for the message.
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    throw_file_error("无法创建分组文件夹 " + destination.string(), ec);
  }

  if (folders) {
    // Moving the output folder, or a folder above it, into itself would take
    // the groups along.
    for (const fs::path& item : files)
      if (path_within(root, item)) throw ValueError("不能把源目录自身或上级目录移入分组");
  }

  std::size_t done = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (stop && stop->is_set()) break;
    // With count 3, indexes 0 to 2 give 分组_0001 and index 3 gives 分组_0002; the check at the top
    // rules out division by zero.
    const fs::path group = destination / fs::u8path(fmt::format("分组_{:04d}", i / static_cast<std::size_t>(count) + 1));
    // From a group's second item on the folder exists already, which is no error here, so only ec
    // is tested.
    fs::create_directory(group, ec);
    if (ec) throw_file_error("无法创建分组文件夹 " + group.string(), ec);
    const fs::path target = group / files[i].filename();
    bool moved = false;
    try {
      moved = platform::rename_no_replace(files[i], target);
    } catch (const platform::PlatformError& e) {
      throw_file_error("无法移动 " + files[i].filename().string(), e.os_error());
    }
    if (!moved) throw FileExistsError("目标图片已存在，未覆盖：" + target.string());
    ++done;
    if (progress) progress(done, files.size());
  }
  return {done, destination};
}

}  // namespace kestrune::tools
