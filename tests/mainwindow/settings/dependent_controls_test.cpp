// The main window's dependent controls, folder choosers, group previews and
// prompt editor under Xvfb, on the window's own layout, read back from Tcl.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "platform/paths.h"
#include "core/output_registry.h"
#include "core/text.h"
#include "images/image_fixtures.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/window_pump.h"
#include "mainwindow/window_names.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/widget_support.h"
#include "workspace/task_page/task_launch_rules.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
using testing::TempDir;

// Each test gets a whole main window whose dialogs and file opener are replaced by recorders.
// Tests write a variable or generate an event, then read the widgets back through Tcl. Where the
// answer comes later, through the event loop or a background thread, they pump until it shows.
class DependentControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    // The path is recorded before the throw, so a failed attempt to open a folder still counts in
    // opened_.
    options.open_file = [this](const fs::path& p) {
      opened_.push_back(p);
      if (open_fails_) throw Error("没有文件管理器");
    };
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
  }

  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }
  std::string var(std::string_view name) { return app_->variables().get(name); }
  void set(std::string_view name, std::string_view value) { app_->variables().set(name, value); }
  // A missing widget is reported here without stopping the test, and the empty path then goes into
  // whatever Tcl command the caller builds.
  std::string w(std::string_view name) {
    auto path = app_->widget(name);
    EXPECT_TRUE(path.has_value()) << name;
    return path.value_or("");
  }
  std::string state(const std::string& path) { return eval({path, "cget", "-state"}); }
  std::vector<std::string> words(const std::string& list) { return widgets::split_words(list); }
  template <class Condition>
  bool pump_until(Condition done, std::chrono::milliseconds limit = 20s) {
    return testing::pump_until(app_->tk(), done, limit);
  }
  // The toplevels with this title.
  std::vector<std::string> windows_titled(std::string_view title) {
    // Plain frames are children of the main window too. The toplevel comparison must come first,
    // since "wm title" raises a Tcl error for a window that is not a toplevel.
    std::vector<std::string> out;
    for (const auto& child : words(eval({"winfo", "children", "."})))
      if (eval({"winfo", "toplevel", child}) == child && eval({"wm", "title", child}) == title) out.push_back(child);
    return out;
  }
  // Returns the last match in Tk's list, or an empty string after a recorded failure when the time
  // runs out. Callers that go on to build widget paths from it should check for empty first.
  std::string wait_for_window(std::string_view title) {
    std::string found;
    EXPECT_TRUE(pump_until([&] {
      auto all = windows_titled(title);
      if (!all.empty()) found = all.back();
      return !all.empty();
    })) << title;
    return found;
  }
  // "end-1c" leaves out the newline that a Tk text widget keeps after its content.
  std::string pane_text() { return eval({w(names::LOG_TEXT), "get", "1.0", "end-1c"}); }
  // The GIF options of the main window: caption and spin box of each row.
  std::string gif_row(const char* part, int k) {
    // The rows are siblings of the format box, so part "spin" with k 0 gives the box's parent plus
    // ".gif_spin0". Row 0 is the frame count and row 1 the time per frame.
    return eval({"winfo", "parent", w(names::IMAGE_FORMAT_BOX)}) + ".gif_" + part + std::to_string(k);
  }

  TempDir runtime_;
  TempDir data_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::vector<fs::path> opened_;
  bool open_fails_ = false;
  // Declared last so that it is destroyed first: the window's open_file callback captures the
  // fixture and uses opened_ and open_fails_.
  std::unique_ptr<ProductImageApp> app_;
};

// ---- image output controls -------------------------------------------------------

