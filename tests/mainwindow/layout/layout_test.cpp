// The main window's own layout under Xvfb, read back from Tcl: the root grid,
// the header's columns, every panel's grid places, options and first states,
// the run variables, the hidden overlays and the brand icon.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/builtin_service.h"
#include "core/text.h"
#include "core/image_tables.h"
#include "core/prompt_library.h"
#include "core/video_models.h"
#include "entry/launch.h"
#include "images/image_fixtures.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/preview/fitted_photo.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/window_pump.h"
#include "generation/video/video_prompt_templates.h"
#include "mainwindow/window_names.h"
#include "mainwindow/settings/work_mode_rules.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/widget_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
using testing::TempDir;

// Each test works in its own temporary runtime folder and has no window until it calls make(), so
// settings, icons and catalogues have to be written first. After that the helpers ask Tk itself
// through app_, by widget name or path, and the tests compare the text that Tk returns. A layout
// change therefore shows up here even when the C++ side still reports its old values.
class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  }
  // The application is built from the temporary folder, so files written after this call can miss
  // the start-up reads. app_ is assigned once the constructor has finished; if that throws, app_
  // stays null, which the corrupt-icon test relies on.
  void make(ProductImageApp::Hooks hooks = {}) {
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    // An empty callback replaces opening a file, so no external program can start from a test
    // through this option.
    options.open_file = [](const fs::path&) {};
    app_ = std::make_unique<ProductImageApp>(std::move(hooks), options);
  }
  // The icon is read while the window is built, so this must run before make().
  void write_icon(const std::string& bytes) { testing::write_file(runtime_ / "ui_assets" / "header_icon.png", bytes); }

  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }
  // A missing name is recorded as a non-fatal failure and gives an empty path, so the test goes
  // on. Callers that pass the path straight to Tcl then ask about an empty window name; the table
  // test checks for this and skips the row.
  std::string w(std::string_view name) {
    auto path = app_->widget(name);
    EXPECT_TRUE(path.has_value()) << name;
    return path.value_or("");
  }
  std::vector<std::string> words(const std::string& list) { return widgets::split_words(list); }
  // Tk returns a flat list of alternating keys and values, which is folded into a map. The bound i
  // + 1 drops an unpaired last item, and a widget that is not in a grid gives an empty map.
  // Reading an absent key with [] yields "", so it appears as a mismatch and not as a crash.
  std::map<std::string, std::string> grid_info(const std::string& path) {
    std::map<std::string, std::string> out;
    auto items = words(eval({"grid", "info", path}));
    for (size_t i = 0; i + 1 < items.size(); i += 2) out[items[i]] = items[i + 1];
    return out;
  }
  // Tk answers with the geometry manager's name, such as "grid", or with an empty string when the
  // widget exists but is not placed.
  std::string manager(std::string_view name) { return eval({"winfo", "manager", w(name)}); }
  int winfo(const char* what, const std::string& path) { return widgets::winfo_int(app_->tk(), what, path); }
  // Lets the window settle at a size.
  void resize(int width, int height) {
    // The start-up maximise comes first, so that it does not undo the size.
    if (!app_->chrome().window_maximized()) pump_until([&] { return app_->chrome().window_maximized(); }, 20s);
    // The state is asked again because the wait above can also end by running out of time.
    // Toggling without this check would maximise a window that had never been maximised.
    if (app_->chrome().window_maximized()) app_->chrome().toggle_window_maximize();
    eval({"wm", "geometry", ".", std::to_string(width) + "x" + std::to_string(height)});
    // A loaded X server takes its time; the children follow at idle.
    pump_until([&] { return winfo("width", ".") == width && winfo("height", ".") == height; }, 20s);
    // The wait above watches the root window alone. These twenty rounds, at least 100 ms in all,
    // let geometry changes and idle handlers work down to the children before a test measures
    // them.
    for (int i = 0; i < 20; ++i) {
      app_->tk().update();
      std::this_thread::sleep_for(5ms);
    }
  }
  // Supplies the interpreter and a default limit of 30 seconds. The result tells whether the
  // condition came true in time; resize() ignores it, so a size that was not reached shows in the
  // measurements that follow.
  template <class Condition>
  bool pump_until(Condition done, std::chrono::milliseconds limit = 30s) {
    return testing::pump_until(app_->tk(), done, limit);
  }

  TempDir runtime_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  // Declared last and so destroyed first: the window goes before the fixture lets go of the
  // dialogs and before the temporary folder is removed.
  std::unique_ptr<ProductImageApp> app_;
};

// ---- root grid and header ----------------------------------------------------

class TitleBarRows : public LayoutTest, public ::testing::WithParamInterface<bool> {};

// The parameter shifts the whole root grid by one row. With the own title bar the header is in row
// 1 and the shell in row 2, and rows 0 to 5 are checked; without it they are in rows 0 and 1, and
// rows 0 to 4 are checked. In both cases the shell's row alone may have weight 1.
TEST_P(TitleBarRows, OnlyTheShellsRowGrowsWithOrWithoutTheTitleBarRow) {
  const bool titlebar = GetParam();
  SCOPED_TRACE(titlebar ? "own title bar" : "window manager's frame");
  ProductImageApp::Hooks hooks;
  // The title bar flag is set before the widgets are built, because the rows are handed out during
  // the build. The hook then has to call build_ui() itself to get a window with contents.
  hooks.build_ui = [titlebar](ProductImageApp& app) {
    app.chrome().set_custom_titlebar_enabled(titlebar);
    app.build_ui();
  };
  make(hooks);
  const int offset = titlebar ? 1 : 0;
  // Naming an option without a value makes Tk report the current setting, so this reads the weight
  // and changes nothing.
  EXPECT_EQ(eval({"grid", "columnconfigure", ".", 0, "-weight"}), "1");
  EXPECT_EQ(grid_info(w(names::HEADER_BAR))["-row"], std::to_string(offset));
  EXPECT_EQ(grid_info(app_->pages().workspace()->shell())["-row"], std::to_string(offset + 1));
  EXPECT_EQ(grid_info(app_->pages().workspace()->shell())["-sticky"], "nesw");
  for (int row = 0; row <= offset + 4; ++row)
    EXPECT_EQ(eval({"grid", "rowconfigure", ".", row, "-weight"}), row == offset + 1 ? "1" : "0") << row;

  // The width stays at 1400 for both sizes, so only height can move. The 950 - 800 = 150 added
  // pixels must all land in the shell while the header keeps its height. Comparing two sizes keeps
  // the test free of fixed heights, which depend on fonts.
  resize(1400, 800);
  const int header = winfo("height", w(names::HEADER_BAR));
  const int shell = winfo("height", app_->pages().workspace()->shell());
  resize(1400, 950);
  EXPECT_EQ(winfo("height", w(names::HEADER_BAR)), header);
  EXPECT_EQ(winfo("height", app_->pages().workspace()->shell()), shell + 150);
  app_.reset();
}
// Bool() runs the test twice, with false and with true.
INSTANTIATE_TEST_SUITE_P(LayoutTest, TitleBarRows, ::testing::Bool());

