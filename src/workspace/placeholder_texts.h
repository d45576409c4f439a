#pragma once
// The one table of the workspace's placeholder texts: what a control says
// while the work behind it is not part of this version yet.
#include <string_view>

namespace kestrune::workspace::placeholder {

// A run button whose launch is not wired yet answers with this notice.
inline constexpr std::string_view NOT_WIRED_TITLE = "提示";
inline constexpr std::string_view NOT_WIRED_MESSAGE = "该功能尚未接入本版本。";

}  // namespace kestrune::workspace::placeholder
