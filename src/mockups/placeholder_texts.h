#pragma once
// What the template browser shows where this build lacks a part; the work
// that builds each part deletes its line.
#include <string_view>

namespace kestrune::mockups {

// Opening a template, the two package imports and a custom template's cover.
inline constexpr std::string_view TEMPLATE_OPENING_PLACEHOLDER = "模板打开功能尚未接入本版本。";

}  // namespace kestrune::mockups
