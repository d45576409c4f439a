#pragma once
// The names under which the layout hands the window its widgets and creates
// its Tk variables; the window's own operations look them up by these names.
#include <string_view>

namespace kestrune::window_names {

// Widgets (ProductImageApp::set_widget).
inline constexpr std::string_view LOG_TEXT = "log_text";
inline constexpr std::string_view UPDATE_STATUS_FRAME = "update_status_frame";
inline constexpr std::string_view UPDATE_PROGRESS = "update_progress";

// Text variables (ProductImageApp::variables).
inline constexpr std::string_view UPDATE_STATUS_VAR = "update_status_var";
inline constexpr std::string_view BACKGROUND_WAITING_VAR = "background_waiting_var";
inline constexpr std::string_view BUILTIN_PRODUCT_NAME_VAR = "builtin_product_name_var";
inline constexpr std::string_view BUILTIN_PRODUCT_LENGTH_VAR = "builtin_product_length_var";
inline constexpr std::string_view BUILTIN_PRODUCT_WIDTH_VAR = "builtin_product_width_var";
inline constexpr std::string_view BUILTIN_PRODUCT_HEIGHT_VAR = "builtin_product_height_var";
inline constexpr std::string_view OUTPUT_LANGUAGE_VAR = "output_language_var";
inline constexpr std::string_view BUILTIN_GENERATION_MODE_VAR = "builtin_generation_mode_var";
inline constexpr std::string_view BUILTIN_STYLE_VAR = "builtin_style_var";

}  // namespace kestrune::window_names
