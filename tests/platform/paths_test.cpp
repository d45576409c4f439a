/*
 * Checks the lookup of per-user folders, the location of the running program and the making of
 * private folders, against a throwaway home. The lookups depend on environment variables, so each
 * test points those that matter into a TempDir through a scoped EnvGuard and compares exact paths.
 * The table tests run their rows in one process with different settings, so an answer remembered
 * from an earlier row would fail a later one. Folder creation is judged by the mode bits on disk
 * and by the error thrown when the path cannot be made.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/platform_error.h"
#include "support/test_support.h"

namespace kestrune::platform {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

using testing::mode_of;

// For each folder the order is its own variable, then the XDG one, then a default below the home.
// An XDG value counts only if it is absolute: "rel/conf" gives home/.config.
TEST(PerUserFolders, RoamingAndLocalFollowTheVariablesInOrder) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  using Opt = std::optional<std::string>;
  // An empty optional unsets the variable, while "" sets it to nothing. Both must fall through to
  // the next source, so the table has rows for each.
  struct Case {
    const char* what;
    Opt appdata, xdg_config, localappdata, xdg_data;
    fs::path roaming, local;
  };
  // The four values differ, so a result shows which variable it came from.
  const std::string a = (tmp / "appdata").string(), x = (tmp / "xdgconf").string();
  const std::string l = (tmp / "localapp").string(), d = (tmp / "xdgdata").string();
  const Case cases[] = {
      {"own variables win", a, x, l, d, a, l},
      {"empty APPDATA/LOCALAPPDATA fall through", "", x, "", d, x, d},
      {"unset APPDATA/LOCALAPPDATA fall through", std::nullopt, x, std::nullopt, d, x, d},
      {"nothing set: home defaults", std::nullopt, std::nullopt, std::nullopt, std::nullopt, home / ".config",
       home / ".local" / "share"},
      {"empty XDG values are ignored", "", "", "", "", home / ".config", home / ".local" / "share"},
      {"relative XDG values are ignored", std::nullopt, "rel/conf", std::nullopt, "rel/data", home / ".config",
       home / ".local" / "share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard env;
    // All five variables are set or unset in each row, so nothing from the session that runs the
    // tests can decide the result.
    env.set("HOME", home.string())
        .set("APPDATA", c.appdata)
        .set("XDG_CONFIG_HOME", c.xdg_config)
        .set("LOCALAPPDATA", c.localappdata)
        .set("XDG_DATA_HOME", c.xdg_data);
    EXPECT_EQ(roaming_dir(), c.roaming);
    EXPECT_EQ(local_dir(), c.local);
    EXPECT_FALSE(fs::exists(c.roaming));  // looked up, never created
  }
}

TEST(PerUserFolders, HomeFallsBackToThePasswordDatabase) {
  EnvGuard env;
  env.set("HOME", "");
  // An empty HOME counts as no HOME. The entry compared with is that of the effective user, not
  // the real one.
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
}

TEST(PerUserFolders, DesktopFromUserDirsFile) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  struct Case {
    const char* what;
    std::optional<std::string> user_dirs;  // contents of ~/.config/user-dirs.dirs
    fs::path expected;
  };
  // An entry that cannot be used gives home/Desktop instead of an error. "$HOMEX/desk" starts with
  // the text $HOME but names another variable; replacing the text blindly would give the home path
  // followed by "X/desk".
  const Case cases[] = {
      {"no file", std::nullopt, home / "Desktop"},
      {"$HOME expanded", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", home / "桌面"},
      {"${HOME} expanded", "XDG_DESKTOP_DIR=\"${HOME}/Schreibtisch\"\n", home / "Schreibtisch"},
      {"absolute value with other keys and comments",
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
       "XDG_DESKTOP_DIR=\"/srv/desk top\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
       "/srv/desk top"},
      {"commented out line is skipped", "#XDG_DESKTOP_DIR=\"$HOME/old\"\n", home / "Desktop"},
      {"bare $HOME means the home folder", "XDG_DESKTOP_DIR=\"$HOME/\"\n", home},
      {"escaped quotes", "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n", home / "My \"Desk\""},
      {"spaces around and CR LF", "  XDG_DESKTOP_DIR = \"$HOME/Spaced\"  \r\n", home / "Spaced"},
      {"relative value is ignored", "XDG_DESKTOP_DIR=\"relative/desk\"\n", home / "Desktop"},
      {"other variable is not expanded", "XDG_DESKTOP_DIR=\"$HOMEX/desk\"\n", home / "Desktop"},
      {"unterminated quote is ignored", "XDG_DESKTOP_DIR=\"$HOME/desk\n", home / "Desktop"},
      {"similar key is not the desktop", "XDG_DESKTOP_DIR2=\"$HOME/wrong\"\n", home / "Desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from an empty home, so a user-dirs.dirs left by the row before cannot answer
    // for it.
    fs::remove_all(home);
    fs::create_directories(home);
    if (c.user_dirs) write_file(home / ".config" / "user-dirs.dirs", *c.user_dirs);
    EnvGuard env;
    env.set("HOME", home.string()).set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(desktop_dir(), c.expected);
  }
}

TEST(PerUserFolders, DesktopFileIsReadFromTheConfigBaseFolder) {
  TempDir tmp;
  write_file(tmp / "conf" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/elsewhere\"\n");
  write_file(tmp / "home" / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/ignored\"\n");
  EnvGuard env;
  env.set("HOME", (tmp / "home").string()).set("XDG_CONFIG_HOME", (tmp / "conf").string());
  // Two rules meet here: the file comes from XDG_CONFIG_HOME, not from ~/.config, yet $HOME inside
  // it still means the home folder.
  EXPECT_EQ(desktop_dir(), tmp / "home" / "elsewhere");
}

TEST(PerUserFolders, ExecutableAndRuntimeFolder) {
  const fs::path exe = executable_path();
  EXPECT_TRUE(exe.is_absolute());
  // Ties the test to the name of its own binary: renaming the build target means changing this
  // line too.
  EXPECT_EQ(exe.filename(), "test_platform");
  EXPECT_EQ(runtime_dir(), fs::canonical(exe).parent_path());
}

TEST(TempFolders, PrivateAndUniqueUnderTmpdir) {
  TempDir tmp;
  EnvGuard env;
  env.set("TMPDIR", tmp.path().string());
  const fs::path a = make_temp_dir("kestrune-导出-");
  const fs::path b = make_temp_dir("kestrune-导出-");
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), tmp.path());
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(p.filename().string().rfind("kestrune-导出-", 0), 0u) << p;
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(mode_of(p), 0700u);
  }
  // A slash in the prefix cannot move the folder elsewhere.
  EXPECT_EQ(make_temp_dir("a/b").parent_path(), tmp.path());

  // A TMPDIR that does not exist is an error: the folder is neither created nor replaced by
  // another location.
  env.set("TMPDIR", (tmp / "missing").string());
  EXPECT_THROW(make_temp_dir("x"), PlatformError);
}

TEST(PrivateFolders, NewFoldersArePrivateExistingOnesUntouched) {
  TempDir tmp;
  // The mode is set explicitly after creation because the umask would otherwise decide it, and the
  // 0755 expected below must not depend on that.
  fs::create_directories(tmp / "shared");
  ::chmod((tmp / "shared").c_str(), 0755);
  const fs::path deep = tmp / "shared" / "one" / "two";
  // Two levels are new here, and the intermediate "one" must come out as private as the last
  // folder.
  ensure_private_dir(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(tmp / "shared"), 0755u);
  EXPECT_EQ(mode_of(tmp / "shared" / "one"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  ensure_private_dir(deep);  // already there: fine

  write_file(tmp / "file", "x");
  try {
    // A regular file stands where a parent folder is needed. The system's ENOTDIR must survive in
    // os_error() next to the readable message.
    ensure_private_dir(tmp / "file" / "sub");
    ADD_FAILURE() << "no failure";
  } catch (const PlatformError& e) {
    EXPECT_NE(std::string(e.what()).find("无法创建文件夹："), std::string::npos) << e.what();
    EXPECT_EQ(e.os_error(), ENOTDIR);
  }
}

}  // namespace
}  // namespace kestrune::platform
