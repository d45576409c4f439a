/*
 * Pins the fixed tables and small lookup functions of the batch page: task cards, accepted image
 * suffixes, proposed output folders, folder texts, control states and colours. Each test passes
 * literal inputs straight to those functions and shares no state with the others, so they can run
 * in any order. Texts and colours are compared exactly, so a changed wording, mode key or colour
 * in the tables has to be changed here as well. Tests that loop over cases mostly stream the
 * case's key, so a failure names its row.
 */
#include "tools/batch_page/batch_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/runner_half_sizes.h"

namespace kestrune::tools::batch_page {
namespace {

TEST(BatchTablesTest, CardsOpenTheirTasksAndOnlyTheFourthOpensTheNameSearch) {
  std::vector<std::string> letters, titles, modes;
  for (std::size_t i = 0; i < MODES.size(); ++i) {
    letters.emplace_back(MODES[i].icon);
    titles.emplace_back(MODES[i].title);
    modes.emplace_back(mode_of_card(i));
  }
  // Whole vectors are compared, so adding, dropping or reordering a card fails here even when each
  // remaining entry is still correct.
  EXPECT_EQ(letters, (std::vector<std::string>{"R", "F", "S", "C", "Q", "G"}));
  EXPECT_EQ(titles, (std::vector<std::string>{"批量重命名", "批量改格式", "批量改尺寸", "圆形顶格调整", "按文档找图",
                                              "图片分文件夹"}));
  // Positions count from zero: index 4 is the fifth card, "Q", and its mode is empty because it
  // opens the name search instead of a task.
  EXPECT_EQ(modes, (std::vector<std::string>{"rename", "format", "resize", "circle", "", "group"}));
  EXPECT_EQ(NAME_SEARCH_CARD, 4u);
  EXPECT_EQ(MODES[0].sub, "按“前缀＋连续数字”统一命名");
  EXPECT_EQ(MODES[5].sub, "按指定数量剪切图片或套图文件夹");
  // Six cards end at index 5, so 6 is the first index out of range and must yield an empty mode.
  // Card 4 yields the same, so an empty mode alone does not identify the name search;
  // NAME_SEARCH_CARD does.
  EXPECT_EQ(mode_of_card(6), "");
  // The table runner's half sizes: 4K is not four times 1K.
  EXPECT_EQ(find_runner_half_size("4K")->width, 1280);
  EXPECT_EQ(find_runner_half_size("4K")->height, 3840);
}

TEST(BatchTablesTest, ImagesAreTheNineSuffixesInAnyCase) {
  for (const char* name : {"a.jpg", "b.JPEG", "c.Png", "d.webp", "e.BMP", "f.tif", "g.TIFF", "h.gif", "i.avif"})
    EXPECT_TRUE(is_supported_image(name)) << name;
  // Only the last suffix counts: "b.jpg.txt" is refused for its .txt, and "jpg" is a bare name
  // without a dot. HEIC and SVG are image formats too, but lie outside the accepted nine.
  for (const char* name : {"a.heic", "b.jpg.txt", "jpg", ".png.bak", "c", "d.svg"})
    EXPECT_FALSE(is_supported_image(name)) << name;
}

TEST(BatchTablesTest, TheOutputProposalFollowsTheTask) {
  struct Case {
    const char* mode;
    std::string source;
    std::string output;
  };
  // Three modes propose the source folder itself, while circle, format and resize propose a
  // subfolder inside it, so their results stay apart from the originals.
  const std::vector<Case> cases = {
      {"rename", "/photos/夏季", "/photos/夏季"},
      {"group", "/photos/夏季 新品", "/photos/夏季 新品"},
      {"table_runner", "/photos/桌旗", "/photos/桌旗"},
      {"circle", "/photos/夏季", "/photos/夏季/圆形顶格调整完成"},
      {"format", "/photos/夏季", "/photos/夏季/处理完成_批量改格式"},
      {"resize", "/photos/夏季", "/photos/夏季/处理完成_批量改尺寸"},
      // A trailing separator and the root keep one separator.
      {"format", "/photos/", "/photos/处理完成_批量改格式"},
      {"circle", "/", "/圆形顶格调整完成"},
      // A path used unchanged keeps the chooser's form, trailing separator included.
      {"rename", "/photos/", "/photos/"},
  };
  for (const Case& c : cases) EXPECT_EQ(propose_output(c.mode, c.source), c.output) << c.mode << " " << c.source;
}

TEST(BatchTablesTest, FolderCardsAndGroupingTextsFollowTheTaskAndTheGroupingObject) {
  // Renaming and grouping change the source folder in place, so there is no output location to
  // choose and the output card is hidden.
  EXPECT_FALSE(folder_layout("rename").output_card);
  EXPECT_EQ(folder_layout("rename").hint, "直接修改原图片名称，包含子文件夹，不另存图片");
  EXPECT_FALSE(folder_layout("group").output_card);
  EXPECT_EQ(folder_layout("group").hint, "剪切当前文件夹图片到分组子目录，不另选保存位置");
  for (const char* mode : {"format", "resize", "circle"}) {
    EXPECT_TRUE(folder_layout(mode).output_card) << mode;
    EXPECT_EQ(folder_layout(mode).hint, "只读取当前文件夹中的图片") << mode;
  }
  // The title depends on both arguments: the parent-folder wording needs the group task and the
  // folder object together.
  EXPECT_EQ(source_title("group", "文件夹"), "▰  选择待归类的父文件夹");
  EXPECT_EQ(source_title("group", "图片"), "▰  选择图片文件夹");
  // The folder choice is the grouping's only: another task titles the card for images.
  EXPECT_EQ(source_title("rename", "文件夹"), "▰  选择图片文件夹");
  EXPECT_EQ(group_hint("文件夹"), "选择套图文件夹的上一级目录；仅读取直接子文件夹，按每组数量剪切");
  EXPECT_EQ(group_count_label("文件夹"), "每组文件夹数量");
  EXPECT_EQ(group_count_label("图片"), "每组图片张数");
}

TEST(BatchTablesTest, SizeEntriesFollowTheSizingMethod) {
  const SizeControls percent = size_controls("按百分比");
  EXPECT_EQ(std::vector<std::string_view>({percent.width, percent.height, percent.percent}),
            std::vector<std::string_view>({"disabled", "disabled", "normal"}));
  // The method must match exactly: "百分比" without its leading "按" falls back to width and height
  // entry, as does an empty string.
  for (const char* other : {"指定宽高", "", "百分比"}) {
    const SizeControls s = size_controls(other);
    EXPECT_EQ(std::vector<std::string_view>({s.width, s.height, s.percent}),
              std::vector<std::string_view>({"normal", "normal", "disabled"}))
        << other;
  }
}

TEST(BatchTablesTest, RunnerTextRowsFollowTheTextModeInBothLooks) {
  struct Case {
    const char* mode;
    bool light;
    RunnerTextControls want;
  };
  // The layout row is off only when no text is added, and the manual row is on only for manual
  // input. Each colour follows its row's state: in the dark look, automatic text gives a readonly
  // layout row in #eeeeee and a disabled manual row in #777777.
  const std::vector<Case> cases = {
      {"自动生成", false, {"readonly", "disabled", "#eeeeee", "#777777"}},
      {"手动输入", false, {"readonly", "normal", "#eeeeee", "#eeeeee"}},
      {"不添加文字", false, {"disabled", "disabled", "#777777", "#777777"}},
      {"自动生成", true, {"readonly", "disabled", "#20252b", "#9aa0a6"}},
      {"手动输入", true, {"readonly", "normal", "#20252b", "#20252b"}},
      {"不添加文字", true, {"disabled", "disabled", "#9aa0a6", "#9aa0a6"}},
  };
  for (const Case& c : cases) {
    const RunnerTextControls got = runner_text_controls(c.mode, c.light);
    // The look is streamed as 1 for light and 0 for dark, which separates the two rows sharing a
    // mode.
    EXPECT_EQ(got.layout_state, c.want.layout_state) << c.mode << c.light;
    EXPECT_EQ(got.manual_state, c.want.manual_state) << c.mode << c.light;
    EXPECT_EQ(got.layout_fg, c.want.layout_fg) << c.mode << c.light;
    EXPECT_EQ(got.manual_fg, c.want.manual_fg) << c.mode << c.light;
  }
}

TEST(BatchTablesTest, ThePaletteByRoleAndLook) {
  const BatchPalette& l = batch_palette(true);
  const BatchPalette& d = batch_palette(false);
  struct Role {
    const char* name;
    std::string_view light, dark, want_light, want_dark;
  };
  // The three accent roles are equal in both looks; the other roles differ. The preview background
  // matches the field in the light look but the page in the dark one, so it cannot be replaced by
  // either.
  const std::vector<Role> roles = {
      {"page", l.page, d.page, "#ececec", "#1b1b1b"},
      {"panel", l.panel, d.panel, "#f7f7f7", "#292929"},
      {"field", l.field, d.field, "#ffffff", "#232323"},
      {"border", l.border, d.border, "#c8cfd6", "#414141"},
      {"text", l.text, d.text, "#20252b", "#eeeeee"},
      {"muted", l.muted, d.muted, "#68717a", "#929292"},
      {"accent", l.accent, d.accent, "#1473e6", "#1473e6"},
      {"accent active", l.accent_active, d.accent_active, "#0d66d0", "#0d66d0"},
      {"on accent", l.on_accent, d.on_accent, "#ffffff", "#ffffff"},
      {"preview", l.preview_bg, d.preview_bg, "#ffffff", "#1b1b1b"},
      {"back", l.back, d.back, "#e2e6ea", "#30343a"},
      {"back active", l.back_active, d.back_active, "#d2d8de", "#414851"},
      {"back text", l.back_text, d.back_text, "#20252b", "#ffffff"},
      {"stop", l.stop, d.stop, "#e1e6eb", "#353a40"},
      {"stop active", l.stop_active, d.stop_active, "#cfd6dd", "#484f57"},
      {"stop text", l.stop_text, d.stop_text, "#20252b", "#ffffff"},
      {"insert", l.insert, d.insert, "#20252b", "#ffffff"},
  };
  for (const Role& r : roles) {
    EXPECT_EQ(r.light, r.want_light) << r.name;
    EXPECT_EQ(r.dark, r.want_dark) << r.name;
  }
}

}  // namespace
}  // namespace kestrune::tools::batch_page
