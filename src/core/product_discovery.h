#pragma once
// Turns an input folder of product photographs into the list of products of a
// run. Skips registered outputs of earlier runs and the photos that a batch
// gathered as unfinished.
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/output_registry.h"
#include "core/product_group.h"

namespace kestrune {

// An entry of this name (file or folder) marks a folder of gathered unfinished
// photos: neither it nor any folder below it yields photos.
inline constexpr std::string_view UNFINISHED_MARKER_NAME = ".qvrn_unfinished";
// The folder in which an image batch keeps its records, inside the folder of
// its results; it holds no works.
inline constexpr std::string_view BATCH_RECORD_FOLDER_NAME = "KestruneAI任务记录";

// Grouping modes (the settings member `group_mode`).
inline constexpr std::string_view GROUP_MODE_AUTO = "自动识别";
inline constexpr std::string_view GROUP_MODE_PER_IMAGE = "每张图片一个产品";
inline constexpr std::string_view GROUP_MODE_PER_SUBFOLDER = "每个子文件夹一组产品";
inline constexpr std::string_view GROUP_MODE_RECURSIVE = "递归扫描全部图片";

// The photos directly in `folder` (files or links to files whose lower-cased
// suffix is a supported one and whose normalised path key is not excluded), in
// the order of their lower-cased names. Empty when the folder does not exist or
// it or an ancestor holds the unfinished marker. A folder that exists but
// cannot be listed fails with std::filesystem::filesystem_error.
std::vector<std::filesystem::path> list_images(const std::filesystem::path& folder,
                                               const PathKeySet& excluded_paths = {});

// The products of `input_dir` for a grouping mode, out of three views built on
// every call from one walk of the tree: the input folder's own photos, each
// immediate subfolder's photos (products named after the subfolder), and the
// photos of every folder of the tree (links to folders are not entered).
//   "每张图片一个产品": own photos, else the whole tree.
//   "递归扫描全部图片": the whole tree.
//   anything else: subfolders, else own photos, else the whole tree.
// A missing input folder gives an empty list. When the input folder or one of
// its immediate subfolders cannot be listed, the call fails with
// std::filesystem::filesystem_error; deeper folders that cannot be listed are
// skipped.
std::vector<ProductGroup> discover_product_groups(const std::filesystem::path& input_dir, std::string_view mode,
                                                  long long max_refs = 1, const PathKeySet& excluded_paths = {});

}  // namespace kestrune
