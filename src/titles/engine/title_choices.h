#pragma once
// Choices of the title writer's form that change how titles are made.
#include <cstddef>
#include <string_view>

namespace kestrune::titles {

// The platform whose titles are cut to AMAZON_TITLE_CHARS characters and
// written to its own workbook template.
inline constexpr std::string_view AMAZON = "亚马逊";
inline constexpr std::size_t AMAZON_TITLE_CHARS = 45;
// The built-in instruction chosen when the seller's own text alone serves.
inline constexpr std::string_view NO_BUILTIN = "无";

}  // namespace kestrune::titles
