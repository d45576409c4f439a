// The work-mode rules without a display: the header switches' clicks and
// drawings, the prompt texts across changes of work mode, the control states
// of every work mode against a recording control layer, the prompt counters
// and the video options over the in-memory variable store.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/error.h"
#include "core/video_models.h"
#include "mainwindow/layout/look.h"
#include "mainwindow/settings/video_control_rules.h"
#include "mainwindow/window_names.h"
#include "mainwindow/settings/work_mode_rules.h"
#include "ui/variables.h"

namespace kestrune::work_modes {
namespace {

namespace names = window_names;

// ---- the header switches -----------------------------------------------------

TEST(ModeSwitchClick, EveryPositionSelectsItsSegment) {
  // x is a position along the header switch, and segment is the index from 0 to 5 that a click
  // there has to select.
  struct Case {
    double x;
    int segment;
  };
  // Segments are 92 wide and a boundary belongs to the segment on its right: 91.9 gives 0 and 92
  // gives 1. The result is held within 0 to 5, so -40 gives 0, and 561, which by plain division
  // would fall in a seventh segment, still gives 5. The last row holds the positions 92 * i + 1
  // for segments 1 to 4, the same ones ModeFixture::click uses.
  const Case cases[] = {
      {-40, 0}, {-1, 0},  {0, 0},   {91, 0},  {91.9, 0}, {92, 1},  {183, 1},  {184, 2},  {275, 2},
      {276, 3}, {367, 3}, {368, 4}, {459, 4}, {460, 5},  {561, 5}, {5000, 5},
      // The workspace's home cards and the image-to-image method cards.
      {93, 1},  {185, 2}, {277, 3}, {369, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(mode_switch_segment(c.x), c.segment) << c.x;
}

// The two flags are looked at before the mode text. With both flags set the answer is 5, with home
// alone it is 0 whatever the mode says, and with neither the mode picks segments 1 to 4.
TEST(ModeSwitchClick, OtherOutranksHomeWhichOutranksTheWorkMode) {
  struct Case {
    bool other, home;
    std::string_view mode;
    int lit;
  };
  // The last three rows cover texts that name no work mode: they light segment 1. Even 首页 as a
  // mode text gives 1, because segment 0 is lit through the home flag and not through the text.
  const Case cases[] = {
      {true, true, "文生图", 5},   {true, false, "文生图", 5},    {false, true, "文生视频", 0},
      {false, false, "图生图", 1}, {false, false, "文生图", 2},   {false, false, "图生视频", 3},
      {false, false, "文生视频", 4}, {false, false, "首页", 1},   {false, false, "", 1},
      {false, false, "其他", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lit_mode_switch_segment(c.other, c.home, c.mode), c.lit) << c.other << c.home << c.mode;
}

// Goes through all twelve pairs of look and lit segment. The track and the unlit labels take their
// colours from the palette, while the lit shape has the same two colours in both looks, so those
// are written out as literals.
TEST(ModeSwitchDrawing, TrackLitShapeAndLabelsForEverySegmentInBothLooks) {
  for (std::string_view look : {"dark", "light"}) {
    const ColourPalette p = theme_palette(look);
    // Left and right edge of the lit shape for each segment. They follow the 92 pitch with a gap
    // of 2 between neighbours, as from 94 to 96. The last shape is 94 wide instead of 90, so that
    // it ends at 558, just inside the track's 560.
    const double shape_x[6][2] = {{4, 94}, {96, 186}, {188, 278}, {280, 370}, {372, 462}, {464, 558}};
    for (int lit = 0; lit < 6; ++lit) {
      SCOPED_TRACE(std::string(look) + " lit " + std::to_string(lit));
      const SwitchDrawing d = mode_switch_drawing(lit, p);
      // The size check is an ASSERT because the indexing below it would be undefined behaviour on
      // a shorter vector; an EXPECT would carry on into it.
      ASSERT_EQ(d.shapes.size(), 2u);
      EXPECT_EQ(d.shapes[0], (SwitchShape{2, 2, 560, 36, 8, p.field, p.border}));
      EXPECT_EQ(d.shapes[1], (SwitchShape{shape_x[lit][0], 4, shape_x[lit][1], 34, 7, "#1684d8", "#31a8ff"}));
      ASSERT_EQ(d.labels.size(), 6u);
      const char* texts[] = {"首页", "图生图", "文生图", "图生视频", "文生视频", "其他"};
      // Label positions are 49 + 92 * i. For the first five segments that is the middle of the lit
      // shape, (4 + 94) / 2 = 49. The last label stays on the pitch at 509, although its wider
      // shape has its middle at 511.
      const double label_x[] = {49, 141, 233, 325, 417, 509};
      for (int i = 0; i < 6; ++i)
        EXPECT_EQ(d.labels[i], (SwitchLabel{label_x[i], 19, texts[i], i == lit ? "white" : p.muted})) << i;
      EXPECT_EQ(d.font_size, 10);
    }
  }
  // The loop compares labels with whatever the palette holds, so it would follow a changed palette
  // without failing. These two lines pin the muted colours themselves.
  EXPECT_EQ(theme_palette("dark").muted, "#a6a6a6");
  EXPECT_EQ(theme_palette("light").muted, "#666666");
}

// The switch is split at 56: 55.9 still selects dark and 56 selects light. Positions off either
// end count for the nearer half, so -3 is dark and 400 is light.
TEST(ThemeSwitch, ClickHalvesAndKnobFollowTheLook) {
  const std::pair<double, std::string_view> clicks[] = {{-3, "dark"}, {0, "dark"},    {55, "dark"},
                                                        {55.9, "dark"}, {56, "light"}, {111, "light"}, {400, "light"}};
  for (auto [x, look] : clicks) EXPECT_EQ(theme_for_click(x), look) << x;

  const ColourPalette dark = theme_palette("dark");
  SwitchDrawing d = theme_switch_drawing("dark", dark);
  EXPECT_EQ(d.font_size, 9);
  ASSERT_EQ(d.shapes.size(), 2u);
  // The colours are literals here rather than palette members, so this test also notices a change
  // in the palette values that the theme switch draws with.
  EXPECT_EQ(d.shapes[0], (SwitchShape{2, 3, 110, 28, 7, "#1f1f1f", "#343434"}));
  EXPECT_EQ(d.shapes[1], (SwitchShape{4, 5, 55, 26, 6, "#3f3f3f", "#343434"}));
  ASSERT_EQ(d.labels.size(), 2u);
  EXPECT_EQ(d.labels[0], (SwitchLabel{29, 16, "深色", "#ffffff"}));
  EXPECT_EQ(d.labels[1], (SwitchLabel{82, 16, "浅色", "#a6a6a6"}));

  // Anything but "dark" draws the light position.
  for (std::string_view look : {"light", "Dark", ""}) {
    // The palette is the light one for all three looks, so the look text alone decides where the
    // knob goes. "Dark" with a capital lands on the light side because the comparison is
    // case-sensitive.
    const ColourPalette light = theme_palette("light");
    d = theme_switch_drawing(look, light);
    EXPECT_EQ(d.shapes[0], (SwitchShape{2, 3, 110, 28, 7, "#ffffff", "#d2d2d2"})) << look;
    EXPECT_EQ(d.shapes[1], (SwitchShape{56, 5, 108, 26, 6, "#d9d9d9", "#d2d2d2"})) << look;
    EXPECT_EQ(d.labels[0], (SwitchLabel{29, 16, "深色", "#666666"})) << look;
    EXPECT_EQ(d.labels[1], (SwitchLabel{82, 16, "浅色", "#222222"})) << look;
  }
}

// ---- a change of work mode -----------------------------------------------------

struct FakePromptBox : PromptBox {
  // Tests assign to this directly to stand for typing. That leaves editable and replaced alone, so
  // typed text can be told apart from text loaded through replace().
  std::string content;
  bool editable = false;
  // Counts the calls of replace(). Comparing the text alone could not tell a mode that loads
  // nothing from one that loads the same text again.
  int replaced = 0;
  std::string text() override { return content; }
  void replace(std::string_view text) override {
    editable = true;
    content = std::string(text);
    ++replaced;
  }
};

// The window's state around a change of work mode, with the template
// switch's trace fitting the video controls as the window's does.
struct ModeFixture {
  ui::MemoryVariableStore vars;
  FakePromptBox box;
  bool home = true;
  bool other = false;
  ojson buffers = ojson::object();
  bool template_enabled = true;
  // Refers to the four members above instead of copying them: tests set f.home directly before a
  // click and read f.home and f.buffers after it. A copy of the fixture would therefore still work
  // on the original's members, so build a fresh one for each test.
  HeaderState header{home, other, buffers, template_enabled};

  // The fit needs a control layer to write to, but the tests using this fixture look at variables,
  // flags and prompt text, so the control calls are dropped.
  struct NullSurface : ControlSurface {
    void set_state(std::string_view, std::string_view) override {}
    void set_state_if_present(std::string_view, std::string_view) override {}
    void set_tree_state(std::string_view, bool) override {}
    void show(std::string_view) override {}
    void hide(std::string_view) override {}
    void show_image_rows() override {}
    void hide_image_rows() override {}
    void style_prompt_box(const PromptBoxLook&) override {}
    void set_text(std::string_view, std::string_view) override {}
    void set_choices(std::string_view, const std::vector<std::string>&) override {}
    void set_spin_range(std::string_view, const SpinRange&) override {}
    void run(FollowUp) override {}
  } surface;

  ModeFixture() {
    // The four entries have to exist from the start, even if empty, because saving under a mode
    // without an entry stores nothing.
    for (auto mode : {"图生图", "文生图", "图生视频", "文生视频"}) buffers[mode] = "";
    vars.set(names::WORK_MODE_VAR, "图生图");
    vars.set(names::VIDEO_MODEL_VAR, "seedance-2.0-mini");
    vars.set(names::VIDEO_RESOLUTION_VAR, "480p");
    vars.set(names::VIDEO_RATIO_VAR, "16:9");
    vars.set(names::VIDEO_DURATION_VAR, "8");
    // Set before the trace below is registered, so that filling the store does not run the fit.
    // The value agrees with template_enabled, which starts as true.
    vars.set(names::VIDEO_GPT_ENABLED_VAR, "1");
    // Captures this and passes template_enabled on, so a change of the template variable can reach
    // the flag that the header also uses. The fixture has to stay at its address for as long as
    // the store can call the trace.
    vars.trace(names::VIDEO_GPT_ENABLED_VAR, [this](const std::string&) {
      video_controls::fit_video_controls(vars, surface, template_enabled, "dark", theme_palette("dark"));
    });
  }
  // A click on the work mode's segment, by the x the home cards pass.
  ModeChange click(std::string_view mode, bool running = false) {
    // Looks the mode up among segments 1 to 4 and clicks one unit inside its left edge. For 文生图, i
    // is 2, x is 185, and mode_switch_segment gives 2 back, so each test goes through the click
    // rule as well.
    for (int i = 1; i <= 4; ++i)
      if (MODE_SWITCH_SEGMENTS[i] == mode) return change_work_mode(mode_switch_segment(92 * i + 1), running, header, vars, box);
    // A mistyped mode name in a test is recorded as a failure here, and the empty change returned
    // lets the rest of the test run on.
    ADD_FAILURE() << mode;
    return {};
  }
  std::string mode() const { return vars.get(names::WORK_MODE_VAR); }
};

// A move files the box's text under the mode being left and then loads the entry of the mode being
// entered. "A" is filed on the way to 图生视频, which loads its own empty entry, and it comes back on
// the return to 文生图.
TEST(WorkModeChange, EachEditorModeKeepsItsOwnPromptText) {
  ModeFixture f;
  f.click("文生图");
  f.box.content = "A";
  f.click("图生视频");
  EXPECT_EQ(f.box.content, "");
  f.box.content = "B";
  f.click("文生图");
  EXPECT_EQ(f.box.content, "A");
  EXPECT_TRUE(f.box.editable);
  f.click("图生视频");
  EXPECT_EQ(f.box.content, "B");
  EXPECT_EQ(f.buffers["文生图"], "A");
}

TEST(WorkModeChange, ImageToImageStoresAndLoadsNoText) {
  // 文生图 → 图生图 → 文生视频 → 文生图: the switch to 图生图 shows its
  // entrance page and moves no text; the box's text is filed by the next
  // move, under 图生图.
  ModeFixture f;
  f.click("文生图");
  f.box.content = "A";
  // Taken before the switch, so that the later comparison proves replace() was not called at all,
  // not merely that the text came out the same.
  const int loads = f.box.replaced;
  ModeChange c = f.click("图生图");
  EXPECT_EQ(c.page, ModePage::img2img_home);
  EXPECT_TRUE(c.apply_controls) << "the editor's controls follow the mode at once";
  EXPECT_EQ(f.mode(), "图生图");
  EXPECT_EQ(f.box.content, "A") << "图生图 loads nothing";
  EXPECT_EQ(f.box.replaced, loads);
  EXPECT_EQ(f.buffers["文生图"], "") << "图生图 stores nothing";

  f.box.content = "A2";  // edited while 图生图 shows
  f.click("文生视频");
  EXPECT_EQ(f.buffers["图生图"], "A2") << "a later move stores the box under 图生图";
  EXPECT_EQ(f.box.content, "");
  f.click("文生图");
  // "A" was not filed when 图生图 was entered, and the edited "A2" went to the entry of 图生图, so the
  // entry of 文生图 is still empty when it is loaded here.
  EXPECT_EQ(f.box.content, "");

  // 图生图 chosen again from 图生图 stores nothing.
  f.click("图生图");
  f.box.content = "X";
  f.click("图生图");
  // The entry still holds what the earlier move to 文生视频 filed; "X" exists only in the box at this
  // point.
  EXPECT_EQ(f.buffers["图生图"], "A2");
}

// Choosing the mode that is already current must bring the editor back from another page without
// touching the box. A reload from the buffer would lose the typed text, since text is filed only
// when a mode is left.
TEST(WorkModeChange, TheCurrentModeAgainMovesNoTextButReappliesTheControls) {
  ModeFixture f;
  f.click("文生视频");
  f.box.content = "typed, not stored yet";
  const int loads = f.box.replaced;
  f.home = true;  // another page is shown
  const ModeChange c = f.click("文生视频");
  EXPECT_EQ(c.page, ModePage::editor);
  EXPECT_TRUE(c.apply_controls);
  // The change reports the new flag and the fixture's own flag is updated too; both have to agree
  // for the header to light the work mode again instead of home.
  EXPECT_FALSE(c.home_active);
  EXPECT_FALSE(f.home);
  EXPECT_EQ(f.box.replaced, loads);
  EXPECT_EQ(f.box.content, "typed, not stored yet");
  EXPECT_EQ(f.buffers["文生视频"], "");
}

// The flag template_enabled remembers the choice while the variable is off. With start "1",
// entering 文生视频 writes "0" to the variable but leaves the flag true, and returning to 图生视频 writes
// "1" again. The fit copies the variable into the flag only while the mode is 图生视频, so that "0"
// must arrive after the mode has changed, or the choice would be lost.
TEST(WorkModeChange, ImageToVideoKeepsItsTemplateSwitchTextToVideoStartsWithItOff) {
  for (const char* start : {"1", "0"}) {
    SCOPED_TRACE(start);
    ModeFixture f;
    f.click("图生视频");
    f.vars.set(names::VIDEO_GPT_ENABLED_VAR, start);  // the user's choice
    f.click("文生视频");
    EXPECT_EQ(f.vars.get(names::VIDEO_GPT_ENABLED_VAR), "0");
    EXPECT_EQ(f.template_enabled, std::string(start) == "1") << "text-to-video's off is not image-to-video's choice";
    f.click("文生图");
    f.click("图生视频");
    EXPECT_EQ(f.vars.get(names::VIDEO_GPT_ENABLED_VAR), start);
  }
}

TEST(WorkModeChange, ARunRefusesEveryWorkModeButNotHomeOrOther) {
  ModeFixture f;
  f.click("文生图");
  f.box.content = "A";
  f.home = false;
  // The current mode 文生图 is in this list too: during a run even choosing it again is refused, so
  // its controls are not applied again either.
  for (std::string_view mode : {"图生图", "文生图", "图生视频", "文生视频"}) {
    const ModeChange c = f.click(mode, true);
    EXPECT_EQ(c.page, ModePage::none) << mode;
    EXPECT_FALSE(c.apply_controls);
  }
  EXPECT_EQ(f.mode(), "文生图");
  EXPECT_EQ(f.box.content, "A");
  EXPECT_EQ(f.buffers["文生图"], "");
  EXPECT_FALSE(f.home);

  // Segment 5 and segment 0 both lead to the home page; what tells them apart is which of the two
  // flags is set. Neither one changes the work mode variable, which is why they are allowed during
  // a run.
  ModeChange c = change_work_mode(5, true, f.header, f.vars, f.box);
  EXPECT_EQ(c.page, ModePage::home);
  EXPECT_TRUE(c.other_active);
  EXPECT_FALSE(c.home_active);
  EXPECT_TRUE(f.other);
  c = change_work_mode(0, true, f.header, f.vars, f.box);
  EXPECT_EQ(c.page, ModePage::home);
  EXPECT_TRUE(f.home);
  EXPECT_FALSE(f.other);
  EXPECT_EQ(f.mode(), "文生图");

  // A run whose stop has been asked for no longer blocks.
  EXPECT_EQ(f.click("图生视频", false).page, ModePage::editor);
}

TEST(WorkModePrompt, LoadingAModeWithoutBufferEmptiesTheBox) {
  ui::MemoryVariableStore vars;
  FakePromptBox box;
  box.content = "left";
  ojson buffers = {{"文生图", "T"}};
  load_mode_prompt("其他", buffers, box);
  EXPECT_EQ(box.content, "");
  EXPECT_TRUE(box.editable);
  // A mode without an entry stores nothing.
  vars.set(names::WORK_MODE_VAR, "其他");
  box.content = "x";
  // Saving takes its key from the work mode variable, here 其他. The comparison of the whole object
  // below would also catch a new entry being added for it.
  save_current_mode_prompt(vars, buffers, box);
  EXPECT_EQ(buffers, (ojson{{"文生图", "T"}}));
}

// ---- control states of every work mode -------------------------------------------

// Records what the steps leave on each control. The two walked containers
// hold the controls they hold in the window, each with its widget class.
struct RecordingSurface : ControlSurface {
  // Holds the last state written to each control, so a later step overrides an earlier one and the
  // tables below describe the result of the whole sequence, not of single steps.
  std::map<std::string, std::string> states;
  std::map<std::string, bool> shown;
  // Empty until one of the two calls arrives, so a sequence that neither shows nor hides the rows
  // differs from one that hides them. The same holds for prompt_look.
  std::optional<bool> image_rows_shown;
  std::optional<PromptBoxLook> prompt_look;
  std::map<std::string, std::string> texts;
  std::map<std::string, std::vector<std::string>> choices;
  std::map<std::string, SpinRange> ranges;
  // Follow-ups are noted in order but not carried out, so the recorded states come from the steps
  // alone.
  std::vector<FollowUp> follow_ups;
  // Set to false, it plays a window without the resume button: set_state_if_present then records
  // nothing.
  bool has_resume = true;

  // The flag matters when a container is enabled: a combobox becomes "readonly", so that one can
  // pick but not type, while any other control becomes "normal". Disabling gives "disabled" for
  // both.
  const std::map<std::string, std::vector<std::pair<std::string, bool>>> trees = {
      // name, is a combobox
      {"builtin_frame", {{"builtin_generation_mode_box", true}, {"builtin_prompt_count_spin", false}}},
      {"image_params_frame",
       {{"group_mode_box", true},
        {"prompt_mode_box", true},
        {"ref_mode_box", true},
        {"max_refs_spin", false},
        {"image_format_box", true},
        {"concurrency_spin", false},
        {"video_model_box", true},
        {"video_ratio_box", true},
        {"video_duration_spin", false},
        {"video_resolution_box", true},
        {"video_language_box", true}}},
  };

  void set_state(std::string_view control, std::string_view state) override {
    states[std::string(control)] = std::string(state);
  }
  void set_state_if_present(std::string_view control, std::string_view state) override {
    if (has_resume) set_state(control, state);
  }
  void set_tree_state(std::string_view container, bool enabled) override {
    // The lookup uses at(), which throws for a container that is not listed, so a step aimed at an
    // unknown container fails the test instead of passing unnoticed.
    for (const auto& [name, combobox] : trees.at(std::string(container)))
      states[name] = enabled ? (combobox ? "readonly" : "normal") : "disabled";
  }
  void show(std::string_view control) override { shown[std::string(control)] = true; }
  void hide(std::string_view control) override { shown[std::string(control)] = false; }
  void show_image_rows() override { image_rows_shown = true; }
  void hide_image_rows() override { image_rows_shown = false; }
  void style_prompt_box(const PromptBoxLook& look) override { prompt_look = look; }
  void set_text(std::string_view control, std::string_view text) override { texts[std::string(control)] = text; }
  void set_choices(std::string_view control, const std::vector<std::string>& values) override {
    choices[std::string(control)] = values;
  }
  void set_spin_range(std::string_view control, const SpinRange& range) override {
    ranges[std::string(control)] = range;
  }
  void run(FollowUp f) override { follow_ups.push_back(f); }
};

// Runs the full step list for five pairs of mode and prompt source in both looks, and compares
// what is left on each control. The position in columns is also the index into each row's states
// and into follow_ups, so the three must be kept in the same order.
TEST(WorkModeControls, EveryModeAndPromptSourceLeavesTheStatesOfItsTable) {
  // Columns: 图生图 with reference prompts, 图生图 with another source,
  // 文生图, 图生视频, 文生视频.
  struct Row {
    std::string_view control;
    std::array<std::string_view, 5> state;
  };
  const std::string_view R = "readonly", N = "normal", D = "disabled";
  // Enabling image_params_frame also turns on the video boxes inside it, which is why those read
  // as enabled in the image modes. In 文生图 the same walk would leave group_mode_box "readonly"; the
  // expected "disabled" needs a separate step after the walk.
  const Row rows[] = {
      {"text_prompt_count_spin", {D, D, N, D, N}},
      {"input_dir_entry", {N, N, D, N, D}},
      {"input_dir_btn", {N, N, D, N, D}},
      // The image-to-image grouping controls stay off in text-to-image mode.
      {"group_mode_box", {R, R, D, D, D}},
      {"prompt_mode_box", {R, R, D, D, D}},
      {"ref_mode_box", {R, R, D, D, D}},
      {"max_refs_spin", {N, N, D, D, D}},
      {"prompt_source_box", {R, R, D, D, D}},
      {"view_products_btn", {N, N, D, D, D}},
      {"preview_group_btn", {N, N, D, D, D}},
      {"manual_prompt_btn", {N, N, D, D, D}},
      {"reference_dir_entry", {N, D, D, D, D}},
      {"reference_dir_btn", {N, D, D, D, D}},
      {"builtin_generation_mode_box", {R, R, D, D, D}},
      {"builtin_prompt_count_spin", {N, N, D, D, D}},
      {"image_format_box", {R, R, R, D, D}},
      {"concurrency_spin", {N, N, N, D, D}},
      {"video_model_box", {R, R, R, R, R}},
      {"video_ratio_box", {R, R, R, R, R}},
      {"video_duration_spin", {N, N, N, N, N}},
      {"video_resolution_box", {R, R, R, D, D}},
      {"resume_btn", {N, N, D, D, D}},
  };
  struct Column {
    std::string_view mode, source;
  };
  // The spaces around the first source check that it is trimmed before it is compared. The third
  // and fourth columns carry the same source without spaces and still expect the reference
  // directory controls to be off, because the source counts only in 图生图.
  const Column columns[] = {
      {"图生图", " 参考图出图 "}, {"图生图", "一键出图"}, {"文生图", "参考图出图"}, {"图生视频", "参考图出图"}, {"文生视频", "手动10条提示词"}};
  for (std::string_view look : {"dark", "light"}) {
    const ColourPalette p = theme_palette(look);
    const std::string insert = look == "light" ? "#20252b" : "#ffffff";
    for (size_t c = 0; c < std::size(columns); ++c) {
      const Column& col = columns[c];
      SCOPED_TRACE(std::string(look) + " " + std::string(col.mode) + " / " + std::string(col.source));
      ui::MemoryVariableStore vars;
      // A marker, so that a video mode can be seen to leave the label alone. There the fit behind
      // FollowUp::video_controls sets the text, as the last table in this file shows.
      vars.set(names::MAIN_PROMPT_LABEL_VAR, "before");
      RecordingSurface s;
      apply_control_steps(work_mode_controls({std::string(col.mode), std::string(col.source), false,
                                              std::string(look), p}),
                          s, vars);
      for (const Row& row : rows) EXPECT_EQ(s.states[std::string(row.control)], row.state[c]) << row.control;

      const bool image_to_image = col.mode == "图生图";
      const bool video = c >= 3;
      // The prompt box is disabled in one column only, 图生图 with a source other than reference
      // prompts, and there it also takes the button colour as its background.
      const bool box_enabled = c != 1;
      EXPECT_EQ(s.prompt_look, (PromptBoxLook{box_enabled ? "normal" : "disabled", box_enabled ? p.field : p.button,
                                              p.text, insert}));
      EXPECT_EQ(s.shown["collector_quick_btn"], image_to_image);
      EXPECT_EQ(s.shown["video_left_frame"], video);
      EXPECT_EQ(s.shown["video_page"], video);
      // Compares an optional with a plain bool: if no step had touched the image rows, the
      // optional would be empty and equal to neither value.
      EXPECT_EQ(s.image_rows_shown, !video);
      EXPECT_EQ(vars.get(names::MAIN_PROMPT_LABEL_VAR), video ? "before" : "提示词\n（每段一条）");
      EXPECT_EQ(s.texts["start_btn"], "开始" + std::string(col.mode));
      const std::vector<FollowUp> follow_ups[] = {
          {FollowUp::image_output_locks, FollowUp::cost_note, FollowUp::prompt_source_ui},
          {FollowUp::image_output_locks, FollowUp::cost_note, FollowUp::prompt_source_ui},
          {FollowUp::image_output_locks, FollowUp::cost_note, FollowUp::text_prompt_summary},
          {FollowUp::video_controls},
          {FollowUp::video_controls},
      };
      EXPECT_EQ(s.follow_ups, follow_ups[c]);
    }
  }
}

TEST(WorkModeControls, ResumeFollowsTheRunInImageToImageAndIsSkippedWithoutItsButton) {
  const ColourPalette p = theme_palette("dark");
  struct Case {
    std::string_view mode;
    bool running;
    bool has_resume;
    // No value means that no state may be recorded for the button, which is different from
    // recording "disabled".
    std::optional<std::string> resume;
  };
  const Case cases[] = {
      {"图生图", false, true, "normal"}, {"图生图", true, true, "disabled"}, {"文生图", false, true, "disabled"},
      {"图生图", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    ui::MemoryVariableStore vars;
    RecordingSurface s;
    s.has_resume = c.has_resume;
    apply_control_steps(work_mode_controls({std::string(c.mode), "一键出图", c.running, "dark", p}), s, vars);
    // Uses find() because indexing the map would insert an empty state, and the case without a
    // button could no longer be told from one that was written to.
    auto it = s.states.find("resume_btn");
    EXPECT_EQ(it == s.states.end() ? std::nullopt : std::optional<std::string>(it->second), c.resume)
        << c.mode << c.running << c.has_resume;
    EXPECT_EQ(s.texts["start_btn"], "开始" + std::string(c.mode));
  }
}

TEST(WorkModeControls, TheOutputLocksComeAfterThePanelIsEnabled) {
  // Re-applied locks that ran before the panel walk would be undone by it.
  for (std::string_view mode : {"图生图", "文生图"}) {
    const auto steps = work_mode_controls({std::string(mode), "一键出图", false, "dark", theme_palette("dark")});
    // Both start at steps.size(), which stands for not found, and the loop keeps the last match of
    // each kind. The ASSERTs below rule out a missing step before the order is compared, since a
    // missing locks step would otherwise pass as coming later.
    size_t walk = steps.size(), locks = steps.size();
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].kind == ControlStep::Kind::tree && steps[i].target == "image_params_frame") walk = i;
      if (steps[i].kind == ControlStep::Kind::follow_up && steps[i].follow_up == FollowUp::image_output_locks)
        locks = i;
    }
    ASSERT_LT(walk, steps.size()) << mode;
    ASSERT_LT(locks, steps.size()) << mode;
    EXPECT_LT(walk, locks) << mode;
  }
}

// ---- the prompt counters -------------------------------------------------------------

TEST(TextPromptSummary, CountersFollowTheModeThePromptsAndTheCountBox) {
  using Action = TextPromptSummary::Action;
  struct Case {
    std::string_view mode, source;
    bool template_on;
    std::string prompt;
    std::string_view count_text;
    Action action;
    // The text to write into the count box; no value means that the box is left as it is.
    std::optional<std::string> count;
    std::string detected, summary;
    // Whether the prompt box has to be read at all. The summary gets a callback instead of the
    // text, so cases that do not depend on the prompt can skip the read.
    bool reads_box;
  };
  // Three prompts: blank lines separate them, so "two" and "more" on adjoining lines count as one.
  const std::string three = "one\n\ntwo\nmore\n\nthree";
  // In 文生图 the count box follows the prompts found, but is never set below 1: no prompts with "7"
  // in the box writes "1", although the summary says 0. Text that is no number is overwritten,
  // while "3.0" already equals 3 and is left alone. The video modes leave the count box alone, so
  // "7" stays although two prompts are found.
  const Case cases[] = {
      {"文生图", "", false, "", "1", Action::write, std::nullopt, "已识别 0 段\n运行 0 条",
       "文生图模式：已识别 0 段提示词，本次运行前 0 条", true},
      {"文生图", "", false, "  \n", "7", Action::write, "1", "已识别 0 段\n运行 0 条",
       "文生图模式：已识别 0 段提示词，本次运行前 0 条", true},
      {"文生图", "", false, three, "7", Action::write, "3", "已识别 3 段\n运行 3 条",
       "文生图模式：已识别 3 段提示词，本次运行前 3 条", true},
      {"文生图", "", false, three, "2", Action::write, "3", "已识别 3 段\n运行 3 条",
       "文生图模式：已识别 3 段提示词，本次运行前 3 条", true},
      {"文生图", "", false, three, "", Action::write, "3", "已识别 3 段\n运行 3 条",
       "文生图模式：已识别 3 段提示词，本次运行前 3 条", true},
      {"文生图", "", false, three, "abc", Action::write, "3", "已识别 3 段\n运行 3 条",
       "文生图模式：已识别 3 段提示词，本次运行前 3 条", true},
      {"文生图", "", false, three, "3.0", Action::write, std::nullopt, "已识别 3 段\n运行 3 条",
       "文生图模式：已识别 3 段提示词，本次运行前 3 条", true},
      {"文生视频", "", true, "a\nb", "7", Action::write, std::nullopt, "已识别 2 段\n运行 2 条",
       "文生视频模式：已识别 2 段提示词，本次运行前 2 条", true},
      {"图生视频", "", false, "a\nb", "7", Action::write, std::nullopt, "已识别 2 段\n运行 2 条",
       "图生视频模式：已识别 2 段提示词，本次运行前 2 条", true},
      {"图生视频", "", true, "a\nb", "7", Action::write, std::nullopt, "模板模式\n无需填写",
       "图生视频模板模式：只分析参考图并使用所选模板，不读取提示词框内容", false},
      {"图生图", " 参考图出图", false, "a", "7", Action::prompt_summary, std::nullopt, "", "", false},
      {"图生图", "一键出图", false, "a", "7", Action::none, std::nullopt, "", "", false},
      {"其他", "", false, "a", "7", Action::none, std::nullopt, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " [" + c.prompt + "] count " + std::string(c.count_text));
    bool read = false;
    // The callback notes that it was called before it hands out the text, which is how reads_box
    // is checked for the template mode and the cases without a count.
    const TextPromptSummary s = text_prompt_summary(c.mode, c.source, c.template_on, [&] {
      read = true;
      return c.prompt;
    }, c.count_text);
    EXPECT_EQ(s.action, c.action);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.detected, c.detected);
    EXPECT_EQ(s.summary, c.summary);
    EXPECT_EQ(read, c.reads_box);
  }
}

// ---- the video options -----------------------------------------------------------------

// The video variables with the window's four traces, each write counted.
struct VideoFixture {
  ui::MemoryVariableStore vars;
  RecordingSurface surface;
  bool template_enabled = true;
  std::string look = "dark";
  std::map<std::string, int> writes;
  // How many fits are running inside one another, and the highest such number so far. A fit that
  // writes a traced variable is entered again before its own write returns.
  int depth = 0, deepest = 0;