TEST_F(DependentControlsTest, TransparentBackgroundToPngToGifControlsAndBack) {
  // The variables are set in the order family, background, format, because either of the first two
  // can move the format away from "gif". The checks follow each write without pumping, so the
  // controls must react within the write itself.
  const std::string format_box = w(names::IMAGE_FORMAT_BOX);
  set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2.6");
  set(names::IMAGE_BACKGROUND_VAR, "正常");
  set(names::FORMAT_VAR, "gif");
  EXPECT_EQ(words(eval({format_box, "cget", "-values"})).back(), "gif");
  for (int k : {0, 1}) {
    EXPECT_EQ(state(gif_row("spin", k)), "normal") << k;
    EXPECT_EQ(eval({gif_row("label", k), "cget", "-foreground"}), "") << k;
  }

  // Transparent: the background handler writes "png", which the GIF controls
  // follow.
  set(names::IMAGE_BACKGROUND_VAR, "透明背景");
  EXPECT_EQ(var(names::FORMAT_VAR), "png");
  EXPECT_EQ(state(format_box), "disabled");
  for (int k : {0, 1}) {
    EXPECT_EQ(state(gif_row("spin", k)), "disabled") << k;
    EXPECT_EQ(eval({gif_row("label", k), "cget", "-foreground"}), "#9099a3") << k;
  }

  // Leaving transparent unlocks the box and keeps the format.
  set(names::IMAGE_BACKGROUND_VAR, "自动");
  // "readonly" lets the user pick from the list but not type into the box, so it counts as
  // unlocked here.
  EXPECT_EQ(state(format_box), "readonly");
  EXPECT_EQ(var(names::FORMAT_VAR), "png");

  // Choosing GIF again: the selection resets the background to opaque.
  set(names::FORMAT_VAR, "gif");
  // Writing the variable does not make Tk send this event, so the test generates it. The reset of
  // the background hangs on the selection, not on the variable's new value.
  eval({"event", "generate", format_box, "<<ComboboxSelected>>"});
  EXPECT_EQ(var(names::IMAGE_BACKGROUND_VAR), "正常");
  EXPECT_EQ(var(names::FORMAT_VAR), "gif");
  EXPECT_EQ(state(format_box), "readonly");
  EXPECT_EQ(state(gif_row("spin", 0)), "normal");

  // Another family takes "gif" away from the box and the format.
  set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2");
  // The format was "gif" just before. Leaving it there would keep a value that the box no longer
  // offers.
  EXPECT_EQ(var(names::FORMAT_VAR), "png");
  EXPECT_EQ(words(eval({format_box, "cget", "-values"})), (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));
  // Under this family the captions carry a suffix naming the model they need; under gpt image2.6
  // the same captions stand without it.
  EXPECT_EQ(eval({gif_row("label", 0), "cget", "-text"}), "GIF帧数（2–16） · 仅2.6");
  EXPECT_EQ(eval({gif_row("label", 1), "cget", "-text"}), "每帧时长ms（20–2000） · 仅2.6");
  EXPECT_EQ(state(gif_row("spin", 1)), "disabled");
}

// The gate reads the family from the window but takes the names of the format and background
// variables as arguments. Refusing writes "png" and leaves the background alone; accepting leaves
// the format and turns a transparent background opaque.
TEST_F(DependentControlsTest, GifGateRefusesOtherFamiliesWithALogLine) {
  // Variables of their own, so that no GIF control moves the format first.
  set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2");
  set("t_format", "GIF");
  set("t_background", "透明背景");
  app_->configure_gif_output("t_format", "t_background");
  EXPECT_EQ(var("t_format"), "png");
  EXPECT_EQ(var("t_background"), "透明背景");
  // The log pane is filled through the event loop, so the line is waited for, while the variables
  // above are checked at once.
  EXPECT_TRUE(pump_until([&] { return pane_text().find("GIF生成需要选择gpt image2.6模型。") != std::string::npos; }));

  set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2.6");
  set("t_format", "GIF");
  app_->configure_gif_output("t_format", "t_background");
  // The upper-case spelling is recognised as GIF, as the refusal above showed, and an accepted
  // value is not rewritten in lower case.
  EXPECT_EQ(var("t_format"), "GIF");
  EXPECT_EQ(var("t_background"), "正常");
}

// Each box is exercised once through its own selection event. The automatic ratio puts a phrase
// into the size variable where pixels would stand, and with both ratio and level empty the size
// falls back to 1024x1024.
TEST_F(DependentControlsTest, LinkedSizeFollowsTheBoxes) {
  set(names::IMAGE_RATIO_VAR, "自动识别产品比例");
  eval({"event", "generate", w(names::IMAGE_RATIO_BOX), "<<ComboboxSelected>>"});
  EXPECT_EQ(var(names::SIZE_VAR), "按每张参考图识别");
  set(names::IMAGE_RATIO_VAR, "");
  set(names::IMAGE_SIZE_LEVEL_VAR, "");
  eval({"event", "generate", w(names::IMAGE_SIZE_LEVEL_BOX), "<<ComboboxSelected>>"});
  EXPECT_EQ(var(names::SIZE_VAR), "1024x1024");
}

