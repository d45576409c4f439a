#pragma once
// What a batch tool tells its page while it runs, the same for every tool:
// each tool calls what it has to say and leaves the rest alone. Any function
// may be left empty; a tool calls them from the thread it runs on, and each
// posts to the page's thread itself.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrune::tools {

struct BatchReport {
  // One line of the page's log.
  std::function<void(const std::string&)> log;
  // The items handled so far: the progress bar's value.
  std::function<void(std::size_t)> progress;
  // The status line while the run goes on.
  std::function<void(const std::string&)> status;
  // One line of the main window's log as well.
  std::function<void(const std::string&)> main_log;
  // A finished output, to be shown among the page's previews.
  std::function<void(const std::filesystem::path&)> preview;
};

}  // namespace kestrune::tools
