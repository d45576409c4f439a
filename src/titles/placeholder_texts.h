#pragma once
// What the title writer's place shows until the page itself is built; the
// page's work deletes this table.
#include <string_view>

namespace kestrune::titles {

inline constexpr std::string_view TITLE_WRITER_PLACEHOLDER = "全自动图片写标题功能尚未接入本版本。";

}  // namespace kestrune::titles
