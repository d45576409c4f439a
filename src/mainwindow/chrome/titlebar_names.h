#pragma once
// The widgets of the own title bar, by the names the window registers them
// under (ProductImageApp::widget).
#include <string_view>

namespace kestrune::chrome {

inline constexpr std::string_view CUSTOM_TITLEBAR = "custom_titlebar";
inline constexpr std::string_view TITLEBAR_ICON = "titlebar_icon";
inline constexpr std::string_view TITLEBAR_TEXT = "titlebar_text";
inline constexpr std::string_view TITLEBAR_MIN_BTN = "titlebar_min_btn";
inline constexpr std::string_view TITLEBAR_MAX_BTN = "titlebar_max_btn";
inline constexpr std::string_view TITLEBAR_CLOSE_BTN = "titlebar_close_btn";

// The bar's height and the caption buttons' size, in pixels.
inline constexpr int TITLEBAR_HEIGHT = 36;
inline constexpr int CAPTION_BUTTON_WIDTH = 46;
// Hover backgrounds, the same in both colour modes.
inline constexpr std::string_view CAPTION_HOVER = "#414141";
inline constexpr std::string_view CLOSE_HOVER = "#c42b1c";
inline constexpr std::string_view CLOSE_HOVER_GLYPH = "#ffffff";

// The icon file in the program folder, shown at 20 x 20 pixels.
inline constexpr std::string_view TITLEBAR_ICON_FILE = "app_icon.png";
inline constexpr int TITLEBAR_ICON_SIZE = 20;

}  // namespace kestrune::chrome