TEST_F(DependentControlsTest, GifControlsCleanUpExactlyTheirTracesOnTheirParentsDestroy) {
  set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2");
  set(names::FORMAT_VAR, "png");
  // Each built set of GIF controls registers one Tcl command with this prefix. Counting them shows
  // whether a set is still attached without reaching into the window's internals.
  const auto cleanups = [&] { return words(eval({"info", "commands", "::kestrune::gif_controls_cleanup_*"})).size(); };
  const size_t before = cleanups();
  eval({"toplevel", ".gifhost"});
  eval({"ttk::frame", ".gifhost.other"});
  auto pairs = app_->build_gif_parameter_controls(".gifhost", names::FORMAT_VAR, std::nullopt);
  ASSERT_EQ(pairs.size(), 2u);
  // The family is gpt image2 and the format png at this point, so the new controls must start out
  // disabled and not wait for the first change.
  EXPECT_EQ(state(pairs[0].spin), "disabled");
  EXPECT_EQ(cleanups(), before + 1);

  // A child's <Destroy> reaches the toplevel's binding too; the traces stay.
  eval({"destroy", ".gifhost.other"});
  app_->tk().update();
  set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2.6");
  set(names::FORMAT_VAR, "gif");
  // Had the child's <Destroy> run the cleanup, this spin box would have stayed disabled after the
  // two writes above.
  EXPECT_EQ(state(pairs[0].spin), "normal");
  EXPECT_EQ(eval({pairs[1].label, "cget", "-text"}), "每帧时长ms（20–2000）");

  // The parent's own <Destroy> removes both traces: widgets made again under
  // the same names no longer follow the variables.
  set(names::FORMAT_VAR, "png");
  eval({"destroy", ".gifhost"});
  // The result is ignored because the comparison below reports the actual count if the wait runs
  // out.
  pump_until([&] { return cleanups() == before; }, 20s);
  EXPECT_EQ(cleanups(), before);
  eval({"toplevel", ".gifhost"});
  for (const auto& pair : pairs) {
    eval({"ttk::label", pair.label, "-text", "旧"});
    eval({"ttk::spinbox", pair.spin, "-state", "disabled"});
  }
  set(names::FORMAT_VAR, "gif");
  set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2");
  set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2.6");
  set(names::FORMAT_VAR, "gif");
  // The writes above end at gif with gpt image2.6, the pair that enables live controls. The format
  // is written a second time because switching to gpt image2 had moved it to png.
  EXPECT_EQ(state(pairs[0].spin), "disabled");
  EXPECT_EQ(eval({pairs[0].label, "cget", "-text"}), "旧");

  // The main window's own set still follows both variables.
  EXPECT_EQ(state(gif_row("spin", 0)), "normal");
  set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2");
  EXPECT_EQ(var(names::FORMAT_VAR), "png");
  EXPECT_EQ(state(gif_row("spin", 0)), "disabled");
  eval({"destroy", ".gifhost"});
}

// ---- prompt source ------------------------------------------------------------------

TEST_F(DependentControlsTest, PromptSourceSwitchesTheControlsAndTheTextBoxLook) {
  set(names::WORK_MODE_VAR, "图生图");
  set(names::REF_MODE_VAR, "");
  set(names::MAX_REFS_VAR, "5");
  set(names::REFERENCE_DIR_VAR, "");
  const std::string box = w(names::TEXT_PROMPT_TEXT);
  // A disabled Tk text widget ignores deletion, so the box is made writable before it is emptied.
  eval({box, "configure", "-state", "normal"});
  eval({box, "delete", "1.0", "end"});
  set(names::PROMPT_SOURCE_MODE_VAR, "参考图出图");
  app_->update_prompt_source_ui();
  const ColourPalette palette = app_->chrome().theme_palette();
  EXPECT_EQ(state(box), "normal");
  // The colours are compared with the current theme's palette, so the test holds for whichever
  // theme the window starts in.
  EXPECT_EQ(eval({box, "cget", "-background"}), palette.field);
  EXPECT_EQ(var(names::MAIN_PROMPT_LABEL_VAR), "参考图提示词");
  EXPECT_EQ(state(w(names::REFERENCE_DIR_BTN)), "normal");
  EXPECT_EQ(state(w(names::TEXT_PROMPT_COUNT_SPIN)), "disabled");
  // The 5 set at the start is overwritten, not just hidden: this mode fixes one reference picture
  // per group and locks the spin box on it.
  EXPECT_EQ(var(names::MAX_REFS_VAR), "1");
  EXPECT_EQ(state(w(names::MAX_REFS_SPIN)), "disabled");
  EXPECT_EQ(var(names::PROMPT_MODE_VAR), "每组跑全部提示词");
  EXPECT_EQ(state(w(names::PROMPT_MODE_BOX)), "disabled");
  // The summary joins the source, the state of the prompt text and the state of the folder. Both
  // are empty here, so both parts say so.
  EXPECT_EQ(var(names::PROMPT_SUMMARY_VAR), "当前使用：参考图出图 / 未填写提示词 / 未选择参考图文件夹");

  set(names::PROMPT_SOURCE_MODE_VAR, "手动10条提示词");
  app_->update_prompt_source_ui();
  app_->update_prompt_source_ui();  // twice gives the same
  // Manual prompts are typed in their own editor, so the main box is locked and takes the button
  // colour to look inactive.
  EXPECT_EQ(state(box), "disabled");
  EXPECT_EQ(eval({box, "cget", "-background"}), palette.button);
  EXPECT_EQ(var(names::MAIN_PROMPT_LABEL_VAR), "提示词\n（每段一条）");
  EXPECT_EQ(state(w(names::TEXT_PROMPT_COUNT_SPIN)), "disabled");
  EXPECT_EQ(state(w(names::PROMPT_MODE_BOX)), "readonly");
  EXPECT_EQ(var(names::PROMPT_MODE_VAR), "每组跑全部提示词");
  EXPECT_EQ(state(w(names::MANUAL_PROMPT_BTN)), "normal");
  EXPECT_EQ(state(w(names::REFERENCE_DIR_ENTRY)), "disabled");

  // Outside the image mode the prompt box keeps what the work mode gave it.
  set(names::WORK_MODE_VAR, "文生图");
  // The manual source left the box disabled. Setting it to normal by hand gives a state that
  // update_prompt_source_ui must leave untouched in text-to-image mode.
  eval({box, "configure", "-state", "normal"});
  set(names::PROMPT_SOURCE_MODE_VAR, "参考图出图");
  app_->update_prompt_source_ui();
  EXPECT_EQ(state(box), "normal");
  // The source still names the reference mode, yet the folder button is locked: the work mode
  // takes precedence over the prompt source.
  EXPECT_EQ(state(w(names::REFERENCE_DIR_BTN)), "disabled");
  EXPECT_EQ(var(names::MAIN_PROMPT_LABEL_VAR), "提示词\n（每段一条）");
}

