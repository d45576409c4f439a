// The desktop launcher: the XDG desktop entry and the icon land in the
// desktop's per-user data folder, name the running program exactly (quoted
// for the entry format), and are written again only when they would change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "core/error.h"
#include "service/updater.h"
#include "support/test_support.h"

namespace kestrune::service {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The start of a PNG file whose header states `width` x `height`: all the
// launcher reads of it.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xff);
  return png + std::string("\x08\x06\0\0\0", 5) + "picture";
}

ino_t inode(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(DesktopLauncher, WritesTheEntryAndIconAndRewritesOnlyWhenThePathChanged) {
  TempDir dir;
  testing::EnvGuard env;
  env.set("XDG_DATA_HOME", (dir / "data").string()).set("HOME", (dir / "home").string());
  const fs::path exe = dir / "程序 $HOME" / "kestruneai";
  write_file(exe, "#!/bin/sh\n");
  const std::string icon_bytes = png_header(256, 256);
  write_file(exe.parent_path() / "ui_assets" / "app_icon.png", icon_bytes);

  EXPECT_TRUE(sync_desktop_shortcuts(exe));
  const fs::path entry = dir / "data" / "applications" / "kestruneai.desktop";
  const fs::path icon = dir / "data" / "icons" / "hicolor" / "256x256" / "apps" / "kestruneai.png";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(read_file(icon), icon_bytes);
  const std::string text = read_file(entry);
  EXPECT_EQ(text, desktop_entry_text(exe));
  for (const std::string& line : std::vector<std::string>{"[Desktop Entry]\n", "Type=Application\n", "Name[zh_CN]=KestruneAI 电商作图\n",
                                 "Icon=kestruneai\n", "StartupWMClass=KestruneAI\n",
                                 // Quoted, "$" escaped, the escape's backslash doubled.
                                 "Exec=\"" + (dir / "程序 \\\\$HOME" / "kestruneai").string() + "\"\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_FALSE(fs::exists(dir / "home")) << "nothing beside the desktop's data folder";

  // The same place again: nothing is rewritten.
  const ino_t first = inode(entry);
  const ino_t first_icon = inode(icon);
  EXPECT_TRUE(sync_desktop_shortcuts(exe));
  EXPECT_EQ(inode(entry), first);
  EXPECT_EQ(inode(icon), first_icon);

  // The program moved: the entry follows it.
  const fs::path moved = dir / "新位置" / "kestruneai";
  write_file(moved, "#!/bin/sh\n");
  EXPECT_TRUE(sync_desktop_shortcuts(moved));
  EXPECT_NE(inode(entry), first);
  EXPECT_EQ(read_file(entry), desktop_entry_text(moved));
  EXPECT_EQ(inode(icon), first_icon) << "the icon did not change";
}

TEST(DesktopLauncher, EachIconGoesIntoTheThemeFolderOfItsOwnSize) {
  TempDir dir;
  testing::EnvGuard env;
  env.set("XDG_DATA_HOME", (dir / "data").string());
  const fs::path exe = dir / "app" / "kestruneai";
  write_file(exe, "#!/bin/sh\n");
  struct Case {
    const char* file;
    std::string bytes;
    const char* folder;  // nullptr: not installed
  };
  const Case cases[] = {
      {"app_icon.png", png_header(256, 256), "256x256"},
      {"app_icon_16.png", png_header(16, 16), "16x16"},
      {"app_icon_48.png", png_header(48, 48), "48x48"},
      // Named for one size, drawn at another: its real size counts.
      {"app_icon_24.png", png_header(22, 22), "22x22"},
      {"app_icon_32.png", png_header(32, 16), nullptr},
      {"app_icon_64.png", png_header(100, 100), nullptr},
      {"app_icon_128.png", "not a picture", nullptr},
  };
  for (const auto& c : cases) write_file(exe.parent_path() / "ui_assets" / c.file, c.bytes);
  ASSERT_TRUE(sync_desktop_shortcuts(exe));
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (!c.folder) continue;
    expected.push_back(c.folder);
    EXPECT_EQ(read_file(dir / "data" / "icons" / "hicolor" / c.folder / "apps" / "kestruneai.png"), c.bytes) << c.file;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::names_in(dir / "data" / "icons" / "hicolor"), expected);
}

TEST(DesktopLauncher, TheEntryPassesTheDesktopEntryValidator) {
  if (::access("/usr/bin/desktop-file-validate", X_OK) != 0) GTEST_SKIP() << "desktop-file-utils not installed";
  TempDir dir;
  testing::EnvGuard env;
  env.set("XDG_DATA_HOME", (dir / "data").string());
  // A path with what the entry format must quote and escape.
  const fs::path exe = dir / "程序 $HOME \"引号\" 100%" / "kestruneai";
  write_file(exe, "#!/bin/sh\n");
  ASSERT_TRUE(sync_desktop_shortcuts(exe));
  const auto r = testing::run_program(
      {"/usr/bin/desktop-file-validate", (dir / "data" / "applications" / "kestruneai.desktop").string()});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "") << "no error, warning or hint";
}

TEST(DesktopLauncher, AMissingProgramIsRefusedAndWritesNothing) {
  TempDir dir;
  testing::EnvGuard env;
  env.set("XDG_DATA_HOME", (dir / "data").string());
  EXPECT_THROW(sync_desktop_shortcuts(dir / "nowhere" / "kestruneai"), Error);
  EXPECT_FALSE(fs::exists(dir / "data"));
}

}  // namespace
}  // namespace kestrune::service
