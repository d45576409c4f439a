#pragma once
// One folder of photographs is one product and one video: the person, product
// and scene photos lying side by side belong to the same clip. This turns an
// input tree into those products, each with its main image first.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

struct VideoProductGroup {
  std::string prefix;                       // the group's name
  std::filesystem::path main;               // the main image
  std::vector<std::filesystem::path> ordered;  // main first, then the rest in natural order; never empty
};

// The products of `input_dir`, walked at every depth: one per folder that
// holds images (".png", ".jpg", ".jpeg", ".webp", any case) directly. Folders
// in lower-cased path order, so the input folder comes first. Links to folders
// are not entered (no loops); a folder that cannot be read is skipped and named
// once to `skipped` (a Chinese line). An input path that is a file or missing
// gives no group.
std::vector<VideoProductGroup> iter_video_product_groups(
    const std::filesystem::path& input_dir, const std::function<void(const std::string&)>& skipped = {});

// "<prefix>-<digits>" split at the last hyphen followed only by digits (any
// script's decimal digits). `number` is ASCII decimal without leading zeros
// ("0" for zero), so a number of any length stays exact.
struct VideoFilenameParts {
  std::string prefix;
  std::string number;
  bool operator==(const VideoFilenameParts&) const = default;
};

// The parts of the path's stem (its name without the last extension), or
// nothing when the stem is not of that form.
std::optional<VideoFilenameParts> video_filename_parts(const std::filesystem::path& path);

}  // namespace kestrune

namespace kestrune {

// Whether the tree under `input_dir` holds at least one image of the kinds
// above, at any depth; stops at the first one. Walks as the grouping does (no
// links to folders, unreadable folders passed over). A file or a missing path
// holds none.
bool has_video_image(const std::filesystem::path& input_dir);

}  // namespace kestrune
