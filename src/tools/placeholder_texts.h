#pragma once
// What the tool pages show until they are built; each page's work deletes
// its line of this table.
#include <string_view>

namespace kestrune::tools {

// The garment transfer's reference folder, refused by the task page's launch.
inline constexpr std::string_view TRANSFER_REFERENCES_PLACEHOLDER = "服装转印流程尚未接入本版本。";

}  // namespace kestrune::tools