// Column 2 alone has weight, so it takes up all extra width. What stands left of it keeps its
// distance from the left edge, and what stands right of it keeps its distance from the right edge,
// which is why the two sides are measured differently.
TEST_F(LayoutTest, WideningTheWindowOnlyWidensTheHeadersMiddleColumn) {
  make();
  const std::string bar = w(names::HEADER_BAR);
  for (int column = 0; column <= 4; ++column)
    EXPECT_EQ(eval({"grid", "columnconfigure", bar, column, "-weight"}), column == 2 ? "1" : "0") << column;

  struct Places {
    int brand_x, mode_x, service_right_gap, theme_right_gap, service_to_theme;
  };
  // Positions are relative to the parent, so the gap on the right is the bar's width minus the
  // widget's x and its width. The bar's width is read again on each call, since it changes with
  // the window.
  auto measure = [&] {
    const std::string brand = w(names::HEADER_BRAND), mode = w(names::MODE_SWITCH);
    const std::string service = w(names::CUSTOMER_SERVICE_BUTTON), theme = w(names::THEME_SWITCH);
    const int width = winfo("width", bar);
    return Places{winfo("x", brand), winfo("x", mode), width - winfo("x", service) - winfo("width", service),
                  width - winfo("x", theme) - winfo("width", theme),
                  winfo("x", theme) - winfo("x", service) - winfo("width", service)};
  };
  resize(1200, 800);
  Places narrow = measure();
  resize(1550, 800);
  Places wide = measure();
  EXPECT_EQ(wide.brand_x, narrow.brand_x);
  EXPECT_EQ(wide.mode_x, narrow.mode_x) << "the mode switch stays next to the brand";
  // The brand block is 178 pixels wide and the mode switch has no left padding, so the switch
  // starts at 178. The 12 and 10 pixel gaps below are likewise the right-hand paddings of the
  // theme switch and the service button.
  EXPECT_EQ(wide.mode_x, 178);
  EXPECT_EQ(wide.theme_right_gap, 12);
  EXPECT_EQ(wide.service_to_theme, 10);
  EXPECT_EQ(narrow.theme_right_gap, 12);
  EXPECT_EQ(narrow.service_to_theme, 10);
  EXPECT_EQ(winfo("width", w(names::HEADER_BRAND)), 178);
  EXPECT_EQ(winfo("height", w(names::HEADER_BRAND)), 38);
}

// ---- grid places, options and states -----------------------------------------

