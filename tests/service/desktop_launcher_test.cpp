// The desktop launcher: the XDG desktop entry and the icon land in the
// desktop's per-user data folder, name the running program exactly (quoted
// for the entry format), and are written again only when they would change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/error.h"
#include "service/updater.h"
#include "support/test_support.h"

namespace kestrune::service {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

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
  write_file(exe.parent_path() / "ui_assets" / "app_icon.png", "png bytes");

  EXPECT_TRUE(sync_desktop_shortcuts(exe));
  const fs::path entry = dir / "data" / "applications" / "kestruneai.desktop";
  const fs::path icon = dir / "data" / "icons" / "hicolor" / "256x256" / "apps" / "kestruneai.png";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(read_file(icon), "png bytes");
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

TEST(DesktopLauncher, AMissingProgramIsRefusedAndWritesNothing) {
  TempDir dir;
  testing::EnvGuard env;
  env.set("XDG_DATA_HOME", (dir / "data").string());
  EXPECT_THROW(sync_desktop_shortcuts(dir / "nowhere" / "kestruneai"), Error);
  EXPECT_FALSE(fs::exists(dir / "data"));
}

}  // namespace
}  // namespace kestrune::service
