#pragma once
// The batch page's tools, one record each in one table: the page builds a
// tool's form, reads and checks what the seller entered and runs the tool
// through its record alone, so that a tool is added by adding its record.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/threads.h"
#include "tools/batch_page/batch_image_tool.h"
#include "tools/batch_report.h"

namespace kestrune::tools {

struct BatchJob;

namespace batch_page {

// Why a start goes no further, as its warning box shows it.
struct BatchRefusal {
  std::string title, message;
};

// The home grid has no card for the tool.
inline constexpr std::size_t NO_CARD = static_cast<std::size_t>(-1);

struct BatchTool {
  std::string_view mode;
  std::size_t card = NO_CARD;  // its index in MODES
  // Works inside the source folder: no output card, and the output is the
  // source.
  bool in_place = false;
  std::string_view hint;  // the source card's hint as the task opens
  // The subfolder of the source that a source choice proposes as the
  // output: `output_folder`, else "处理完成_" and the card's title where
  // `output_named_after_card`, else the source itself.
  std::string_view output_folder;
  bool output_named_after_card = false;
  // The source card's title when the seller chooses folders as the objects;
  // empty where the tool takes only images.
  std::string_view folders_title;
  // Its log lines are the program's own about the seller's files, made from
  // its own folders, names and reasons: shown whole, not in public wording.
  bool own_lines = false;
  // It fills the preview strip, which each of its runs begins empty.
  bool shows_previews = false;

  // Builds the parameter rows and the panel's title (Tk thread).
  void (*form)(BatchImageTool::State& page) = nullptr;
  // Reads the tool's own fields into the job at the press (Tk thread);
  // throws Error for a number field that holds no whole number.
  void (*read)(BatchImageTool::State& page, BatchJob& job) = nullptr;
  // The items the run takes from the source folder (the run's thread).
  std::vector<std::filesystem::path> (*list)(const BatchJob& job, const BatchReport& report) = nullptr;
  // Checks the settings once items were found and completes the job with
  // their values; the refusal when one is out of range.
  std::optional<BatchRefusal> (*validate)(BatchJob& job) = nullptr;
  // The folder the outputs go to.
  std::filesystem::path (*output)(const BatchJob& job) = nullptr;
  // Runs the tool over `files` until `stop` is set, counting them into the
  // report's tally; returns the end line the tally words. A tool that
  // converts pictures builds here the Conversion its files get.
  std::string (*run)(const BatchJob& job, const std::vector<std::filesystem::path>& files,
                     const std::filesystem::path& output, const platform::StopEvent& stop,
                     const BatchReport& report) = nullptr;
};

// Every tool of the page, those with a card in card order first.
std::span<const BatchTool> batch_tools();
// The tool of `mode`; null for a mode the table does not hold.
const BatchTool* find_batch_tool(std::string_view mode);
// Why a start of a mode the table does not hold is refused.
std::string unknown_tool_text(std::string_view mode);

}  // namespace batch_page
}  // namespace kestrune::tools
