#pragma once
// What killed processes left behind, settled at the next start: the seller's
// photos that a renaming cut short left under temporary names go back under
// their old or new names; upload folders in the temporary folder and
// temporary siblings of state files, saved results, video downloads,
// half-price request lists and template saves are removed. Runs on a
// daemon thread of its own; never touches what a running process (a test
// build beside the program, say) is still writing.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::entry {

struct LeftoverFolders {
  // The program's own folders: any temporary sibling there is the program's,
  // looked for `depth` levels of sub-folders deep.
  struct Own {
    std::filesystem::path folder;
    int depth = 0;
  };
  std::vector<Own> own;
  // The seller's folders named in the settings: only temporaries of files the
  // program writes there are removed.
  std::filesystem::path input_dir;
  std::filesystem::path output_dir;
  // The seller's folders that earlier runs used (core/used_folders.h),
  // swept as those of the settings are.
  std::vector<std::filesystem::path> earlier_inputs;
  std::vector<std::filesystem::path> earlier_outputs;
};

// The folders of this installation and user: the runtime folder, the per-user
// folders of the program, and the input and output folders (with the output
// folder's record and half-price job folders) of the settings file in
// `runtime_dir` and of the runs noted before. The settings and the notes
// are only read.
LeftoverFolders leftover_folders(const std::filesystem::path& runtime_dir);

struct LeftoversRemoved {
  std::size_t upload_folders = 0;
  std::size_t temporaries = 0;
  // The seller's lines about the renamings recovered: how many photos went
  // back into which folder, and every one that could not, with its reason.
  std::vector<std::string> notices;
};

// Recovers the renamings a kill cut short (their journals live in the
// per-user data folder), then removes the abandoned upload folders and the
// abandoned temporaries in `folders`. Never throws.
LeftoversRemoved remove_leftovers(const LeftoverFolders& folders);

}  // namespace kestrune::entry
