#pragma once
// The program icon "app_icon.ico" as the default icon of every window. Only
// its PNG entries are read: nothing here decodes the icon format's own
// bitmaps.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrune {

namespace ui {
class Tk;
}

inline constexpr const char* APP_ICON_FILE_NAME = "app_icon.ico";

// The bytes of the largest PNG entry of an icon file (by its directory's
// width and height, 0 counting as 256; the longer entry on a tie), viewing
// into `ico`; nullopt when the file is no icon or holds no PNG entry.
std::optional<std::string_view> largest_png_in_ico(std::string_view ico);

// Sets the icon file as the default icon of every toplevel (`wm iconphoto
// -default`). Any failure (no file, no PNG entry, a bad picture) leaves the
// icon as it was; returns whether it was set.
bool set_default_window_icon(ui::Tk& tk, const std::filesystem::path& icon_file);

}  // namespace kestrune
