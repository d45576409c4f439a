// The font of a runner phrase, probed in a folder the test lays out like the
// machine's font folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tools/runner/runner_fonts.h"

namespace kestrune::tools::table_runner {
namespace {

namespace fs = std::filesystem;

class RunnerFonts : public ::testing::Test {
 protected:
  // A font file at the place `font` names, below the test's root.
  void install(const std::string& font) {
    std::string relative = font;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (relative.size() >= 2 && relative[1] == ':') relative.erase(1, 1);
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    testing::write_file(root / relative, "font");
  }
  testing::TempDir root;
  FontFiles files{root.path()};
};

TEST_F(RunnerFonts, EachClassTakesItsFirstInstalledFile) {
  for (std::string_view font : {SCRIPT_FONTS[1], SERIF_FONTS[1], PLAYFUL_FONTS[0], BOLD_FONTS[0], URW_BOOKMAN_DEMI})
    install(std::string(font));
  struct Case {
    std::string style, role;
    std::string_view want;
  } cases[] = {
      {"", "main", "C:\\Windows\\Fonts\\impact.ttf"},           // nothing reads as "auto": bold
      {"auto", "main", "C:\\Windows\\Fonts\\impact.ttf"},
      {"Calligraphy", "main", "C:\\Windows\\Fonts\\BRUSHSCI.TTF"},
      {"CALLIGRAPHY", "main", "C:\\Windows\\Fonts\\BRUSHSCI.TTF"},
      {"kids", "accent", "C:\\Windows\\Fonts\\BRUSHSCI.TTF"},  // the accent role is script
      {"vintage", "main", "C:\\Windows\\Fonts\\GARA.TTF"},
      {" serif", "main", "C:\\Windows\\Fonts\\impact.ttf"},     // not trimmed: no class word
      {"cute", "main", "C:\\Windows\\Fonts\\comicbd.ttf"},
      {"gothic", "main", "C:\\Windows\\Fonts\\impact.ttf"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_font(c.style, c.role, files), std::string(c.want)) << c.style;
}

TEST_F(RunnerFonts, FallbacksFoldersAndNothing) {
  EXPECT_EQ(runner_font("script", "main", files), std::nullopt);
  EXPECT_EQ(font_path(files), std::nullopt);

  // A folder at a candidate's path is no font.
  fs::create_directories(root / "C/Windows/Fonts/georgiab.ttf");
  EXPECT_EQ(runner_font("serif", "main", files), std::nullopt);

  // Only the Linux font: every style and role gets it.
  install(std::string(URW_BOOKMAN_DEMI));
  for (const char* style : {"script", "serif", "cute", "bold", ""}) {
    EXPECT_EQ(runner_font(style, "main", files), std::string(URW_BOOKMAN_DEMI)) << style;
    EXPECT_EQ(runner_font(style, "accent", files), std::string(URW_BOOKMAN_DEMI)) << style;
  }
  EXPECT_EQ(font_path(files), std::string(URW_BOOKMAN_DEMI));

  // Georgia Bold alone of the Windows fonts serves every class, playful
  // through the general fallbacks.
  fs::remove_all(root / "C/Windows/Fonts/georgiab.ttf");
  install("C:\\Windows\\Fonts\\georgiab.ttf");
  for (const char* style : {"script", "serif", "cute", "bold"})
    EXPECT_EQ(runner_font(style, "main", files), "C:\\Windows\\Fonts\\georgiab.ttf") << style;
}

}  // namespace
}  // namespace kestrune::tools::table_runner
