#pragma once
// The images of the output folder, newest first, as the works galleries list
// them. The walk touches only the file system (it opens no image) and is meant
// for a background worker.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::catalog {

// Subfolders with these exact names are never entered, at any depth (the
// walked folder itself is walked whatever its name); nor are a batch's record
// folder and, below the root, folders of gathered unfinished photos (they hold
// the unfinished marker).
inline constexpr std::array<std::string_view, 2> SKIPPED_FOLDER_NAMES = {"ui_assets", "assets"};
// File names never listed (exact comparison): the program's own pictures.
inline constexpr std::array<std::string_view, 6> IGNORED = {
    "sidebar_slogan.png", "ouster.png", "header_icon.png", "earthmenu.png", "app_icon.png",
    "table_runner_half_structure.png"};
// Lower-cased suffixes of the listed images.
inline constexpr std::array<std::string_view, 4> IMAGE_SUFFIXES = {".png", ".jpg", ".jpeg", ".webp"};

// Whether a bare file name is one the index lists (not ignored, an image
// suffix in any letter case).
bool is_indexed_image_name(std::string_view name);

// The image files under `root`, newest modification time first; files with
// equal times keep the walk order (a folder's own files, then its subfolders
// depth first, each in the order the file system lists them). Each path is
// the folder it was found in joined with the file name, `root` kept as given.
// Links to folders are not entered; a link to an image file is listed with
// its target's time; a broken link, a folder that cannot be listed and a
// file that vanishes before its status is read are left out. A blank `root`
// gives an empty list without touching the file system.
std::vector<std::string> scan_images(const std::string& root);

// The works galleries' list: the images of scan_images that this program made
// (core/made_works.h, and the results named by the batch records in the
// folder's own "KestruneAI任务记录", which older runs left), in the same order.
// A seller's own photos sharing the folder (a home or Desktop folder, the
// check copies of a custom-name batch) are left out.
std::vector<std::string> scan_made_images(const std::string& root);

}  // namespace kestrune::catalog