// ---- folder choosers -------------------------------------------------------------------

TEST_F(DependentControlsTest, ReferenceChooserClearsTheStyleReferenceOnlyWhenAFolderIsChosen) {
  set(names::PROMPT_SOURCE_MODE_VAR, "参考图出图");
  set(names::REFERENCE_DIR_VAR, "");
  set(names::PROMPT_SUMMARY_VAR, "旧");
  // Seeds a style reference so that the chooser has something to clear; the other launch fields
  // keep their defaults.
  app_->apply_task_launch_state({.tertiary_style_reference_path = "/styles/风格 1.png"});

  // An empty answer plays a cancelled chooser. It must change neither path, and the marker 旧 shows
  // that the summary was not rebuilt either.
  dialogs_->folder_answers.push_back(std::nullopt);
  app_->choose_reference_dir();
  EXPECT_EQ(app_->pages().style_reference_path(), "/styles/风格 1.png");
  EXPECT_EQ(var(names::REFERENCE_DIR_VAR), "");
  EXPECT_EQ(var(names::PROMPT_SUMMARY_VAR), "旧");

  // Spaces, brackets and a dollar sign are special to Tcl. The path must reach the variable and
  // come back unchanged, without being substituted as script.
  dialogs_->folder_answers.push_back(fs::u8path("/data/参考 [图] $x"));
  app_->choose_reference_dir();
  EXPECT_EQ(app_->pages().style_reference_path(), "");
  EXPECT_EQ(var(names::REFERENCE_DIR_VAR), "/data/参考 [图] $x");
  EXPECT_EQ(var(names::PROMPT_SUMMARY_VAR), "当前使用：参考图出图 / 未填写提示词 / 已选择参考图文件夹");

  // The other two store their folder and leave the summary alone.
  set(names::PROMPT_SUMMARY_VAR, "旧");
  dialogs_->folder_answers.push_back(fs::u8path("/in"));
  app_->choose_input_dir();
  dialogs_->folder_answers.push_back(fs::u8path("/out"));
  app_->choose_output_dir();
  EXPECT_EQ(var(names::INPUT_DIR_VAR), "/in");
  EXPECT_EQ(var(names::OUTPUT_DIR_VAR), "/out");
  EXPECT_EQ(var(names::PROMPT_SUMMARY_VAR), "旧");

  // For a folder question the recorded message is the folder in which the chooser opens. The
  // cancelled question was recorded as well, which is why the reference title appears twice among
  // the four.
  std::vector<std::string> titles;
  for (const auto& call : dialogs_->calls) {
    EXPECT_EQ(call.kind, "folder");
    EXPECT_EQ(call.message, platform::home_dir().string()) << "no such folder: the chooser opens at home";
    titles.push_back(call.title);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"选择固定参考图文件夹", "选择固定参考图文件夹", "选择产品图片输入文件夹",
                                              "选择生成图片输出文件夹"}));
  // A field naming an existing folder: the chooser opens there.
  dialogs_->calls.clear();
  set(names::INPUT_DIR_VAR, data_.path().string());
  app_->choose_input_dir();
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].message, data_.path().string());
}

