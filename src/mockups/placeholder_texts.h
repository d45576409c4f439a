#pragma once
// What the template browser shows where this build lacks a part; the work
// that builds each part deletes its line.
#include <string_view>

namespace kestrune::mockups {

inline constexpr std::string_view MOCKUP_BROWSER_PLACEHOLDER = "免费批量套图功能尚未接入本版本。";

}  // namespace kestrune::mockups
