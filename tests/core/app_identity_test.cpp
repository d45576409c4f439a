/*
 * Pins the program's title, its folder and its dark colours to literal values, so a change to one
 * of those constants fails here until the expected text is changed too.
 */
#include "core/app_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/text.h"

namespace kestrune {
namespace {

TEST(AppIdentity, TitleIsFixed) {
  EXPECT_EQ(APP_TITLE, "KestruneAI 2026v05.07");
}

TEST(AppIdentity, AppDirIsTheExecutablesFolder) {
  // Linux offers the running program as a link at this path; canonical follows it to the real
  // file, whose parent is the folder app_dir must name.
  const auto exe = std::filesystem::canonical("/proc/self/exe");
  EXPECT_TRUE(app_dir().is_absolute());
  EXPECT_EQ(app_dir(), exe.parent_path());
}

TEST(AppIdentity, DarkLookColours) {
  struct Case {
    std::string_view actual, expected;
  };
  const Case cases[] = {
      {UI_BG, "#1e1e1e"},       {UI_PANEL, "#2b2b2b"},   {UI_FIELD, "#1f1f1f"},
      {UI_BORDER, "#343434"},   {UI_TEXT, "#d6d6d6"},    {UI_TEXT_MUTED, "#a6a6a6"},
      {UI_DISABLED, "#707070"}, {UI_ACCENT, "#31a8ff"},  {UI_ACCENT_ACTIVE, "#1684d8"},
      {UI_SUCCESS, "#65c98b"},  {UI_WARNING, "#d96f3f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected));
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(AppIdentity, DarkPaletteTakesTheFirstSevenColoursInOrder) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"root", "#1e1e1e"}, {"panel", "#2b2b2b"}, {"field", "#1f1f1f"}, {"border", "#343434"},
      {"text", "#d6d6d6"}, {"muted", "#a6a6a6"}, {"disabled", "#707070"},
  };
  // Fatal if the sizes differ, because the loop below indexes both tables with the same i and a
  // shorter palette would be read past its end.
  ASSERT_EQ(DARK_PALETTE_BASE.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(DARK_PALETTE_BASE[i].key, expected[i].first);
    EXPECT_EQ(DARK_PALETTE_BASE[i].colour, expected[i].second);
  }
}

}  // namespace
}  // namespace kestrune