// The field is trimmed before use. Blank text does nothing at all, while a path whose parents are
// missing has every level created and is then opened.
TEST_F(DependentControlsTest, OpenOutputCreatesTheFolderAndOpensIt) {
  set(names::OUTPUT_DIR_VAR, "  \t ");
  app_->open_output_dir();
  EXPECT_TRUE(opened_.empty());

  const fs::path nested = data_ / "新 输出" / "a" / "b";
  set(names::OUTPUT_DIR_VAR, "  " + nested.string() + " ");
  app_->open_output_dir();
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(opened_, std::vector<fs::path>{nested});

  // A desktop without a file browser says so.
  open_fails_ = true;
  EXPECT_NO_THROW(app_->open_output_dir());
  // The opener was reached and threw. The failure is caught and shown as a dialog whose text is a
  // fixed prefix followed by the error's own message.
  EXPECT_EQ(opened_.size(), 2u);
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].title, "打开失败");
  EXPECT_EQ(dialogs_->calls[0].message, "无法打开文件夹：没有文件管理器");

  // A folder that cannot be made is the button's failure; nothing opens.
  testing::write_file(data_ / "file", "x");
  set(names::OUTPUT_DIR_VAR, (data_ / "file" / "sub").string());
  // "file" is a regular file, so no folder can be created beneath it. Unlike a failed opener, this
  // exception leaves open_output_dir, and the opener is not called.
  EXPECT_THROW(app_->open_output_dir(), std::exception);
  EXPECT_EQ(opened_.size(), 2u);
}

// ---- group previews -------------------------------------------------------------------

TEST_F(DependentControlsTest, GroupPreviewsWarnWithoutAFolderOrPictures) {
  // One row of the table: the input folder field, which of the two preview buttons is pressed, and
  // the warning expected. Both buttons share the folder warning but word the lack of pictures
  // differently.
  struct Case {
    std::string folder;
    bool browser;
    std::string title, message;
  };
  // This folder exists but holds only a text file, so it passes the folder check and gets the
  // warning about pictures.
  fs::create_directories(data_ / "empty");
  testing::write_file(data_ / "empty" / "notes.txt", "x");
  const std::vector<Case> cases = {
      {"", false, "提示", "请先选择正确的输入文件夹。"},
      {"   ", true, "提示", "请先选择正确的输入文件夹。"},
      {(data_ / "nothing").string(), false, "提示", "请先选择正确的输入文件夹。"},
      {" " + (data_ / "empty").string() + " ", false, "未发现图片", "没有发现 jpg/jpeg/png/webp 产品图。"},
      {(data_ / "empty").string(), true, "未发现图片", "没有发现可预览的产品图。"},
  };
  set(names::MAX_REFS_VAR, "3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + (c.browser ? " browser" : " listing"));
    dialogs_->calls.clear();
    set(names::INPUT_DIR_VAR, c.folder);
    c.browser ? app_->open_group_preview() : app_->preview_groups();
    // The folder has to be scanned before the lack of pictures is known, so the warning is waited
    // for rather than expected on return.
    ASSERT_TRUE(pump_until([&] { return !dialogs_->calls.empty(); }));
    EXPECT_EQ(dialogs_->calls[0].kind, "warning");
    EXPECT_EQ(dialogs_->calls[0].title, c.title);
    EXPECT_EQ(dialogs_->calls[0].message, c.message);
  }
  EXPECT_TRUE(windows_titled("产品列表").empty());
  EXPECT_TRUE(windows_titled("一组图片预览").empty());

  // A path naming a file passes the check; its scan fails as the button's
  // failure, reported in the log pane, and no window opens.
  dialogs_->calls.clear();
  set(names::INPUT_DIR_VAR, (data_ / "empty" / "notes.txt").string());
  app_->preview_groups();
  // Read after the call but before any pumping, so that the failure line delivered later by the
  // event loop shows as a change.
  const std::string pane_before = pane_text();
  EXPECT_TRUE(pump_until([&] { return pane_text() != pane_before; }));
  EXPECT_TRUE(dialogs_->calls.empty());
  EXPECT_TRUE(windows_titled("产品列表").empty());
}