TEST_F(LayoutTest, EveryPanelsWidgetsSitWhereTheirTablesSay) {
  // The layout's own first states, before the settings reach the controls.
  ProductImageApp::Hooks hooks;
  hooks.load_settings_to_ui = [](ProductImageApp&) {};
  make(hooks);
  // One row describes one widget, and only what it lists is compared. An empty grid map leaves the
  // placement unchecked, and an empty options list leaves the options unchecked. A pair such as "0
  // 12" is Tk's form for different padding before and after the widget.
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> grid;  // the keys compared
    // These are the widget's own options as cget returns them, which can share a name with a grid
    // key. The header bar has -pady 4 outside it in the grid and -pady 6 inside it as an option.
    std::vector<std::pair<std::string, std::string>> options;
  };
  const std::string accent = "Accent.TButton";
  const Case cases[] = {
      // Header.
      // Row 0 holds the window's own title bar.
      {names::HEADER_BAR, {{"-row", "1"}, {"-column", "0"}, {"-sticky", "ew"}, {"-pady", "4"}},
       {{"-padx", "0"}, {"-pady", "6"}, {"-borderwidth", "0"}, {"-highlightthickness", "0"}}},
      {names::HEADER_BRAND, {{"-column", "0"}, {"-sticky", "w"}}, {{"-width", "178"}, {"-height", "38"}}},
      {names::MODE_SWITCH,
       {{"-column", "1"}, {"-padx", "0 12"}, {"-pady", "0"}},
       {{"-width", "562"}, {"-height", "38"}, {"-cursor", "hand2"}, {"-highlightthickness", "0"}}},
      {names::CUSTOMER_SERVICE_BUTTON, {{"-column", "3"}, {"-sticky", "e"}, {"-padx", "0 10"}},
       {{"-width", "64"}, {"-height", "32"}}},
      {names::THEME_SWITCH, {{"-column", "4"}, {"-padx", "0 12"}}, {{"-width", "112"}, {"-height", "30"}}},
      {names::HEADER_BRAND_LABEL, {}, {{"-text", "KestruneAI"}}},
      // Materials and prompt panel.
      {names::PROMPT_EDITOR_PANEL,
       {{"-row", "0"}, {"-column", "1"}, {"-columnspan", "4"}, {"-sticky", "nesw"}, {"-padx", "8"}, {"-pady", "6"}},
       {{"-height", "112"}}},
      {names::TEXT_PROMPT_TEXT,
       {{"-row", "0"}, {"-column", "0"}, {"-sticky", "nesw"}},
       {{"-height", "4"}, {"-wrap", "word"}, {"-undo", "1"}, {"-relief", "flat"}, {"-state", "disabled"}}},
      {names::TEXT_PROMPT_CONTROLS, {{"-row", "0"}, {"-column", "5"}, {"-sticky", "nw"}, {"-padx", "6 10"}}, {}},
      {names::TEXT_PROMPT_COUNT_SPIN, {}, {{"-from", "1"}, {"-to", "10000"}, {"-width", "10"}}},
      {names::INPUT_DIR_ENTRY,
       {{"-row", "1"}, {"-column", "1"}, {"-columnspan", "3"}, {"-sticky", "ew"}},
       {{"-state", "normal"}}},
      {names::INPUT_DIR_BTN, {{"-row", "1"}, {"-column", "4"}, {"-padx", "4"}}, {{"-text", "选择"}}},
      {names::COLLECTOR_QUICK_BTN,
       {{"-row", "1"}, {"-column", "5"}, {"-sticky", "w"}, {"-padx", "8"}},
       {{"-text", "网站图片采集"}, {"-style", accent}}},
      {names::REFERENCE_DIR_ENTRY, {{"-row", "3"}, {"-columnspan", "3"}}, {{"-state", "disabled"}}},
      {names::REFERENCE_DIR_BTN, {{"-row", "3"}, {"-column", "4"}}, {{"-state", "disabled"}}},
      // Image parameter panel.
      {names::IMAGE_PARAMS_FRAME, {{"-row", "0"}, {"-column", "0"}, {"-sticky", "nesw"}, {"-padx", "0 6"}}, {}},
      {names::GROUP_MODE_BOX,
       {{"-row", "0"}, {"-column", "1"}, {"-sticky", "ew"}, {"-padx", "8"}, {"-pady", "6"}},
       {{"-state", "readonly"}}},
      {names::IMAGE_RATIO_BOX, {{"-row", "2"}, {"-column", "1"}, {"-sticky", "ew"}}, {{"-state", "readonly"}}},
      {names::IMAGE_SIZE_LEVEL_BOX, {{"-row", "0"}, {"-column", "0"}, {"-sticky", "ew"}}, {{"-width", "8"}}},
      {names::IMAGE_PIXEL_SIZE_LABEL, {{"-column", "1"}, {"-padx", "8 0"}}, {{"-foreground", "#a6a6a6"}}},
      {names::IMAGE_FORMAT_BOX, {{"-column", "0"}, {"-padx", "0 4"}}, {{"-width", "8"}}},
      {names::IMAGE_BACKGROUND_BOX, {{"-column", "1"}, {"-padx", "4 0"}}, {{"-width", "10"}}},
      {names::REF_MODE_BOX, {{"-row", "6"}, {"-column", "1"}}, {}},
      {names::MAX_REFS_SPIN,
       {{"-row", "7"}, {"-column", "1"}, {"-sticky", "w"}},
       {{"-from", "1"}, {"-to", "9"}, {"-width", "12"}}},
      {names::CONCURRENCY_SPIN, {{"-row", "8"}, {"-sticky", "w"}}, {{"-to", "20"}, {"-width", "12"}}},
      // Prompt tools, one-click frame and run log.
      {names::VIEW_PRODUCTS_BTN, {}, {{"-text", "查看产品列表"}}},
      {names::MANUAL_PROMPT_BTN, {}, {{"-text", "编辑10个图片提示"}}},
      {names::PROMPT_SOURCE_BOX, {}, {{"-width", "18"}, {"-state", "readonly"}}},
      {names::BUILTIN_FRAME,
       {{"-row", "1"}, {"-column", "0"}, {"-sticky", "ew"}, {"-padx", "8"}, {"-pady", "0 6"}},
       {{"-text", "提示词一键出图"}}},
      {names::BUILTIN_GENERATION_MODE_BOX, {{"-row", "0"}, {"-column", "1"}, {"-sticky", "w"}}, {{"-width", "14"}}},
      {names::BUILTIN_PROMPT_KIND_BOX,
       {{"-row", "0"}, {"-column", "3"}, {"-sticky", "w"}, {"-padx", "6"}, {"-pady", "4"}},
       {{"-width", "18"}}},
      {names::BUILTIN_PROMPT_COUNT_SPIN, {{"-row", "2"}, {"-column", "1"}}, {{"-to", "10"}, {"-width", "10"}}},
      {names::BUILTIN_PRODUCT_NAME_ENTRY, {{"-row", "2"}, {"-column", "3"}}, {{"-width", "14"}}},
      {names::BUILTIN_PRODUCT_HEIGHT_ENTRY, {{"-column", "4"}, {"-sticky", "ew"}}, {{"-width", "5"}}},
      {names::OUTPUT_LANGUAGE_BOX, {{"-row", "3"}, {"-column", "3"}}, {{"-width", "14"}}},
      {names::PROMPT_SUMMARY_LABEL,
       {{"-row", "2"}, {"-sticky", "ew"}, {"-pady", "0 6"}},
       {{"-width", "55"}, {"-anchor", "w"}, {"-foreground", "#a6a6a6"}}},
      {names::LOG_PANEL,
       {{"-row", "3"}, {"-columnspan", "2"}, {"-sticky", "nesw"}, {"-pady", "0 8"}},
       {{"-height", "150"}}},
      {names::LOG_TEXT, {}, {{"-height", "7"}, {"-wrap", "word"}, {"-state", "normal"}, {"-highlightthickness", "0"}}},
      // Video page (its frames are hidden; their children keep their places).
      {names::VIDEO_TEMPLATE_BOX, {{"-row", "0"}, {"-column", "1"}, {"-sticky", "ew"}, {"-pady", "9"}}, {{"-width", "36"}}},
      {names::VIDEO_GPT_CHECK, {{"-row", "1"}, {"-columnspan", "2"}, {"-sticky", "w"}, {"-pady", "7"}},
       {{"-text", "启用提示词模板"}}},
      {names::VIDEO_LOG_PANEL, {{"-row", "4"}, {"-columnspan", "3"}, {"-pady", "0 8"}}, {{"-height", "285"}}},
      {names::VIDEO_LOG_TEXT, {}, {{"-height", "15"}, {"-state", "disabled"}}},
      {names::VIDEO_DURATION_SPIN, {{"-row", "2"}, {"-sticky", "w"}}, {{"-from", "4"}, {"-to", "15"}}},
      {names::VIDEO_LANGUAGE_BOX, {{"-row", "4"}, {"-sticky", "ew"}, {"-pady", "9"}}, {}},
      // Results pane and run bar.
      {names::MAIN_PREVIEW_CANVAS,
       {{"-row", "0"}, {"-column", "0"}, {"-sticky", "nesw"}},
       {{"-height", "185"}, {"-highlightthickness", "0"}}},
      {names::PROGRESS, {{"-column", "0"}, {"-sticky", "ew"}, {"-padx", "0 10"}}, {{"-mode", "determinate"}}},
      // The first work mode names the start button.
      {names::START_BTN,
       {{"-row", "0"}, {"-column", "2"}, {"-padx", "4"}},
       {{"-text", "开始图生图"}, {"-style", accent}, {"-state", "normal"}}},
      {names::RESUME_BTN, {{"-row", "0"}, {"-column", "3"}}, {{"-text", "继续未完成"}, {"-state", "normal"}}},
      {names::RECOVER_RESULTS_BTN,
       {{"-row", "1"}, {"-column", "3"}, {"-columnspan", "2"}, {"-pady", "5 0"}},
       {{"-text", "继续取回旧结果"}, {"-state", "normal"}}},
      {names::PAUSE_BTN, {{"-row", "0"}, {"-column", "4"}}, {{"-text", "暂停"}, {"-state", "disabled"}}},
      {names::STOP_BTN, {{"-row", "0"}, {"-column", "5"}}, {{"-text", "停止"}, {"-state", "disabled"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string path = w(c.name);
    // w() has already recorded the failure; skipping the row keeps the rest of the table being
    // checked.
    if (path.empty()) continue;
    auto info = grid_info(path);
    for (const auto& [key, value] : c.grid) EXPECT_EQ(info[key], value) << key;
    for (const auto& [option, value] : c.options) {
      // A copy is taken because a derived style name is shortened before the comparison.
      // Everything up to the first dot is cut, so a name such as XWSurface1.Accent.TButton is
      // compared as Accent.TButton. Names without that prefix are compared whole.
      std::string actual = eval({path, "cget", option});
      // A themed button stands on the surface derived from its style.
      if (option == "-style" && actual.starts_with("XWSurface")) actual = actual.substr(actual.find('.') + 1);
      EXPECT_EQ(actual, value) << option;
    }
  }

  // Parents that the tables fix.
  EXPECT_EQ(eval({"winfo", "parent", w(names::LOG_PANEL)}), eval({"winfo", "parent", w(names::BUILTIN_FRAME)}));
  EXPECT_EQ(eval({"winfo", "parent", w(names::START_BTN)}),
            app_->pages().workspace()->editor() + ".run_bar");
  EXPECT_EQ(grid_info(app_->pages().workspace()->editor() + ".run_bar")["-row"], "2");
  // Two steps up, because the entry sits in a frame of its own and that frame is the direct child
  // of the settings pane.
  EXPECT_EQ(eval({"winfo", "parent", eval({"winfo", "parent", w(names::INPUT_DIR_ENTRY)})}),
            app_->pages().workspace()->settings());
}

// Lists written out here pin both the wording and the order that the user sees. Lists compared
// with a shared table follow that table, so an entry added there needs no change here but still
// has to reach the box.
TEST_F(LayoutTest, ChoiceBoxesOfferTheSharedTables) {
  make();
  // Tk returns -values as a Tcl list, in which an entry with spaces is quoted. It has to be split
  // by list rules, or "Amazon A+ 提示词" would fall into three items.
  auto choices = [&](std::string_view name) { return words(eval({w(name), "cget", "-values"})); };
  using V = std::vector<std::string>;
  auto list = [](const auto& range) {
    V out;
    for (const auto& v : range) out.emplace_back(v);
    return out;
  };
  EXPECT_EQ(choices(names::GROUP_MODE_BOX), (V{"自动识别", "每张图片一个产品", "每个子文件夹一组产品", "递归扫描全部图片"}));
  EXPECT_EQ(choices(names::PROMPT_MODE_BOX), (V{"每组跑全部提示词", "按顺序分配提示词"}));
  auto ratios = choices(names::IMAGE_RATIO_BOX);
  // A fatal check, because front() and back() must not be called on an empty list. The count
  // includes the last entry, which detects the ratio and is not itself a ratio.
  ASSERT_EQ(ratios.size(), 16u);
  EXPECT_EQ(ratios.front(), "1:1 · 方");
  EXPECT_EQ(ratios.back(), "自动识别产品比例");
  EXPECT_EQ(choices(names::IMAGE_SIZE_LEVEL_BOX), (V{"1K", "2K", "4K"}));
  EXPECT_EQ(choices(names::IMAGE_BACKGROUND_BOX), (V{"透明背景", "正常", "自动"}));
  // The format box starts with "gif"; the GIF controls' first refresh leaves
  // it out for every family but "gpt image2.6".
  EXPECT_EQ(choices(names::IMAGE_FORMAT_BOX), (V{"png", "jpg", "jpeg", "webp"}));
  EXPECT_EQ(choices(names::REF_MODE_BOX), (V{"单参考图", "多参考图"}));
  EXPECT_EQ(choices(names::PROMPT_SOURCE_BOX), (V{"一键出图", "手动10条提示词", "参考图出图"}));
  EXPECT_EQ(choices(names::BUILTIN_GENERATION_MODE_BOX), (V{"标准商品模式", "印花图模式"}));
  EXPECT_EQ(choices(names::BUILTIN_PROMPT_KIND_BOX), (V{"Amazon A+ 提示词", "轮播图提示词"}));
  EXPECT_EQ(choices(names::BUILTIN_STYLE_BOX), (V{"亚马逊风格", "淘宝风格"}));
  EXPECT_EQ(choices(names::BUILTIN_FRAMEWORK_BOX), list(FRAMEWORK_OPTIONS));
  EXPECT_EQ(choices(names::OUTPUT_LANGUAGE_BOX), list(OUTPUT_LANGUAGE_OPTIONS));
  EXPECT_EQ(choices(names::VIDEO_MODEL_BOX), *video_models());
  EXPECT_EQ(choices(names::VIDEO_RATIO_BOX), (V{"16:9", "9:16", "1:1", "21:9", "3:4", "4:3"}));
  EXPECT_EQ(choices(names::VIDEO_RESOLUTION_BOX), (V{"480p", "720p"}));
  EXPECT_EQ(choices(names::VIDEO_LANGUAGE_BOX),
            (V{"English", "简体中文", "Español", "हिन्दी", "العربية", "Português", "Français", "বাংলা", "Русский",
               "Bahasa Indonesia"}));
  EXPECT_EQ(choices(names::VIDEO_TEMPLATE_BOX), list(video_prompt_template_names()));
  // The model row is the parameter panel's title: the four offered families.
  const std::string title = eval({w(names::IMAGE_PARAMS_FRAME), "cget", "-labelwidget"});
  // -labelwidget gives the path of the widget that serves as the frame's title, and the family box
  // is its child named "family". Renaming that child breaks this lookup.
  EXPECT_EQ(words(eval({title + ".family", "cget", "-values"})),
            (V{"gpt image2", "gpt image2.6", "gpt image2-2", "gpt image2-3"}));
}

// ---- variables -----------------------------------------------------------------

TEST_F(LayoutTest, RunVariablesStartAtTheirInitialValues) {
  // The layout's own first values, before the settings reach the variables.
  // The reference count and the summary are the prompt-source rules' as soon
  // as the first work mode is applied: "单参考图" holds one reference and
  // "一键出图" names its presets.
  ProductImageApp::Hooks hooks;
  hooks.load_settings_to_ui = [](ProductImageApp&) {};
  make(hooks);
  // The expected address, model and key come from the same source that the window uses, so
  // changing the service's values does not break this test.
  const auto service = builtin_service();
  // Tcl variables are compared as text, so the written form counts: the delay must read "1.0" and
  // not "1", and switches read "0" or "1".
  const std::pair<std::string_view, std::string> cases[] = {
      {names::IMAGE_MODEL_FAMILY_VAR, "gpt image2"},
      {names::WORK_MODE_VAR, "图生图"},
      {names::MAIN_PROMPT_LABEL_VAR, "提示词\n（每段一条）"},
      {names::TEXT_PROMPT_COUNT_VAR, "1"},
      {names::TEXT_PROMPT_DETECTED_VAR, "已识别 0 段"},
      {names::PROVIDER_VAR, "中转站"},
      {names::BASE_URL_VAR, service->edit_url},
      {names::MODEL_VAR, service->model},
      {names::SHOW_KEY_VAR, "0"},
      {names::INPUT_DIR_VAR, ""},
      {names::OUTPUT_DIR_VAR, ""},
      {names::REFERENCE_DIR_VAR, ""},
      {names::COST_MODE_VAR, "标准批量模式"},
      {names::GENERATION_MODE_VAR, "实时生成"},
      {names::GROUP_MODE_VAR, "自动识别"},
      {names::SIZE_VAR, "1024x1024"},
      {names::IMAGE_RATIO_VAR, "1:1 · 方"},
      {names::IMAGE_SIZE_LEVEL_VAR, "1K"},
      {names::QUALITY_VAR, "high"},
      {names::GIF_FRAME_COUNT_VAR, ""},
      {names::GIF_FRAME_DURATION_VAR, ""},
      {names::FORMAT_VAR, "jpg"},
      {names::IMAGE_BACKGROUND_VAR, "正常"},
      {names::STORAGE_MODE_VAR, "总文件夹"},
      {names::ART_STYLE_VAR, "无"},
      {names::ARTIST_STYLE_VAR, "无"},
      {names::PATTERN_LAYOUT_VAR, "无"},
      {names::ORNAMENT_PATTERN_VAR, "无"},
      {names::SIMILARITY_VAR, "无"},
      {names::MAX_REFS_VAR, "1"},
      {names::TIMEOUT_VAR, "1800"},
      {names::RETRIES_VAR, "1"},
      {names::DELAY_VAR, "1.0"},
      {names::CONCURRENCY_VAR, "20"},
      {names::PROMPT_MODE_VAR, "每组跑全部提示词"},
      {names::OUTPUT_LANGUAGE_VAR, "English"},
      {names::PROMPT_SOURCE_MODE_VAR, "一键出图"},
      {names::BUILTIN_GENERATION_MODE_VAR, "标准商品模式"},
      {names::BUILTIN_STYLE_VAR, "亚马逊风格"},
      {names::BUILTIN_FRAMEWORK_VAR, "常用极简风格"},
      {names::BUILTIN_PROMPT_KIND_VAR, "轮播图提示词"},
      {names::BUILTIN_PROMPT_COUNT_VAR, "6"},
      {names::BUILTIN_PRODUCT_NAME_VAR, ""},
      {names::BUILTIN_PRODUCT_SIZE_VAR, ""},
      {names::BUILTIN_PRODUCT_LENGTH_VAR, ""},
      {names::BUILTIN_PRODUCT_WIDTH_VAR, ""},
      {names::BUILTIN_PRODUCT_HEIGHT_VAR, ""},
      {names::PET_OUTFIT_REQUIREMENT_VAR, ""},
      {names::HOT_ELEMENT_TEXT_VAR, ""},
      {names::VT_BACKGROUND_SCENE_VAR, ""},
      {names::VT_MODEL_GENDER_VAR, ""},
      {names::TRANSFER_MODEL_GENDER_VAR, ""},
      {names::REF_MODE_VAR, "单参考图"},
      {names::VIDEO_MODEL_VAR, "seedance-2.0-fast"},
      {names::VIDEO_RATIO_VAR, "16:9"},
      {names::VIDEO_DURATION_VAR, "8"},
      {names::VIDEO_RESOLUTION_VAR, "480p"},
      {names::VIDEO_GPT_ENABLED_VAR, "1"},
      {names::VIDEO_TEMPLATE_VAR, std::string(default_video_prompt_template())},
      {names::VIDEO_LANGUAGE_VAR, "English"},
      {names::BACKGROUND_WAITING_VAR, "后台等待：0"},
      {names::UPDATE_STATUS_VAR, ""},
  };
  auto& vars = app_->variables();
  for (const auto& [name, value] : cases) {
    // Existence has its own check because many rows expect an empty value; without it, a variable
    // that was never created could be hard to tell from an empty one.
    EXPECT_TRUE(vars.exists(name)) << name;
    EXPECT_EQ(vars.get(name), value) << name;
  }
  EXPECT_EQ(app_->pages().style_options().art.size(), 50u);
  EXPECT_EQ(app_->pages().style_options().artist.size(), 21u);
  EXPECT_EQ(app_->pages().style_options().pattern_layout.size(), 21u);
  EXPECT_EQ(app_->pages().style_options().ornament_pattern.size(), 23u);
  // This compares addresses, not texts: a copy of the table with equal entries would fail.
  EXPECT_EQ(app_->pages().style_options().art.data(), ART_STYLE_OPTIONS.data()) << "the module's own list, not a copy";
  EXPECT_TRUE(app_->window_settings().image_video_template_enabled());
  // The cost mode and generation mode have variables with starting values, checked above, but the
  // page builds no box for them. Code that wants the box has to allow for its absence.
  EXPECT_FALSE(app_->pages().cost_mode_box().has_value());
  EXPECT_FALSE(app_->pages().generation_mode_box().has_value());
  EXPECT_EQ(app_->results_previews().card_limit(), 100u);
  EXPECT_EQ(app_->results_previews().total(), 0);
  EXPECT_TRUE(app_->results_previews().cards().empty());
  // The key lives in memory only: no Tcl variable holds it.
  EXPECT_FALSE(vars.exists("api_key_var"));
  EXPECT_EQ(app_->window_settings().image_key(), service->api_key);
  EXPECT_TRUE(app_->header_flags().home_active);
  EXPECT_FALSE(app_->header_flags().other_active);
}

// Saved values are treated in three ways. A model outside the offered list is kept as it stands,
// the duration 12.9 is cut to 12 and not rounded to 13, and a template name that no longer exists
// falls back to the default template.
TEST_F(LayoutTest, SavedVideoSettingsStartTheVideoPage) {
  testing::write_file(runtime_ / "settings.json",
                      R"({"video_generation": {"model": "not-a-listed-model", "aspect_ratio": "9:16",)"
                      R"( "duration": 12.9, "resolution": "720p", "gpt_enabled": false,)"
                      R"( "prompt_template": "已删除的模板", "language": "简体中文"}})");
  make();
  auto& vars = app_->variables();
  EXPECT_EQ(vars.get(names::VIDEO_MODEL_VAR), "not-a-listed-model");
  EXPECT_EQ(vars.get(names::VIDEO_RATIO_VAR), "9:16");
  EXPECT_EQ(vars.get(names::VIDEO_DURATION_VAR), "12");
  EXPECT_EQ(vars.get(names::VIDEO_RESOLUTION_VAR), "720p");
  EXPECT_EQ(vars.get(names::VIDEO_GPT_ENABLED_VAR), "0");
  EXPECT_FALSE(app_->window_settings().image_video_template_enabled());
  // The variable is read once more under its Tcl name, the one a widget would be linked to, so
  // that the C++ accessor and the interpreter are shown to agree. The line below then asks the
  // check button for its own state.
  EXPECT_EQ(eval({"set", vars.tcl_name(names::VIDEO_GPT_ENABLED_VAR)}), "0");
  EXPECT_EQ(eval({w(names::VIDEO_GPT_CHECK), "instate", "selected"}), "0") << "the check button starts off";
  EXPECT_EQ(vars.get(names::VIDEO_TEMPLATE_VAR), default_video_prompt_template());
  EXPECT_EQ(vars.get(names::VIDEO_LANGUAGE_VAR), "简体中文");
}

TEST_F(LayoutTest, TheSavedLightLookReachesTheLayoutsPanesAndCards) {
  testing::write_file(runtime_ / "settings.json", R"({"ui_theme": "light"})");
  make();
  // Most expected colours come from the palette, so retuning the light look needs no change here.
  // The two literal colours at the end are the exception and have to be updated by hand.
  const ColourPalette light = theme_palette("light");
  for (auto name : {names::LOG_TEXT, names::VIDEO_LOG_TEXT})
    EXPECT_EQ(eval({w(name), "cget", "-background"}), light.field) << name;
  // 图生图 leaves the prompt box read-only, in the look's read-only colours.
  EXPECT_EQ(eval({w(names::TEXT_PROMPT_TEXT), "cget", "-background"}),
            work_modes::prompt_box_look(false, light, "light").background);
  // The card's fill must equal the background already checked for the log text inside it; if the
  // two differed, the text box would stand out as a rectangle within its card.
  EXPECT_EQ(app_->pages().panel(WindowPages::Panel::log)->fill(), light.field);
  EXPECT_EQ(app_->pages().panel(WindowPages::Panel::video_log)->border(), light.border);
  EXPECT_EQ(eval({w(names::MAIN_PREVIEW_CANVAS), "cget", "-background"}), light.field);
  EXPECT_EQ(eval({w(names::HEADER_BAR), "cget", "-background"}), light.panel);
  EXPECT_EQ(eval({w(names::UPDATE_STATUS_FRAME), "cget", "-background"}), "#f7f7f7");
  EXPECT_EQ(eval({app_->pages().workspace()->home(), "cget", "-background"}), "#ececec");
}

// ---- what is hidden and what waits ---------------------------------------------

TEST_F(LayoutTest, OverlaysHiddenBarUnplacedAndImageRowsShown) {
  make();
  // An empty manager means built but not shown. The widget has to exist already, since w() records
  // a failure for an unknown name.
  EXPECT_EQ(manager(names::VIDEO_LEFT_FRAME), "");
  EXPECT_EQ(manager(names::VIDEO_PAGE), "");
  EXPECT_EQ(manager(names::UPDATE_STATUS_FRAME), "");
  EXPECT_EQ(manager(names::GROUP_MODE_BOX), "grid");
  // A fatal check, because fixed positions are read below. The order matters too: the container of
  // the product list button, the one-click frame, the summary label, then the log panel.
  ASSERT_EQ(app_->pages().image_right_widgets().size(), 4u);
  EXPECT_EQ(app_->pages().image_right_widgets()[1], w(names::BUILTIN_FRAME));
  EXPECT_EQ(app_->pages().image_right_widgets()[2], w(names::PROMPT_SUMMARY_LABEL));
  EXPECT_EQ(app_->pages().image_right_widgets()[3], w(names::LOG_PANEL));
  for (const auto& widget : app_->pages().image_right_widgets()) EXPECT_EQ(eval({"winfo", "manager", widget}), "grid");
  EXPECT_EQ(eval({"winfo", "parent", w(names::VIEW_PRODUCTS_BTN)}), app_->pages().image_right_widgets()[0]);

  // A plain grid call puts the overlays back over the cells they cover.
  eval({"grid", w(names::VIDEO_LEFT_FRAME)});
  eval({"grid", w(names::VIDEO_PAGE)});
  // The calls above pass no options, so the spans and stickiness can only come from what Tk
  // remembered. That works for widgets hidden with "grid remove"; after "grid forget" they would
  // return with default spans, and these checks would fail.
  auto left = grid_info(w(names::VIDEO_LEFT_FRAME));
  EXPECT_EQ(left["-rowspan"], "10");
  EXPECT_EQ(left["-columnspan"], "2");
  // -in names the widget whose grid holds the overlay. It must be the parameter panel's own
  // container cell system, so that the overlay covers the image controls.
  EXPECT_EQ(left["-in"], w(names::IMAGE_PARAMS_FRAME));
  auto page = grid_info(w(names::VIDEO_PAGE));
  EXPECT_EQ(page["-rowspan"], "4");
  EXPECT_EQ(page["-sticky"], "nesw");
  EXPECT_EQ(page["-in"], eval({"winfo", "parent", w(names::LOG_PANEL)}));

  // The empty results pane's scrollbar takes itself away.
  EXPECT_TRUE(pump_until([&] { return manager(names::MAIN_PREVIEW_SCROLL).empty(); }));
  EXPECT_EQ(eval({w(names::PAUSE_BTN), "instate", "disabled"}), "1");
  EXPECT_EQ(eval({w(names::STOP_BTN), "instate", "disabled"}), "1");
}

// X11 commonly reports the wheel as buttons 4 and 5, while other platforms send MouseWheel, so all
// three need a binding. The canvas and the frame inside it are both checked, because the pointer
// may be over either one.
TEST_F(LayoutTest, WheelBindingsOfThePaneCoverX11Buttons) {
  make();
  for (auto name : {names::MAIN_PREVIEW_CANVAS, names::MAIN_PREVIEW_FRAME}) {
    SCOPED_TRACE(std::string(name));
    for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"}) {
      // bind without a script returns the one in force. Its "break" stops Tk from passing the
      // event on to the widget's later binding tags, the last of which is normally "all".
      const std::string script = eval({"bind", w(name), event});
      EXPECT_NE(script.find("; break"), std::string::npos) << event;
    }
  }
  // The wheel over the pane ends there and does not reach the "all" tag.
  eval({"set", "::page_scrolled", 0});
  // The leading plus adds to whatever is already bound on "all" instead of replacing it. The
  // counter would become 1 if the event generated on the canvas got that far.
  eval({"bind", "all", "<Button-5>", "+incr ::page_scrolled"});
  eval({"event", "generate", w(names::MAIN_PREVIEW_CANVAS), "<Button-5>"});
  EXPECT_EQ(eval({"set", "::page_scrolled"}), "0");
}

TEST_F(LayoutTest, WorkspaceFinishedOnTheHomePageWithTheBoxFonts) {
  make();
  EXPECT_EQ(app_->pages().workspace()->current_page(), app_->pages().workspace()->home());
  const std::string family = app_->tk().ui_font_family();
  for (auto name : {names::TEXT_PROMPT_TEXT, names::LOG_TEXT, names::VIDEO_LOG_TEXT}) {
    // The font reads back as a list of family and size. It is split by list rules so that a family
    // name with spaces stays one item, and the fatal size check protects the two index reads.
    auto font = words(eval({w(name), "cget", "-font"}));
    ASSERT_EQ(font.size(), 2u) << name;
    EXPECT_EQ(font[0], family);
    EXPECT_EQ(font[1], "8");
  }
  EXPECT_EQ(app_->variables().get(names::WORK_MODE_VAR), "图生图");
  EXPECT_TRUE(app_->header_flags().home_active);
}

TEST_F(LayoutTest, VideoLogLinesArePublicAndThePaneStaysReadOnly) {
  make();
  app_->append_video_log("视频已提交");
  app_->append_video_log("请求 https://relay.example.com/v1/videos?key=sk-abc 失败");
  const std::string log = w(names::VIDEO_LOG_TEXT);
  // Tk's text widget always ends with a newline of its own, which "end-1c" leaves out. Each
  // appended line still ends with its own newline, so two entries split into three parts and the
  // last is empty.
  auto lines = text::split(eval({log, "get", "1.0", "end-1c"}), "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 1), "[");
  // Index 0 is the opening bracket and index 9 the closing one. The eight characters between them
  // differ from run to run and are skipped.
  EXPECT_EQ(lines[0].substr(9), "] 视频已提交");
  // The second message carried a full address with a key in its query. Neither the host nor the
  // key may reach the pane, while the line itself must still be there.
  EXPECT_EQ(lines[1].find("example.com"), std::string::npos);
  EXPECT_EQ(lines[1].find("sk-abc"), std::string::npos);
  EXPECT_EQ(lines[2], "");
  // Tk ignores insertions into a disabled text widget, so appending has to enable it for a moment.
  // This checks that it is disabled again afterwards.
  EXPECT_EQ(eval({log, "cget", "-state"}), "disabled");
}

// ---- the customer-service card -------------------------------------------------

TEST_F(LayoutTest, TheServiceButtonsCardShowsTheCataloguesContactsFromItsOwnFolders) {
  // The picture is fully transparent and twice as wide as it is high, so one file tests both the
  // fitting and the loss of transparency.
  testing::write_file(runtime_ / "ui_assets" / "managed" / "qr.png",
                      testing::png_of(testing::solid(100, 50, {10, 10, 10, 0})));
  // This file does exist, so when the card fails to show it, the cause is its place outside the
  // picture folders and not a missing file.
  testing::write_file(runtime_ / "outside.png", testing::png_of(testing::solid(100, 100, {0, 0, 0})));
  // The first entry uses a backslash in its path and must still be found. The second has no name
  // and gets the default label "联系客服". The third has a blank image and is left out, which is why
  // the chooser below lists two entries.
  testing::write_file(runtime_ / "entry_catalog.json",
                      R"({"version": 99, "customer_service": [{"name": "售后", "image": "managed\\qr.png"},)"
                      R"( {"image": "../outside.png"}, {"image": "  "}]})");
  make();
  app_->pages().show_customer_service();
  widgets::SupportHover& card = *app_->pages().customer_service_card();
  ASSERT_FALSE(card.popup().empty());
  EXPECT_EQ(words(eval({card.chooser(), "cget", "-values"})), (std::vector<std::string>{"1. 售后", "2. 联系客服"}));
  // The QR is fitted into 248 x 248 and loses its transparency.
  const std::string photo = eval({card.preview(), "cget", "-image"});
  ASSERT_FALSE(photo.empty());
  // 100 x 50 is limited by its width: 248 / 100 = 2.48, and 50 x 2.48 = 124. Small pictures are
  // enlarged as well as large ones reduced.
  EXPECT_EQ(eval({"image", "width", photo}), "248");
  EXPECT_EQ(eval({"image", "height", photo}), "124");
  EXPECT_EQ(eval({photo, "transparency", "get", 5, 5}), "0");
  // A name leading out of the picture folders finds nothing.
  eval({card.chooser(), "current", 1});
  // Changing a combobox from a script does not raise its selection event, so the event is
  // generated by hand to make the card load the second entry.
  eval({"event", "generate", card.chooser(), "<<ComboboxSelected>>"});
  EXPECT_EQ(eval({card.preview(), "cget", "-text"}), "二维码暂不可用，请稍后重试");
  card.close();
  EXPECT_EQ(eval({"winfo", "class", w(names::CUSTOMER_SERVICE_BUTTON)}), "Canvas");
}

// Both photos come from the same fully transparent file, so the difference between them is due to
// the Alpha argument alone. Tk reports 1 for a transparent pixel and 0 for an opaque one. A
// missing file throws and does not give an empty photo.
TEST_F(LayoutTest, QrPicturesLoseTransparencyTheIconKeepsIt) {
  make();
  testing::write_file(runtime_ / "clear.png", testing::png_of(testing::solid(60, 60, {200, 0, 0, 0})));
  ui::Photo kept = fitted_photo(app_->tk(), runtime_ / "clear.png", 36, 30, Alpha::keep);
  ui::Photo dropped = fitted_photo(app_->tk(), runtime_ / "clear.png", 248, 248, Alpha::drop);
  EXPECT_EQ(eval({kept.name(), "transparency", "get", 3, 3}), "1");
  EXPECT_EQ(eval({dropped.name(), "transparency", "get", 3, 3}), "0");
  EXPECT_THROW(fitted_photo(app_->tk(), runtime_ / "missing.png", 36, 30, Alpha::keep), Error);
}

// ---- the brand icon --------------------------------------------------------------

TEST(FitInside, KeepsTheProportionsAndFillsTheLimitingSide) {
  struct Case {
    int width, height, box_width, box_height;
    PixelSize expected;
  };
  // The smaller of the two side ratios sets the scale. For 30 x 100 in 36 x 30 that is 30 / 100 =
  // 0.3, giving 9 x 30; 18 x 15 is doubled to 36 x 30. For 1000 x 1 the height would be 0.036, so
  // it is held at 1, since a picture cannot have a side of zero.
  const Case cases[] = {
      {100, 100, 36, 30, {30, 30}},   {72, 30, 36, 30, {36, 15}},     {18, 15, 36, 30, {36, 30}},
      {30, 100, 36, 30, {9, 30}},     {1000, 1, 36, 30, {36, 1}},     {500, 1000, 248, 248, {124, 248}},
      {100, 100, 248, 248, {248, 248}}, {300, 300, 148, 170, {148, 148}}, {200, 400, 148, 170, {85, 170}},
      {740, 340, 148, 170, {148, 68}}, {74, 85, 148, 170, {148, 170}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_inside(c.width, c.height, c.box_width, c.box_height), c.expected)
        << c.width << "x" << c.height << " in " << c.box_width << "x" << c.box_height;
}

class BrandIcons : public LayoutTest, public ::testing::WithParamInterface<int> {};

TEST_P(BrandIcons, IsFittedInto36By30) {
  struct Case {
    int width, height;
    int expected_width, expected_height;
  };
  const Case cases[] = {{100, 100, 30, 30}, {72, 30, 36, 15}, {18, 15, 36, 30}};
  // The parameter is an index into the table above, so the range given to the suite below must
  // grow together with the table.
  const auto& c = cases[GetParam()];
  SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
  write_icon(testing::png_of(testing::solid(c.width, c.height, {200, 40, 40, 255})));
  make();
  ASSERT_TRUE(app_->pages().top_logo_image().has_value());
  const std::string photo = *app_->pages().top_logo_image();
  EXPECT_EQ(eval({"image", "width", photo}), std::to_string(c.expected_width));
  EXPECT_EQ(eval({"image", "height", photo}), std::to_string(c.expected_height));
  const std::string label = w(names::HEADER_ICON_LABEL);
  EXPECT_EQ(eval({label, "cget", "-image"}), photo);
  // Tk lists packed widgets in packing order, so this pins the icon before the name. The padding
  // below leaves 5 pixels after the icon and none before it.
  EXPECT_EQ(words(eval({"pack", "slaves", w(names::HEADER_BRAND_INNER)})),
            (std::vector<std::string>{label, w(names::HEADER_BRAND_LABEL)}));
  EXPECT_EQ(eval({"dict", "get", eval({"pack", "info", label}), "-padx"}), "0 5");
  app_.reset();
}
// The end of the range is not included: the indices are 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P(LayoutTest, BrandIcons, ::testing::Range(0, 3));

// A missing icon is a normal case and the window still opens, unlike the corrupt one in the next
// test. The icon label is looked up with widget() directly, because w() would count its absence as
// a failure.
TEST_F(LayoutTest, WithoutAnIconTheNameStandsAloneInTheBlock) {
  make();
  EXPECT_FALSE(app_->pages().top_logo_image().has_value());
  EXPECT_FALSE(app_->widget(names::HEADER_ICON_LABEL).has_value());
  EXPECT_EQ(words(eval({"pack", "slaves", w(names::HEADER_BRAND_INNER)})),
            (std::vector<std::string>{w(names::HEADER_BRAND_LABEL)}));
  // A relative x of 0.5 with a centre anchor centres the inner frame in the brand block whatever
  // its width, so the name stays in the middle when no icon stands beside it.
  const std::string place = eval({"place", "info", w(names::HEADER_BRAND_INNER)});
  EXPECT_EQ(eval({"dict", "get", place, "-relx"}), "0.5");
  EXPECT_EQ(eval({"dict", "get", place, "-anchor"}), "center");
}

TEST_F(LayoutTest, ACorruptIconStopsTheStartThroughTheCrashPath) {
  write_icon("not a picture at all");
  // The start-up sequence with its real window and recorded neighbours.
  entry::StartupSteps steps;
  steps.runtime_dir = runtime_.path();
  steps.args = {"--updated"};
  steps.configure_runtime_paths = [](const fs::path&) {};
  steps.install_message_box_filter = [] {};
  steps.acquire_single_instance = [] { return true; };
  steps.enforce_minimum_client_version = [] {};
  steps.server_enabled = [] { return false; };
  steps.install_runtime_credentials = [](bool) { return true; };
  steps.install_thread_exception_hook = [] {};
  steps.open_native_fault_log = [] {};
  // make() throws while it reads the icon, so the return below is not reached. Had the window been
  // made, the empty function would stand for the main loop and return at once.
  steps.make_main_window = [this] {
    make();
    return std::function<void()>([] {});
  };
  steps.spawn_daemon = [](std::string, std::function<void()>) {};
  steps.sync_desktop_shortcuts = [](const fs::path&) {};
  std::vector<std::pair<std::string, std::string>> boxes;
  entry::CrashSteps crash;
  crash.runtime_dir = runtime_.path();
  crash.check_startup_updates = [](bool) { return service::StartupUpdateResult{}; };
  // The message is stored and not shown, so the test cannot block on a real box. boxes is captured
  // by reference and therefore has to outlive the crash path call.
  crash.show_message = [&](const std::string& title, const std::string& message, ui::Icon) {
    boxes.emplace_back(title, message);
  };

  // Starts at a value that differs from the expected 1, so the check below passes only if one of
  // the two calls sets it.
  int status = -1;
  try {
    status = entry::run_main(steps);
  } catch (...) {
    status = entry::crash_path(std::current_exception(), crash);
  }
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(app_) << "the window was never made";
  std::vector<fs::path> logs;
  std::error_code ec;
  // With the error code, a missing log folder gives an empty walk and no exception, so the failure
  // is reported by the count below.
  for (auto& e : fs::directory_iterator(runtime_ / "日志", ec)) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  // rfind with position 0 can match only at the very start, so this is a prefix test: the log must
  // open with this heading and a CRLF line end. The message box text below is checked the same
  // way, up to and including the log's path.
  EXPECT_EQ(testing::read_file(logs[0]).rfind("主程序异常\r\n", 0), 0u);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "KestruneAI");
  EXPECT_EQ(boxes[0].second.rfind("软件发生异常，已保存日志：\n" + logs[0].string(), 0), 0u);
}

}  // namespace
}  // namespace kestrune
