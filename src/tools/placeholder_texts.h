#pragma once
// What the tool pages show until they are built; each page's work deletes
// its line of this table.
#include <string_view>

namespace kestrune::tools {

inline constexpr std::string_view BATCH_IMAGE_TOOL_PLACEHOLDER = "批量图片处理功能尚未接入本版本。";

}  // namespace kestrune::tools
