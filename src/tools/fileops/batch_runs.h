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

namespace kestrune::tools {

namespace fs = std::filesystem;

struct RunReport {
  std::function<void(const std::string&)> log;     // one log line
  std::function<void(std::size_t)> progress;       // the progress bar's value
  std::function<void(const std::string&)> status;  // the status line while running
};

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
                         const platform::StopEvent& stop, const RunReport& report);

// Groups into numbered folders; logs and returns the final text.
std::string run_grouping(const std::vector<fs::path>& files, const fs::path& output, long long count,
                         const std::string& kind, const platform::StopEvent& stop, const RunReport& report);

}  // namespace kestrune::tools
