// The dependent-control rules without a display: the prompt sources' control
// states, the linked pixel size, the background's hold on the format, the GIF
// gate and options, the summary line, and the group previews' texts.
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/image_tables.h"
#include "mainwindow/settings/dependent_rules.h"
#include "mainwindow/preview/group_preview.h"

namespace kestrune {
namespace {

// ---- prompt sources ----------------------------------------------------------

TEST(PromptSourceStates, EachSourceGivesItsControlStates) {
  // The optional columns tell "leave it alone" from a value: std::nullopt passes only if the
  // result holds nothing, so an empty caption in its place would fail the row.
  struct Case {
    std::string_view source;
    std::string_view manual_button, one_click_boxes, product_name, product_size, output_language, prompt_mode_box;
    bool forces_all_prompts;
    std::string_view reference_row;
    PromptBoxAccess prompt_box;
    std::optional<std::string_view> caption, text_count_spin;
  };
  // The padded " 一键出图 " row expects the same states as the plain one, so the source has to be
  // trimmed before it is matched. The unknown source 别的来源 falls back to everything off except the
  // prompt mode box, which stays "readonly" so that a choice is still possible there.
  const std::vector<Case> cases = {
      {"参考图出图", "disabled", "disabled", "disabled", "disabled", "disabled", "disabled", true, "normal",
       PromptBoxAccess::editable, "参考图提示词", "disabled"},
      {"手动10条提示词", "normal", "disabled", "normal", "normal", "readonly", "readonly", false, "disabled",
       PromptBoxAccess::read_only, "提示词\n（每段一条）", std::nullopt},
      {"一键出图", "disabled", "readonly", "normal", "normal", "readonly", "disabled", true, "disabled",
       PromptBoxAccess::read_only, "提示词\n（每段一条）", std::nullopt},
      {" 一键出图 ", "disabled", "readonly", "normal", "normal", "readonly", "disabled", true, "disabled",
       PromptBoxAccess::read_only, "提示词\n（每段一条）", std::nullopt},
      {"内置一键出图", "disabled", "readonly", "normal", "normal", "readonly", "disabled", true, "disabled",
       PromptBoxAccess::read_only, "提示词\n（每段一条）", std::nullopt},
      {"", "disabled", "disabled", "disabled", "disabled", "disabled", "readonly", false, "disabled",
       PromptBoxAccess::read_only, "提示词\n（每段一条）", std::nullopt},
      {"别的来源", "disabled", "disabled", "disabled", "disabled", "disabled", "readonly", false, "disabled",
       PromptBoxAccess::read_only, "提示词\n（每段一条）", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source));
    // Kind, reference mode and image mode stay fixed, so a difference between rows can come from
    // the source alone. The fields that depend on those other arguments, prompt_count and
    // max_refs, have their own tests below.
    const PromptSourceStates st = prompt_source_states(c.source, "轮播图提示词", "多参考图", "图生图");
    EXPECT_EQ(st.manual_button, c.manual_button);
    EXPECT_EQ(st.one_click_boxes, c.one_click_boxes);
    EXPECT_EQ(st.product_name, c.product_name);
    EXPECT_EQ(st.product_size, c.product_size);
    EXPECT_EQ(st.output_language, c.output_language);
    EXPECT_EQ(st.prompt_mode_box, c.prompt_mode_box);
    // Where the source doesn't force a mode, the result must hold no value; a caller can then tell
    // "write this mode" from "keep what the user chose".
    EXPECT_EQ(st.prompt_mode, c.forces_all_prompts ? std::optional<std::string_view>("每组跑全部提示词") : std::nullopt);
    EXPECT_EQ(st.reference_row, c.reference_row);
    EXPECT_EQ(st.prompt_box, c.prompt_box);
    EXPECT_EQ(st.prompt_caption, c.caption);
    EXPECT_EQ(st.text_count_spin, c.text_count_spin);
  }
}

// The prompt kind matters under one source and is ignored under the others. With Amazon A+ 提示词 the
// count is "disabled" for 一键出图 but "normal" for the manual source, and 参考图出图 keeps it "disabled"
// even with the carousel kind.
TEST(PromptSourceStates, CountSpinFollowsTheKindOnlyUnderOneClick) {
  struct Case {
    std::string_view source, kind, expected;
  };
  // The second row pads the kind with blanks and still expects "normal", so the kind is trimmed
  // before it is compared, as the source is.
  for (const auto& c : std::vector<Case>{{"一键出图", "轮播图提示词", "normal"},
                                         {"一键出图", " 轮播图提示词 ", "normal"},
                                         {"一键出图", "Amazon A+ 提示词", "disabled"},
                                         {"手动10条提示词", "Amazon A+ 提示词", "normal"},
                                         {"参考图出图", "轮播图提示词", "disabled"},
                                         {"", "轮播图提示词", "disabled"}}) {
    SCOPED_TRACE(std::string(c.source) + " / " + std::string(c.kind));
    EXPECT_EQ(prompt_source_states(c.source, c.kind, "", "图生图").prompt_count, c.expected);
  }
}

TEST(PromptSourceStates, SingleReferenceModeLimitsReferencesUnderEverySourceAndMode) {
  struct Case {
    std::string_view reference_mode;
    std::optional<int> forced;
    std::string_view spin;
  };
  // The forced number and the spin box state go together: a forced 1 comes with a "disabled" box,
  // while no forced number leaves the box "normal" and the user's own limit in place.
  for (const auto& c : std::vector<Case>{{"", 1, "disabled"},
                                         {"单参考图", 1, "disabled"},
                                         {" 单参考图 ", 1, "disabled"},
                                         {"多参考图", std::nullopt, "normal"}}) {
    // Crossing the four reference modes with four sources and two image modes gives 32
    // combinations. This catches a source or mode branch that sets the reference limit itself and
    // so overrides the single-reference rule.
    for (std::string_view source : {"参考图出图", "手动10条提示词", "一键出图", ""}) {
      for (std::string_view mode : {"图生图", "文生图"}) {
        SCOPED_TRACE(std::string(c.reference_mode) + " / " + std::string(source) + " / " + std::string(mode));
        const PromptSourceStates st = prompt_source_states(source, "", c.reference_mode, mode);
        EXPECT_EQ(st.max_refs, c.forced);
        EXPECT_EQ(st.max_refs_spin, c.spin);
      }
    }
  }
}

TEST(PromptSourceStates, OutsideImageModeTheReferenceRowIsOffAndThePromptBoxUntouched) {
  // The last entry is 图生图 with a leading blank and is expected to count as a different mode. The
  // mode is therefore compared exactly, unlike the source and the kind; trimming it would turn the
  // reference row on here for 参考图出图.
  for (std::string_view mode : {"文生图", "图生视频", "文生视频", " 图生图"}) {
    for (std::string_view source : {"参考图出图", "手动10条提示词", "一键出图"}) {
      SCOPED_TRACE(std::string(mode) + " / " + std::string(source));
      const PromptSourceStates st = prompt_source_states(source, "", "", mode);
      EXPECT_EQ(st.reference_row, "disabled");
      // Untouched differs from read_only: the box keeps whatever access it had. The empty caption
      // and text count below follow the same rule, so outside image mode the caller has nothing to
      // write to these controls.
      EXPECT_EQ(st.prompt_box, PromptBoxAccess::untouched);
      EXPECT_FALSE(st.prompt_caption);
      EXPECT_FALSE(st.text_count_spin);
    }
  }
}

// Dark's white is also the fallback when no look is named, so the cursor colour turns dark for
// "light" and not for the other two inputs.
TEST(InsertCursorColour, FollowsTheLookOnly) {
  EXPECT_EQ(insert_cursor_colour("light"), "#20252b");
  EXPECT_EQ(insert_cursor_colour("dark"), "#ffffff");
  EXPECT_EQ(insert_cursor_colour(""), "#ffffff");
}

// ---- linked pixel size ---------------------------------------------------------

TEST(LinkedImageSize, EveryRatioAndLevelGivesItsPresetSizeAfterTrimming) {
  for (const auto& preset : image_size_presets()) {
    for (std::string_view level : IMAGE_SIZE_LEVELS) {
      SCOPED_TRACE(std::string(preset.ratio_name) + " " + std::string(level));
      // The expected text comes from the preset table itself, so this test covers the lookup and
      // the trimming, not the sizes as such. The dereference needs each preset to have a size for
      // each level in IMAGE_SIZE_LEVELS; a new level must be added to all presets.
      const std::string expected = *preset.size_at(level);
      EXPECT_EQ(linked_image_size(preset.ratio_name, level), expected);
      // The tab after the level shows that trimming covers other whitespace as well as plain
      // blanks.
      EXPECT_EQ(linked_image_size(" " + std::string(preset.ratio_name) + " ", " " + std::string(level) + "\t"),
                expected);
    }
  }
}

TEST(LinkedImageSize, AutomaticRatioEmptyAndUnknownValues) {
  struct Case {
    std::string_view ratio, level, expected;
  };
  // The automatic ratio is decided before the level is looked at, so 1K, 2K and 4K all give the
  // same text instead of a size. Values outside the table don't fail: "7:5 · 怪" at "8K" falls back
  // to the square at 1K, 1024x1024.
  for (const auto& c : std::vector<Case>{{"自动识别产品比例", "1K", "按每张参考图识别"},
                                         {"自动识别产品比例", "2K", "按每张参考图识别"},
                                         {"自动识别产品比例", "4K", "按每张参考图识别"},
                                         {" 自动识别产品比例 ", "", "按每张参考图识别"},
                                         {"", "", "1024x1024"},
                                         {"1:1 · 方", "", "1024x1024"},
                                         {"", "1K", "1024x1024"},
                                         {"7:5 · 怪", "8K", "1024x1024"}}) {
    SCOPED_TRACE(std::string(c.ratio) + " / " + std::string(c.level));
    EXPECT_EQ(linked_image_size(c.ratio, c.level), c.expected);
  }
  // The square at the larger levels is a different size from "1K".
  EXPECT_NE(linked_image_size("", "2K"), "1024x1024");
}

// ---- background and format -------------------------------------------------------

TEST(BackgroundFormatLock, TransparentForcesPngAndLocksTheBoxes) {
  struct Case {
    std::string_view background, format;
    std::optional<std::string_view> written;
    std::string_view boxes;
  };
  // Locking and rewriting are separate results. A transparent background locks the boxes even when
  // the format is already PNG, but then nothing is written: " png " and "PNG" match after trimming
  // and ignoring case and keep their spelling. 半透明 contains 透明 yet locks nothing, so the
  // background is matched as a whole word.
  for (const auto& c : std::vector<Case>{{"透明背景", "JPG", "png", "disabled"},
                                         {"透明", "webp", "png", "disabled"},
                                         {" Transparent ", "gif", "png", "disabled"},
                                         {"透明背景", " png ", std::nullopt, "disabled"},
                                         {"透明背景", "PNG", std::nullopt, "disabled"},
                                         {"自动", "png", std::nullopt, "readonly"},
                                         {"正常", "jpg", std::nullopt, "readonly"},
                                         {"", "gif", std::nullopt, "readonly"},
                                         {"半透明", "jpg", std::nullopt, "readonly"}}) {
    SCOPED_TRACE(std::string(c.background) + " / " + std::string(c.format));
    const BackgroundFormatLock lock = background_format_lock(c.background, c.format);
    EXPECT_EQ(lock.format, c.written);
    EXPECT_EQ(lock.format_boxes, c.boxes);
  }
}

// ---- GIF gate and options -------------------------------------------------------------

TEST(GifGate, OnlyTheGifFamilyKeepsGif) {
  struct Case {
    std::string_view format, family;
    GifGate expected;
  };
  // The format ignores case, but the family must match to the character: a trailing blank after
  // "gpt image2.6" is enough for a refusal. Formats other than GIF give not_gif whichever family
  // is set, so refused always means that GIF was asked for.
  for (const auto& c : std::vector<Case>{{"gif", "gpt image2.6", GifGate::accepted},
                                         {"GIF", "gpt image2.6", GifGate::accepted},
                                         {"GIF", "gpt image2", GifGate::refused},
                                         {"gif", "gpt image2.6 ", GifGate::refused},
                                         {"gif", "", GifGate::refused},
                                         // Not trimmed: the box only offers exact names.
                                         {" gif", "gpt image2", GifGate::not_gif},
                                         {"png", "gpt image2", GifGate::not_gif},
                                         {"png", "gpt image2.6", GifGate::not_gif}}) {
    SCOPED_TRACE(std::string(c.format) + " / " + std::string(c.family));
    EXPECT_EQ(gif_gate(c.format, c.family), c.expected);
  }
}

TEST(GifOptionsState, FamilyAndFormatDecideChoicesFormatAndSpinBoxes) {
  // The full list is read from the production table, so a format added there reaches this
  // expectation by itself. The reduced list is spelled out and must be edited by hand.
  const std::vector<std::string_view> five(IMAGE_FORMAT_OPTIONS.begin(), IMAGE_FORMAT_OPTIONS.end());
  const std::vector<std::string_view> four = {"png", "jpg", "jpeg", "webp"};
  struct Case {
    std::string_view family, format;
    bool supported;
    std::vector<std::string_view> formats;
    std::optional<std::string_view> written;
    bool enabled;
  };
  // Support and the choices follow the family alone, whereas the spin boxes need both a supporting
  // family and GIF as the format. A format is written back just when GIF is no longer on offer:
  // "Gif" under "gpt image2" becomes "png", but "jpg" there stays as it is.
  for (const auto& c : std::vector<Case>{{"gpt image2.6", "gif", true, five, std::nullopt, true},
                                         {"gpt image2.6", "GIF", true, five, std::nullopt, true},
                                         {"gpt image2.6", "png", true, five, std::nullopt, false},
                                         {"gpt image2", "gif", false, four, "png", false},
                                         {"gpt image2", "Gif", false, four, "png", false},
                                         {"gpt image2", "jpg", false, four, std::nullopt, false},
                                         {"midjourney", "webp", false, four, std::nullopt, false}}) {
    SCOPED_TRACE(std::string(c.family) + " / " + std::string(c.format));
    const GifOptionsState st = gif_options_state(c.family, c.format);
    EXPECT_EQ(st.supported, c.supported);
    EXPECT_EQ(std::vector<std::string_view>(st.formats.begin(), st.formats.end()), c.formats);
    EXPECT_EQ(st.format, c.written);
    EXPECT_EQ(st.enabled, c.enabled);
  }
}

// ---- prompt summary -------------------------------------------------------------------

PromptSummaryInputs one_click() {
  // A base for the one-click rows, which then change one or two fields. Its language and reference
  // mode differ from those the summary shows for unset inputs (English, 单参考图), so a value that is
  // ignored shows up in the text.
  PromptSummaryInputs in;
  in.source = "一键出图";
  in.generation_mode = "标准商品模式";
  in.style = "亚马逊风格";
  in.prompt_kind = "轮播图提示词";
  in.output_language = "中文";
  in.reference_mode = "多参考图";
  in.framework = "品牌封面横幅";
  in.prompt_count = "6";
  return in;
}

// Returns ten slots whatever the count, with the rest left blank, as for a manual form that is
// partly filled in. The count must not exceed 10, because the loop indexes without a bounds check.
std::vector<std::string> filled(int count) {
  std::vector<std::string> v(10);
  for (int i = 0; i < count; ++i) v[i] = "提示 " + std::to_string(i + 1);
  return v;
}

TEST(PromptSummary, EachSourceWithItsDefaults) {
  struct Case {
    std::string name;
    PromptSummaryInputs in;
    std::string expected;
  };
  // Each push_back copies the inputs, so the blocks below can go on changing the same object
  // without altering earlier rows. A field not reassigned carries over into the next row.
  std::vector<Case> cases;
  {
    PromptSummaryInputs in;
    in.source = "参考图出图";
    // Whitespace alone counts as not filled in, for the prompt text and for the folder.
    in.prompt_text = " \n\t";
    in.reference_dir = "  ";
    cases.push_back({"reference, nothing filled", in, "当前使用：参考图出图 / 未填写提示词 / 未选择参考图文件夹"});
    in.prompt_text = "白底主图\n";
    in.reference_dir = "/data/参考";
    cases.push_back({"reference, both filled", in, "当前使用：参考图出图 / 已填写提示词 / 已选择参考图文件夹"});
    // The count is not read for the reference line.
    in.prompt_count = "abc";
    cases.push_back({"reference, bad count", in, "当前使用：参考图出图 / 已填写提示词 / 已选择参考图文件夹"});
  }
  {
    PromptSummaryInputs in;
    in.source = "一键出图";
    // Zero is treated as unset and gives the default of 6. It isn't clamped to the minimum, as -3
    // is further down, where the result is 1.
    in.prompt_count = "0";
    cases.push_back({"one-click, every choice empty", in,
                     "当前使用：English / 一键出图 / 标准商品模式 / 亚马逊风格 / 品牌封面横幅 / 单参考图 / 轮播图提示词 / 共 6 条"});
    // The old source name takes the same path and is shown under the current label, 一键出图.
    in.source = "内置一键出图";
    cases.push_back({"legacy one-click", in,
                     "当前使用：English / 一键出图 / 标准商品模式 / 亚马逊风格 / 品牌封面横幅 / 单参考图 / 轮播图提示词 / 共 6 条"});
  }
  {
    PromptSummaryInputs in = one_click();
    in.prompt_kind = "Amazon A+ 提示词";
    // The count of 8 is ignored for this kind, which always yields one prompt; the expected text
    // says 共 1 条.
    in.prompt_count = "8";
    cases.push_back({"one-click, one prompt kind", in,
                     "当前使用：中文 / 一键出图 / 标准商品模式 / 亚马逊风格 / 品牌封面横幅 / 多参考图 / Amazon A+ 提示词 / 共 1 条"});
    in = one_click();
    // One-click counts are held between 1 and 10: 25 becomes 10 here, and -3 becomes 1 in the next
    // row.
    in.prompt_count = "25";
    cases.push_back({"one-click, count above ten", in,
                     "当前使用：中文 / 一键出图 / 标准商品模式 / 亚马逊风格 / 品牌封面横幅 / 多参考图 / 轮播图提示词 / 共 10 条"});
    in.prompt_count = "-3";
    cases.push_back({"one-click, negative count", in,
                     "当前使用：中文 / 一键出图 / 标准商品模式 / 亚马逊风格 / 品牌封面横幅 / 多参考图 / 轮播图提示词 / 共 1 条"});
  }
  {
    PromptSummaryInputs in;
    in.source = "手动10条提示词";
    // The manual line reads prompts to run / prompts filled in, then the limit. Three filled under
    // a limit of 10 gives 3 / 3; eight under a limit of 5 gives 5 / 8 in the next row.
    in.prompt_values = filled(3);
    in.prompt_count = "10";
    cases.push_back({"manual, three of ten", in, "当前使用：English / 手动提示词 3 / 3 条，最多运行 10 条"});
    in.prompt_values = filled(8);
    in.prompt_count = "5";
    in.output_language = " 中文 ";
    cases.push_back({"manual, eight limited to five", in, "当前使用：中文 / 手动提示词 5 / 8 条，最多运行 5 条"});
    // Blank entries are dropped before counting, so one of the three remains. A count of zero
    // means the default here too, but for manual prompts that is 10, not the 6 of one-click.
    in.prompt_values = {"  ", "", "一条"};
    in.prompt_count = "0";
    in.output_language = "";
    cases.push_back({"manual, count zero, blanks not counted", in, "当前使用：English / 手动提示词 1 / 1 条，最多运行 10 条"});
    // A source that was never set falls through to the manual line. The prompts, count and
    // language are still those of the row above, hence the same text.
    in.source.reset();
    cases.push_back({"no source variable", in, "当前使用：English / 手动提示词 1 / 1 条，最多运行 10 条"});
    // The summary compares the source exactly, unlike prompt_source_states, which accepts a padded
    // one-click name. With the trailing blank this falls through to the manual line as well.
    in.source = "参考图出图 ";
    cases.push_back({"reference with a blank is not the reference source", in,
                     "当前使用：English / 手动提示词 1 / 1 条，最多运行 10 条"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt_summary(c.in), c.expected);
  }
}

TEST(PromptSummary, CountThatIsNoWholeNumberFails) {
  PromptSummaryInputs in = one_click();
  // Text that is no number must throw, not quietly become a default the way "0" does. The manual
  // source below keeps to the same rule.
  in.prompt_count = "六";
  EXPECT_THROW(prompt_summary(in), Error);
  in.source = "手动10条提示词";
  in.prompt_count = "";
  EXPECT_THROW(prompt_summary(in), Error);
  // Tk reads a decimal integer variable by cutting it.
  in.prompt_count = " 7.9 ";
  // 7.9 is cut to 7, not rounded to 8, and the blanks around it are accepted. Nine filled prompts
  // under that limit give 7 / 9; the language is still the one from one_click().
  in.prompt_values = filled(9);
  EXPECT_EQ(prompt_summary(in), "当前使用：中文 / 手动提示词 7 / 9 条，最多运行 7 条");
}

// ---- group preview texts ------------------------------------------------------------------

std::vector<ProductGroup> groups(size_t n) {
  // Image counts cycle through 1, 2, 3, so group 200 (i = 199, 199 % 3 + 1) has 2 images, which
  // the 200-group row below relies on. The paths are left empty because the listing shows just how
  // many there are.
  std::vector<ProductGroup> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back({"产品" + std::to_string(i + 1), std::vector<std::filesystem::path>(i % 3 + 1),
                   "stem" + std::to_string(i + 1)});
  return out;
}

TEST(GroupListing, ShowsAtMostTwoHundredGroupsAndCountsTheRest) {
  // Rows are numbered from one after a blank line and show the stem; the 产品1 and 产品2 names set by
  // groups() don't appear.
  EXPECT_EQ(group_listing_text(groups(2)), "共发现 2 组产品：\n\n1. stem1  -  参考图 1 张\n2. stem2  -  参考图 2 张");
  struct Case {
    size_t count;
    std::string last_line;
  };
  // Exactly 200 groups end with row 200 and no remainder line. One more adds "1 组未显示", and 450
  // leaves 450 - 200 = 250 unlisted.
  for (const auto& c : std::vector<Case>{{200, "200. stem200  -  参考图 2 张"}, {201, "... 还有 1 组未显示"},
                                         {450, "... 还有 250 组未显示"}}) {
    SCOPED_TRACE(c.count);
    const std::string text = group_listing_text(groups(c.count));
    // Taking what follows the last newline also requires that the text doesn't end in one; a
    // trailing newline would make this empty.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.last_line);
    // The leading newline ties the number to the start of a row. Together with the next check it
    // fixes the cut between rows 200 and 201, whatever the total.
    EXPECT_NE(text.find("\n200. stem200  -  "), std::string::npos);
    EXPECT_EQ(text.find("\n201. "), std::string::npos);
  }
}

TEST(GroupBrowserTexts, RowAndHeading) {
  // The first and third fields differ on purpose, so the expected texts show that both the list
  // row and the heading use the third, with its inner blank kept.
  const ProductGroup g{"名", {"a.jpg", "b.jpg", "c.jpg"}, "红色 杯子"};
  EXPECT_EQ(group_list_row(g), "红色 杯子  (3张)");
  EXPECT_EQ(group_heading(g), "产品组：红色 杯子   |   参考图 3 张");
}

}  // namespace
}  // namespace kestrune
