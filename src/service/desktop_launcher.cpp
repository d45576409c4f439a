// The desktop launcher on Linux: an XDG desktop entry in the per-user
// applications folder and the program's icon in the per-user hicolor theme,
// so that the desktop's menu starts the program and groups its window
// ("StartupWMClass" is the class every window of the program carries).
#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/atomic_json.h"
#include "core/error.h"
#include "core/png_header.h"
#include "platform/paths.h"
#include "service/updater.h"

namespace kestrune::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIconName = "kestruneai";
// Icons are small; anything larger is not the program's icon.
constexpr std::uintmax_t kMaxIconBytes = 8u << 20;
// The sizes of the hicolor theme's fixed-size folders: an icon goes into the
// folder of its own size, where the desktop takes it as drawn for it.
constexpr std::array<std::uint32_t, 13> kThemeSizes = {16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512};
// The icon files of ui_assets beside the executable: the large one, then one
// per smaller size.
constexpr std::array<std::string_view, 7> kIconFiles = {"app_icon.png",    "app_icon_16.png", "app_icon_24.png",
                                                        "app_icon_32.png", "app_icon_48.png", "app_icon_64.png",
                                                        "app_icon_128.png"};

// An argument of the Exec key: quoted, with the characters the desktop entry
// format reserves inside quotes escaped, then the backslashes of the result
// doubled for the string value itself.
std::string exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a field code otherwise
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// A plain string value: no line breaks, backslashes escaped.
std::string string_value(const std::string& text) {
  std::string value;
  for (char c : text) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else if (c == '\r') value += "\\r";
    else value += c;
  }
  return value;
}

std::optional<std::string> read_small_file(const fs::path& file, std::uintmax_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The side of a square PNG picture as its header states it, when the theme
// has a folder of that size; nullopt for anything else.
std::optional<std::uint32_t> theme_size_of_png(const std::string& png) {
  const std::optional<PngHeaderSize> stated = png_header_size(png);
  if (!stated) return std::nullopt;
  const std::uint32_t width = stated->width;
  if (width != stated->height || std::find(kThemeSizes.begin(), kThemeSizes.end(), width) == kThemeSizes.end())
    return std::nullopt;
  return width;
}

// Writes `bytes` to `file` unless it holds them already.
void write_when_changed(const fs::path& file, const std::string& bytes) {
  if (read_small_file(file, bytes.size() + 1) == bytes) return;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw Error("桌面快捷方式同步失败：无法创建文件夹。");
  atomic_write_bytes(file, bytes);
}

}  // namespace

std::string desktop_entry_text(const fs::path& main_executable) {
  const std::string exe = main_executable.string();
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=KestruneAI\n";
  text += "Name[zh_CN]=KestruneAI 电商作图\n";
  text += "Comment=用生成式 AI 制作电商图片与视频\n";
  text += "Exec=" + exec_argument(exe) + "\n";
  text += "TryExec=" + string_value(exe) + "\n";
  text += "Path=" + string_value(main_executable.parent_path().string()) + "\n";
  text += std::string("Icon=") + kIconName + "\n";
  text += "Terminal=false\n";
  text += "Categories=Graphics;2DGraphics;RasterGraphics;\n";
  text += "StartupNotify=true\n";
  text += "StartupWMClass=KestruneAI\n";
  return text;
}

bool sync_desktop_shortcuts(const fs::path& main_executable) {
  std::error_code ec;
  if (!fs::is_regular_file(main_executable, ec)) throw Error("桌面快捷方式同步失败：主程序不存在。");
  const fs::path data = platform::desktop_data_dir();
  const fs::path assets = main_executable.parent_path() / "ui_assets";
  for (std::string_view name : kIconFiles) {
    auto icon = read_small_file(assets / name, kMaxIconBytes);
    if (!icon) continue;
    const auto size = theme_size_of_png(*icon);
    if (!size) continue;
    const std::string folder = std::to_string(*size) + "x" + std::to_string(*size);
    write_when_changed(data / "icons" / "hicolor" / folder / "apps" / (std::string(kIconName) + ".png"), *icon);
  }
  write_when_changed(data / "applications" / DESKTOP_ENTRY_NAME, desktop_entry_text(main_executable));
  return true;
}

}  // namespace kestrune::service