  // All variables are set before any trace is registered, so the starting values are not counted
  // as writes and start no fit. Tests call fit() themselves.
  VideoFixture(std::string_view model, std::string_view resolution, std::string_view ratio, std::string_view duration,
               std::string_view mode = "图生视频", std::string_view gpt = "0") {
    vars.set(names::WORK_MODE_VAR, mode);
    vars.set(names::VIDEO_MODEL_VAR, model);
    vars.set(names::VIDEO_RESOLUTION_VAR, resolution);
    vars.set(names::VIDEO_RATIO_VAR, ratio);
    vars.set(names::VIDEO_DURATION_VAR, duration);
    vars.set(names::VIDEO_GPT_ENABLED_VAR, gpt);
    for (auto var : {names::VIDEO_RESOLUTION_VAR, names::VIDEO_RATIO_VAR, names::VIDEO_DURATION_VAR})
      vars.trace(var, [this](const std::string& name) { ++writes[name]; });
    // The ratio has a counting trace above but is missing here, so correcting the ratio starts no
    // nested fit, while correcting the resolution or the duration does.
    for (auto var : {names::VIDEO_MODEL_VAR, names::VIDEO_RESOLUTION_VAR, names::VIDEO_DURATION_VAR,
                     names::VIDEO_GPT_ENABLED_VAR})
      vars.trace(var, [this](const std::string&) { fit(); });
  }
  void fit() {
    deepest = std::max(deepest, ++depth);
    // Lowers the depth in a destructor so that it is also restored when the fit throws, as it does
    // for a duration that is no number.
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth};
    video_controls::fit_video_controls(vars, surface, template_enabled, look, theme_palette(look));
  }
};

TEST(VideoControls, EachModelFamilyFitsItsOptionsAndCorrectsItsDuration) {
  using V = std::vector<std::string>;
  // The choices are compared in order, so A and B are different lists although they hold the same
  // six ratios: only 3:4 and 4:3 change places.
  const V A = {"16:9", "9:16", "1:1", "21:9", "3:4", "4:3"};
  const V B = {"16:9", "9:16", "1:1", "21:9", "4:3", "3:4"};
  const V C = {"16:9", "9:16"};
  const V D = {"16:9", "9:16", "1:1"};
  struct Case {
    std::string model, resolution, ratio, duration;
    V resolutions, aspects;
    std::string resolution_out, ratio_out, duration_out;
    std::string resolution_state, duration_state;
    std::optional<SpinRange> range;
  };
  // A resolution or ratio that is not on offer falls back to the first choice, so "2K" becomes
  // "480p" and "5:4" becomes "16:9". Durations differ by family: seedance2.0-900-3 raises to the
  // next allowed value, 13 to 15, while sd8 takes the nearest one, 12 to 10. The relay 2.5 models
  // clamp to their range, so 30 becomes 29 at 720p but stays 30 at 480p.
  const Case cases[] = {
      // relay seedance 2.5
      {"苍seedance-2.5-720p", "480p", "3:4", "30", {"720p"}, B, "720p", "3:4", "29", "disabled", "normal",
       SpinRange{{}, 4, 29}},
      {"苍seedance-2.5-480p", "480p", "21:9", "30", {"480p"}, B, "480p", "21:9", "30", "disabled", "normal",
       SpinRange{{}, 4, 30}},
      {"苍seedance-2.5-480p", "480p", "16:9", "2", {"480p"}, B, "480p", "16:9", "4", "disabled", "normal",
       SpinRange{{}, 4, 30}},
      {"苍seedance-2.5-720p", "720p", "16:9", "2", {"720p"}, B, "720p", "16:9", "4", "disabled", "normal",
       SpinRange{{}, 4, 29}},
      // yman relays
      {"seedance2.0-900-3", "480p", "1:1", "8", {"720p"}, C, "720p", "16:9", "10", "disabled", "readonly",
       SpinRange{{10, 15}, 10, 15}},
      {"seedance2.0-900-3", "720p", "16:9", "13", {"720p"}, C, "720p", "16:9", "15", "disabled", "readonly",
       SpinRange{{10, 15}, 10, 15}},
      {"seedance2.5-kl", "720p", "9:16", "8", {"720p"}, C, "720p", "9:16", "15", "disabled", "readonly",
       SpinRange{{15, 30}, 15, 30}},
      {"seedance2.5-9图", "1080p", "16:9", "8", {"720p", "1080p"}, C, "1080p", "16:9", "30", "readonly", "readonly",
       SpinRange{{30}, 30, 30}},
      // omni keeps its spin box's range
      {"omni-v2v-no-water", "720p", "1:1", "12", {"模型固定"}, C, "模型固定", "16:9", "12", "disabled", "disabled",
       std::nullopt},
      // sd8
      {"sd8-seedance-2.0-fast", "480p", "21:9", "8", {"模型固定"}, D, "模型固定", "16:9", "10", "disabled", "readonly",
       SpinRange{{5, 10, 15}, 5, 15}},
      {"sd8-seedance-2.0-fast", "模型固定", "1:1", "12", {"模型固定"}, D, "模型固定", "1:1", "10", "disabled",
       "readonly", SpinRange{{5, 10, 15}, 5, 15}},
      // sd7 and keik: no correction
      {"sd7-seedance-2.0-1080p", "480p", "16:9", "20", {"1080p"}, A, "1080p", "16:9", "20", "disabled", "normal",
       SpinRange{{}, 4, 15}},
      {"sd2-900", "480p", "16:9", "3", {"模型固定"}, A, "模型固定", "16:9", "3", "disabled", "normal",
       SpinRange{{}, 4, 15}},
      // minimax: only below 5 is raised
      {"minimax-h3-2k", "2K", "16:9", "4", {"480p", "720p", "2K"}, A, "2K", "16:9", "5", "readonly", "normal",
       SpinRange{{}, 5, 15}},
      {"minimax-h3-2k", "2K", "16:9", "20", {"480p", "720p", "2K"}, A, "2K", "16:9", "20", "readonly", "normal",
       SpinRange{{}, 5, 15}},
      // grok
      {"grok-video", "1080p", "16:9", "1", {"480p", "720p"}, A, "480p", "16:9", "1", "readonly", "normal",
       SpinRange{{}, 1, 15}},
      // the general rule, also for an empty or unknown model
      {"", "720p", "21:9", "8", {"480p", "720p"}, A, "720p", "21:9", "8", "readonly", "normal", SpinRange{{}, 4, 15}},
      {"  Seedance-2.0  ", "2K", "21:9", "8", {"480p", "720p"}, A, "480p", "21:9", "8", "readonly", "normal",
       SpinRange{{}, 4, 15}},
      {"old-model", "720p", "5:4", "8", {"480p", "720p"}, A, "720p", "16:9", "8", "readonly", "normal",
       SpinRange{{}, 4, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " " + c.resolution + " " + c.ratio + " " + c.duration);
    VideoFixture f(c.model, c.resolution, c.ratio, c.duration);
    f.fit();
    EXPECT_EQ(f.surface.choices["video_resolution_box"], c.resolutions);
    EXPECT_EQ(f.surface.choices["video_ratio_box"], c.aspects);
    EXPECT_EQ(f.vars.get(names::VIDEO_RESOLUTION_VAR), c.resolution_out);
    EXPECT_EQ(f.vars.get(names::VIDEO_RATIO_VAR), c.ratio_out);
    EXPECT_EQ(f.vars.get(names::VIDEO_DURATION_VAR), c.duration_out);
    EXPECT_EQ(f.surface.states["video_resolution_box"], c.resolution_state);
    EXPECT_EQ(f.surface.states["video_duration_spin"], c.duration_state);
    // Looked up with find() because the omni case expects that no range was set at all, not a
    // range of zeros.
    auto range = f.surface.ranges.find("video_duration_spin");
    EXPECT_EQ(range == f.surface.ranges.end() ? std::nullopt : std::optional<SpinRange>(range->second), c.range);
    // Each variable is written once at most, only when it changes, and the
    // nested runs stop after the resolution's and the duration's.
    EXPECT_EQ(f.writes[std::string(names::VIDEO_RESOLUTION_VAR)], c.resolution_out != c.resolution ? 1 : 0);
    EXPECT_EQ(f.writes[std::string(names::VIDEO_RATIO_VAR)], c.ratio_out != c.ratio ? 1 : 0);
    EXPECT_EQ(f.writes[std::string(names::VIDEO_DURATION_VAR)], c.duration_out != c.duration ? 1 : 0);
    // Three levels are the first fit, the one its resolution write starts, and the one that a
    // duration write inside that starts. The first relay row goes this way: 480p becomes 720p,
    // then 30 becomes 29.
    EXPECT_LE(f.deepest, 3);
    // A second run finds everything fitted.
    f.writes.clear();
    // The checks above index the writes map and so insert zeros, which is why it is cleared first;
    // afterwards an empty map means that no variable was written.
    f.fit();
    EXPECT_TRUE(f.writes.empty());
  }
}

TEST(VideoControls, ADurationThatIsNoNumberFailsOnlyWhereTheModelCorrectsIt) {
  VideoFixture corrected("sd8-seedance-2.0-fast", "模型固定", "16:9", "12s");
  // Resolution and ratio already fit this model, so no nested run comes first: the error leaves
  // the direct call, after the spin box state was set and before the duration was written.
  EXPECT_THROW(corrected.fit(), Error);
  EXPECT_EQ(corrected.surface.states["video_duration_spin"], "readonly") << "the states set so far stand";
  EXPECT_EQ(corrected.vars.get(names::VIDEO_DURATION_VAR), "12s");

  VideoFixture free_range("seedance-2.0", "480p", "16:9", "12s");
  // This model's rule gives the spin box a range but does not correct the value, so the same text
  // passes through unchanged.
  EXPECT_NO_THROW(free_range.fit());
  EXPECT_EQ(free_range.vars.get(names::VIDEO_DURATION_VAR), "12s");

  // A decimal counts as its whole part; 0 as 8 seconds before the rule.
  VideoFixture decimal("seedance2.0-900-3", "720p", "16:9", "13.6");
  decimal.fit();
  // 13.6 counts as 13, which lies between the allowed 10 and 15 and is raised to 15, like the 13
  // in the table above.
  EXPECT_EQ(decimal.vars.get(names::VIDEO_DURATION_VAR), "15");
  VideoFixture zero("sd8-seedance-2.0-fast", "模型固定", "16:9", "0");
  zero.fit();
  EXPECT_EQ(zero.vars.get(names::VIDEO_DURATION_VAR), "5");
}

TEST(VideoControls, TheWorkModeDecidesTemplateLanguageAndPromptBox) {
  struct Case {
    std::string_view mode, gpt, look;
    // The template flag before and after the fit. It takes over the variable only in 图生视频; in the
    // other modes it must keep its value whatever the variable says, as with "1" and false in
    // 文生视频.
    bool flag_before, flag_after;
    std::string_view gpt_check, template_box, language;
    std::optional<bool> box_enabled;  // none: the prompt box is left alone
    // An empty count_spin means that no state was recorded, since indexing the states map gives an
    // empty string for a control nobody wrote to.
    std::string_view count_spin, label;
  };
  // In 文生视频 the template variable has no effect on the prompt box: even with "1" the box stays
  // enabled and keeps the ordinary label. The two image modes leave the prompt box, its label and
  // the count spin alone, so a fit that runs there does not undo what work_mode_controls set.
  const Case cases[] = {
      {"图生视频", "1", "dark", false, true, "normal", "readonly", "readonly", false, "disabled",
       "模板模式\n（无需填写）"},
      {"图生视频", "0", "light", true, false, "normal", "disabled", "readonly", true, "disabled",
       "视频提示词\n（每段一条）"},
      {"文生视频", "1", "dark", false, false, "disabled", "disabled", "readonly", true, "normal",
       "视频提示词\n（每段一条）"},
      {"文生视频", "0", "light", true, true, "disabled", "disabled", "readonly", true, "normal",
       "视频提示词\n（每段一条）"},
      {"图生图", "1", "dark", false, false, "disabled", "disabled", "disabled", std::nullopt, "", "untouched"},
      {"文生图", "0", "dark", true, true, "disabled", "disabled", "disabled", std::nullopt, "", "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " gpt " + std::string(c.gpt));
    // These options already fit the model, so the fit writes none of them and starts no nested
    // run. That is why exactly one follow-up is expected below.
    VideoFixture f("seedance-2.0-mini", "480p", "16:9", "8", c.mode, c.gpt);
    f.look = std::string(c.look);
    f.template_enabled = c.flag_before;
    f.vars.set(names::MAIN_PROMPT_LABEL_VAR, "untouched");
    f.fit();
    EXPECT_EQ(f.template_enabled, c.flag_after);
    EXPECT_EQ(f.surface.states["video_gpt_check"], c.gpt_check);
    EXPECT_EQ(f.surface.states["video_template_box"], c.template_box);
    EXPECT_EQ(f.surface.states["video_language_box"], c.language);
    EXPECT_EQ(f.surface.states["text_prompt_count_spin"], c.count_spin);
    EXPECT_EQ(f.vars.get(names::MAIN_PROMPT_LABEL_VAR), c.label);
    if (c.box_enabled) {
      EXPECT_EQ(f.surface.prompt_look, prompt_box_look(*c.box_enabled, theme_palette(c.look), c.look));
      // The line above compares with the shared prompt_box_look rule and would follow a change in
      // it; this one pins the insert colour for each look.
      EXPECT_EQ(f.surface.prompt_look->insert, c.look == "light" ? "#20252b" : "#ffffff");
      EXPECT_EQ(f.surface.follow_ups, std::vector<FollowUp>{FollowUp::text_prompt_summary});
    } else {
      EXPECT_FALSE(f.surface.prompt_look.has_value());
      EXPECT_TRUE(f.surface.follow_ups.empty());
    }
  }
}

// A trace or a control step may ask for a fit before the video variables have been created. The
// fit must then return before touching a control, and must not create the other variables either.
TEST(VideoControls, NothingHappensBeforeTheVideoModelVariableExists) {
  ui::MemoryVariableStore vars;
  RecordingSurface s;
  bool flag = true;
  video_controls::fit_video_controls(vars, s, flag, "dark", theme_palette("dark"));
  EXPECT_TRUE(s.states.empty());
  EXPECT_TRUE(s.choices.empty());
  EXPECT_FALSE(vars.exists(names::VIDEO_RESOLUTION_VAR));
}

}  // namespace
}  // namespace kestrune::work_modes