TEST_F(DependentControlsTest, ListingOfMoreGroupsThanItShowsLeavesRegisteredOutputsOut) {
  const std::string png = testing::png_of(testing::solid(8, 8, {200, 30, 30}));
  const fs::path input = data_ / "输入";
  for (int i = 0; i < 201; ++i) {
    // Three digits keep the order by name equal to the order by number: without the padding, 产品10
    // would sort before 产品2.
    const std::string name = fmt::format("产品{:03}", i);
    testing::write_file(input / name / (name + ".png"), png);
  }
  // A picture an earlier run made into the folder is no product.
  testing::write_file(input / "产品000" / "result.png", png);
  // This subfolder holds nothing but a registered output, so it must form no group. Counting it
  // would give 202 groups in the heading.
  testing::write_file(input / "生成结果" / "result.png", png);
  record_generated_output(input, input / "产品000" / "result.png");
  record_generated_output(input, input / "生成结果" / "result.png");

  set(names::INPUT_DIR_VAR, input.string());
  set(names::GROUP_MODE_VAR, "每个子文件夹一组产品");
  set(names::MAX_REFS_VAR, "3");
  app_->preview_groups();
  const std::string window = wait_for_window("产品列表");
  ASSERT_FALSE(window.empty());
  const std::string text_box = window + ".text";
  const auto lines = text::split(eval({text_box, "get", "1.0", "end-1c"}), "\n");
  // A heading, a blank line, 200 listed groups and the line for the remainder make 203. Group n
  // therefore stands at index n + 1, and group 200 at index 201.
  ASSERT_EQ(lines.size(), 203u);
  EXPECT_EQ(lines[0], "共发现 201 组产品：");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "1. 产品000  -  参考图 1 张");
  EXPECT_EQ(lines[201], "200. 产品199  -  参考图 1 张");
  EXPECT_EQ(lines[202], "... 还有 1 组未显示");
  EXPECT_EQ(state(text_box), "disabled");
  EXPECT_EQ(eval({"wm", "transient", window}), ".");
  EXPECT_TRUE(dialogs_->calls.empty());
}

