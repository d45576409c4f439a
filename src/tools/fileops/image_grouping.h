#pragma once
// Grouping into numbered folders: a list of images, or of set folders, is moved
// into a new grouping folder, at most `count` items per group folder. Every
// item is moved by one rename that refuses a taken name; nothing is copied or
// replaced.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/threads.h"

namespace kestrune::tools {

namespace fs = std::filesystem;

// progress(done, total) after each moved item.
using GroupProgress = std::function<void(std::size_t done, std::size_t total)>;

// Creates `output` (with its parents) and in it a new folder "图片分组_", or
// "文件夹分组_" when `kind` is exactly "文件夹", followed by 10 random
// hexadecimal digits; moves the items in order into "分组_0001",
// "分组_0002", ... (at least four digits) inside it, each under its own name.
// Returns (items moved, the grouping folder).
//
// Throws ValueError("每个文件夹张数必须大于0") for a count below 1 before
// anything is made; ValueError("不能把源目录自身或上级目录移入分组") when a
// folder item (resolved) is `output` or holds it, leaving the empty grouping
// folder; FileExistsError("目标图片已存在，未覆盖：" + target) when an item's
// place is taken, even by a file created just before the move (moved items stay).
// A set `stop` ends the loop before the next item, normally.
std::pair<std::size_t, fs::path> group_images(const std::vector<fs::path>& files, const fs::path& output,
                                              long long count, const platform::StopEvent* stop = nullptr,
                                              const GroupProgress& progress = {},
                                              std::string_view kind = "图片");

}  // namespace kestrune::tools
