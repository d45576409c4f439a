#pragma once
// What the tool pages show until they are built; each page's work deletes
// its line of this table.
#include <string_view>

namespace kestrune::tools {

// The table runner's batch, which no card of the batch page opens.
inline constexpr std::string_view TABLE_RUNNER_BATCH_PLACEHOLDER = "桌旗批量任务尚未接入本版本。";

}  // namespace kestrune::tools
