#pragma once
// The renaming and grouping runs of the batch image tool around
// rename_images and group_images: progress shown at most every 0.15 s (and
// at the last item), the log lines and the final text. Free of Tk: what they
// show goes through the report's callbacks.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/threads.h"
#include "tools/batch_report.h"

namespace kestrune::tools {

namespace fs = std::filesystem;

struct RenameSettings {
  std::string prefix;  // as typed
  long long start = 1;
  long long digits = 5;
  bool shuffle = false;
};

// Renames in place; logs one line per failed file and the summary, which it
// also returns. A failure of the whole call is logged and returned in public
// wording.
std::string run_renaming(const std::vector<fs::path>& files, const fs::path& output, const RenameSettings& settings,
                         const platform::StopEvent& stop, const BatchReport& report);

// Groups into numbered folders; logs and returns the final text.
std::string run_grouping(const std::vector<fs::path>& files, const fs::path& output, long long count,
                         const std::string& kind, const platform::StopEvent& stop, const BatchReport& report);

}  // namespace kestrune::tools
