#pragma once
// Where the program and its per-user data live on Linux.
#include <filesystem>
#include <string>

namespace kestrune::platform {

namespace fs = std::filesystem;

// The folder of the running executable, absolute with links resolved.
fs::path runtime_dir();
// The running executable itself.
fs::path executable_path();

// The user's home folder ($HOME, else the password database).
fs::path home_dir();
// Roaming per-user folder: $APPDATA when set and not empty, else
// $XDG_CONFIG_HOME, else ~/.config. Never created here.
fs::path roaming_dir();
// Local per-user folder: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
fs::path local_dir();
// The desktop's own per-user data folder, where application launchers and
// icon themes live: $XDG_DATA_HOME, else ~/.local/share.
fs::path desktop_data_dir();
// The user's desktop: XDG_DESKTOP_DIR of user-dirs.dirs in $XDG_CONFIG_HOME (else
// ~/.config), with $HOME expanded; else ~/Desktop.
fs::path desktop_dir();
// Where results meant for the Desktop go: the first of the folder that
// user-dirs.dirs names, ~/Desktop, ~/桌面 and the home folder itself that is a
// folder this user may write into. Looked up before any work starts, so that
// a home without a Desktop folder costs no scan. Throws PlatformError (its
// text begins with NO_DESKTOP_FOLDER and names the folders tried) when none is.
fs::path usable_desktop_dir();
inline constexpr const char* NO_DESKTOP_FOLDER = "无法找到系统桌面目录";
// The folder of temporary folders: $TMPDIR, else /tmp.
fs::path temp_base_dir();
// A new private temporary folder (mode 0700) under temp_base_dir().
fs::path make_temp_dir(const std::string& prefix);

// Creates the folder with its parents and, when newly made, mode 0700.
void ensure_private_dir(const fs::path& dir);

}  // namespace kestrune::platform
