#pragma once
// Values that the planning layer and the tables share.
#include <array>
#include <string_view>

namespace kestrune {

// Suffixes of source photos, compared in Unicode lower case.
inline constexpr std::array<std::string_view, 4> SUPPORTED_EXTS = {".jpeg", ".jpg", ".png", ".webp"};
inline constexpr std::string_view AUTO_PRODUCT_RATIO = "自动识别产品比例";
inline constexpr std::string_view GENERATED_OUTPUT_REGISTRY_NAME = "KestruneAI_已生成图片记录.json";

}  // namespace kestrune
