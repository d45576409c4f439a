#pragma once
// The seller's folders that runs wrote into: each run notes its input and
// output folder before it writes there, so that the next start's sweep takes
// what a killed run left there also after the settings name other folders.
// A small JSON file of the per-user local folder, the latest folders kept.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrune {

struct UsedFolders {
  std::vector<std::filesystem::path> inputs;
  std::vector<std::filesystem::path> outputs;
};

// "KestruneAI/used_folders.json" in the per-user local folder.
std::filesystem::path used_folders_file();

// Notes the folders of a run (an empty or relative path is passed over); the
// latest 64 of each kind are kept. A file that cannot be written is no
// failure of the run: the sweep then keeps to the settings' folders.
void note_used_folders(const std::filesystem::path& input, const std::filesystem::path& output) noexcept;

// The run log's line of the folders a start takes, given as pairs of their
// role and their text as the seller chose it (an empty one reads
// "（未选择）"): "本次使用的文件夹：<role> <folder>；<role> <folder>". It comes
// first, before anything is sent, whichever page the start came from.
std::string used_folders_line(const std::vector<std::pair<std::string, std::string>>& folders);

// The folders noted so far; none when the file is missing or unreadable.
UsedFolders used_folders();

}  // namespace kestrune
