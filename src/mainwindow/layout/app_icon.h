#pragma once
// The program icon "app_icon.ico" as the default icon of every window. Only
// its PNG entries are read: nothing here decodes the icon format's own
// bitmaps.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrune {

namespace ui {
class Tk;
}

inline constexpr const char* APP_ICON_FILE_NAME = "app_icon.ico";

// The PNG entries of an icon file, viewing into `ico`, largest first (by its
// directory's width and height, 0 counting as 256), one per size (the longer
// entry on a tie); empty when the file is no icon or holds no PNG entry.
std::vector<std::string_view> png_entries_in_ico(std::string_view ico);
// The first of them; nullopt when there is none.
std::optional<std::string_view> largest_png_in_ico(std::string_view ico);

// Sets the icon file as the default icon of every toplevel (`wm iconphoto
// -default`), every size it holds, so that a taskbar or switcher takes the
// size drawn for it rather than shrink the largest. An entry that does not
// decode is left out; any other failure (no file, no PNG entry that decodes)
// leaves the icon as it was. Returns whether it was set.
bool set_default_window_icon(ui::Tk& tk, const std::filesystem::path& icon_file);

}  // namespace kestrune
