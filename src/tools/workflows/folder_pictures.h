#pragma once
// The pictures lying directly in a folder that a workflow reads its fixed
// images from.
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace kestrune::tools::workflows {

// The regular files directly in `folder` whose suffix, lower-cased, is one of
// `suffixes`, in the order the folder lists them. A link is never followed:
// the folder a user picked is the only tree it reads, and a link inside it may
// point anywhere. A folder that cannot be listed throws the file error.
std::vector<std::filesystem::path> folder_pictures(const std::filesystem::path& folder,
                                                   std::span<const std::string_view> suffixes);

}  // namespace kestrune::tools::workflows