TEST_F(DependentControlsTest, GroupBrowserShowsUprightThumbnailsAndPlaceholders) {
  const fs::path input = data_ / "in";
  // A 200 x 100 picture stored on its side, with a tag saying so.
  const vips::VImage wide = testing::photo(200, 100);
  testing::write_file(input / "杯子" / "杯子-1.jpg", testing::jpeg_with_orientation(wide.rot(VIPS_ANGLE_D270), 6));
  // The bytes start like a JPEG but do not decode, so the file is listed as a picture and fails
  // only when its thumbnail is made.
  testing::write_file(input / "杯子" / "杯子-2.jpg", "\xff\xd8\xff\xe0 not a picture");
  testing::write_file(input / "杯子" / "杯子-3.png", testing::png_of(testing::solid(960, 480, {10, 120, 200})));
  testing::write_file(input / "盘子" / "盘子.png", testing::png_of(testing::solid(40, 30, {1, 2, 3})));

  set(names::INPUT_DIR_VAR, input.string());
  set(names::GROUP_MODE_VAR, "每个子文件夹一组产品");
  set(names::MAX_REFS_VAR, "5");
  app_->open_group_preview();
  const std::string window = wait_for_window("一组图片预览");
  ASSERT_FALSE(window.empty());
  const std::string list = window + ".left.list";
  const std::string inner = window + ".right.canvas.inner";
  const std::string heading = window + ".right.heading";
  EXPECT_EQ(eval({list, "get", 0, "end"}), ui::Obj::list({"杯子  (3张)", "盘子  (1张)"}).str());
  EXPECT_EQ(eval({list, "curselection"}), "0");
  // With export on, selecting text in another widget would clear the row chosen here.
  EXPECT_EQ(eval({list, "cget", "-exportselection"}), "0");
  EXPECT_EQ(eval({heading, "cget", "-text"}), "产品组：杯子   |   参考图 3 张");

  auto thumb = [&](int n) { return fmt::format("{}.card{}.thumb", inner, n); };
  // A card starts with neither picture nor text and receives one of the two when its thumbnail is
  // done, so either counts as finished.
  auto settled = [&](int n) {
    return eval({thumb(n), "cget", "-image"}) != "" || eval({thumb(n), "cget", "-text"}) != "";
  };
  ASSERT_TRUE(pump_until([&] { return settled(1) && settled(2) && settled(3); }));
  auto photo_size = [&](int n) {
    const std::string image = eval({thumb(n), "cget", "-image"});
    return std::pair(eval({"image", "width", image}), eval({"image", "height", image}));
  };
  EXPECT_EQ(photo_size(1), (std::pair<std::string, std::string>("200", "100"))) << "upright, not enlarged";
  EXPECT_EQ(eval({thumb(2), "cget", "-text"}), "图片无法预览");
  EXPECT_EQ(eval({thumb(2), "cget", "-image"}), "");
  // 960 x 480 is reduced to a third with its proportions kept, while the 200 x 100 picture above
  // is small enough to stay as it is.
  EXPECT_EQ(photo_size(3), (std::pair<std::string, std::string>("320", "160")));
  // Three cards but two photos: the card with the unreadable file has none to keep.
  EXPECT_EQ(app_->results_previews().group_photo_count(), 2u);
  EXPECT_EQ(eval({inner + ".card2.info.number", "cget", "-text"}), "第 2 张");
  EXPECT_EQ(eval({inner + ".card2.info.name", "cget", "-text"}), "文件名：杯子-2.jpg");
  EXPECT_EQ(eval({inner + ".card2.info.path", "cget", "-text"}), "路径：" + (input / "杯子" / "杯子-2.jpg").string());

  // A selection event without a selected row leaves the cards.
  eval({list, "selection", "clear", 0, "end"});
  eval({"event", "generate", list, "<<ListboxSelect>>"});
  app_->tk().update();
  EXPECT_EQ(eval({heading, "cget", "-text"}), "产品组：杯子   |   参考图 3 张");

  eval({list, "selection", "set", 1});
  eval({"event", "generate", list, "<<ListboxSelect>>"});
  EXPECT_EQ(eval({heading, "cget", "-text"}), "产品组：盘子   |   参考图 1 张");
  EXPECT_EQ(words(eval({"winfo", "children", inner})).size(), 1u);
  // Checked before any pumping: the first group's photos are already released and the new group's
  // thumbnail has not been delivered yet.
  EXPECT_TRUE(app_->results_previews().group_photo_count() == 0u);
  ASSERT_TRUE(pump_until([&] { return settled(1); }));
  EXPECT_EQ(photo_size(1), (std::pair<std::string, std::string>("40", "30")));
  EXPECT_EQ(app_->results_previews().group_photo_count(), 1u);

  // Closing while pictures are still coming is no failure.
  eval({list, "selection", "set", 0});
  eval({"event", "generate", list, "<<ListboxSelect>>"});
  // Destroyed straight after the selection, with no pumping between, so the thumbnails just asked
  // for are still outstanding.
  eval({"destroy", window});
  // Fifty rounds of 5 ms give late thumbnails about a quarter of a second to arrive at the
  // destroyed window; a failure there would be logged in the pane.
  for (int i = 0; i < 50; ++i) {
    app_->tk().update();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pane_text().find(std::string(ui::CALLBACK_FAILURE_PREFIX)), std::string::npos);
  EXPECT_EQ(pane_text().find(std::string(UI_CALL_FAILED_PREFIX)), std::string::npos);
}

// ---- prompt editor -------------------------------------------------------------------

