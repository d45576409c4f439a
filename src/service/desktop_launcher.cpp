// The desktop launcher on Linux: an XDG desktop entry in the per-user
// applications folder and the program's icon in the per-user hicolor theme,
// so that the desktop's menu starts the program and groups its window
// ("StartupWMClass" is the class every window of the program carries).
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/atomic_json.h"
#include "core/error.h"
#include "platform/paths.h"
#include "service/updater.h"

namespace kestrune::service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIconName = "kestruneai";
// Icons are small; anything larger is not the program's icon.
constexpr std::uintmax_t kMaxIconBytes = 8u << 20;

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
  text += "Categories=Graphics;Office;\n";
  text += "StartupNotify=true\n";
  text += "StartupWMClass=KestruneAI\n";
  return text;
}

bool sync_desktop_shortcuts(const fs::path& main_executable) {
  std::error_code ec;
  if (!fs::is_regular_file(main_executable, ec)) throw Error("桌面快捷方式同步失败：主程序不存在。");
  const fs::path data = platform::desktop_data_dir();
  if (auto icon = read_small_file(main_executable.parent_path() / "ui_assets" / "app_icon.png", kMaxIconBytes))
    write_when_changed(data / "icons" / "hicolor" / "256x256" / "apps" / (std::string(kIconName) + ".png"), *icon);
  write_when_changed(data / "applications" / DESKTOP_ENTRY_NAME, desktop_entry_text(main_executable));
  return true;
}

}  // namespace kestrune::service