TEST_F(DependentControlsTest, PromptEditorSavesTrimmedEntriesRefreshesTheSummaryAndLogs) {
  // Eleven entries are stored although the editor has ten fields, which tells closing from saving:
  // closing keeps all eleven, saving writes back exactly ten.
  app_->window_settings().set_prompt_values({"第一条\n第二行", "二", "", "", "", "", "", "", "", "十", "十一"});
  set(names::PROMPT_SOURCE_MODE_VAR, "手动10条提示词");
  set(names::BUILTIN_PROMPT_COUNT_VAR, "10");
  set(names::OUTPUT_LANGUAGE_VAR, "English");
  set(names::PROMPT_SUMMARY_VAR, "旧");

  // Closing discards what was typed.
  app_->edit_prompt_dialog();
  std::string window = wait_for_window("编辑10个图片提示词");
  // Captures window by reference, so the same helper addresses the second editor once window is
  // reassigned below.
  auto box = [&](int i) { return fmt::format("{}.outer.canvas.form.prompt{}.text", window, i); };
  eval({box(2), "insert", "end", "未保存"});
  eval({window + ".outer.canvas.form.buttons.close", "invoke"});
  EXPECT_TRUE(windows_titled("编辑10个图片提示词").empty());
  EXPECT_EQ(app_->window_settings().prompt_values().size(), 11u);
  EXPECT_EQ(var(names::PROMPT_SUMMARY_VAR), "旧");

  app_->edit_prompt_dialog();
  window = wait_for_window("编辑10个图片提示词");
  EXPECT_EQ(eval({"wm", "minsize", window}), "720 560");
  EXPECT_EQ(eval({"wm", "transient", window}), ".");
  EXPECT_EQ(eval({window + ".outer.canvas.form.prompt1", "cget", "-text"}), "第 1 张图片提示词");
  EXPECT_EQ(eval({box(1), "get", "1.0", "end-1c"}), "第一条\n第二行");
  EXPECT_EQ(eval({box(10), "get", "1.0", "end-1c"}), "十");
  EXPECT_EQ(eval({"winfo", "exists", window + ".outer.canvas.form.prompt11"}), "0");

  eval({box(2), "delete", "1.0", "end"});
  // Whitespace is trimmed at both ends only: the space inside 新的 二 survives, and an entry of
  // nothing but whitespace, like the tenth below, becomes empty.
  eval({box(2), "insert", "1.0", " \n  新的 二\n\n\t"});
  eval({box(10), "delete", "1.0", "end"});
  eval({box(10), "insert", "1.0", "   \n \n"});
  eval({window + ".outer.canvas.form.buttons.save", "invoke"});
  EXPECT_TRUE(windows_titled("编辑10个图片提示词").empty());
  EXPECT_EQ(app_->window_settings().prompt_values(),
            (std::vector<std::string>{"第一条\n第二行", "新的 二", "", "", "", "", "", "", "", ""}));
  // Two of the ten saved entries hold text, so the summary counts 2.
  EXPECT_EQ(var(names::PROMPT_SUMMARY_VAR), "当前使用：English / 手动提示词 2 / 2 条，最多运行 10 条");
  EXPECT_TRUE(pump_until([&] { return pane_text().find("已更新 10 个图片提示词。") != std::string::npos; }));
}

// The size of one scroll unit depends on fonts and layout, so the test measures the first step and
// compares the later ones with it instead of fixing a number.
TEST_F(DependentControlsTest, PromptEditorScrollsOneUnitPerWheelEventAndFollowsTheWidth) {
  // A child window first mapped while the main window is withdrawn for its
  // taskbar registration stays withdrawn with it: open it afterwards.
  ASSERT_TRUE(
      pump_until([&] { return app_->chrome().taskbar_style_applied() && eval({"winfo", "viewable", "."}) == "1"; }));
  app_->window_settings().set_prompt_values(std::vector<std::string>(10, "提示"));
  app_->edit_prompt_dialog();
  const std::string window = wait_for_window("编辑10个图片提示词");
  const std::string canvas = window + ".outer.canvas";
  const std::string box = canvas + ".form.prompt3.text";
  ASSERT_TRUE(pump_until([&] { return eval({"winfo", "viewable", box}) == "1"; }));
  // "0.0 1.0" means that the whole form is in view, as before its layout is known. Wheel events
  // sent in that state would move nothing.
  pump_until([&] { return eval({canvas, "yview"}) != "0.0 1.0"; }, 20s);
  auto top = [&] { return std::stod(words(eval({canvas, "yview"})).front()); };
  ASSERT_EQ(top(), 0.0);

  // X11's wheel buttons over a text box scroll the form as well.
  eval({"event", "generate", box, "<Button-5>"});
  const double one = top();
  EXPECT_GT(one, 0.0);
  eval({"event", "generate", box, "<Button-5>"});
  const double two = top();
  EXPECT_NEAR(two, 2 * one, 1e-6);
  // A positive delta scrolls up, so the view returns from the second step to the first. The delta
  // of -1 below moves it down again by the same full unit.
  eval({"event", "generate", box, "<MouseWheel>", "-delta", 360});
  EXPECT_NEAR(top(), one, 1e-6) << "one unit, whatever the delta";
  eval({"event", "generate", canvas, "<MouseWheel>", "-delta", -1});
  EXPECT_NEAR(top(), two, 1e-6);
  eval({"event", "generate", box, "<Button-4>"});
  EXPECT_NEAR(top(), one, 1e-6);

  // The form is as wide as the canvas.
  eval({"wm", "geometry", window, "1000x700"});
  // Read before the new geometry has been processed, so this is still the old width. The canvas
  // must then gain exactly 120 pixels, and the form must match it.
  const int before = std::stoi(eval({"winfo", "width", canvas}));
  EXPECT_TRUE(pump_until([&] {
    const std::string width = eval({"winfo", "width", canvas});
    return std::stoi(width) == before + 120 && eval({"winfo", "width", canvas + ".form"}) == width;
  }));
}

}  // namespace
}  // namespace kestrune
