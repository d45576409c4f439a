// The window's look under Xvfb, read back from Tk as a user would meet it:
// the base styles and their state maps, the rounded button and field
// layouts of each mode, the colour mode switch with its saving, child
// windows that follow the look, and the wheel over choice and spin boxes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "imaging/image_bytes.h"

#include "mainwindow/child_windows/child_windows.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/look.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_pump.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/widget_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
using testing::TempDir;

// Sets up no window by itself: each test calls make(), so it can first write a settings.json or
// fill in hooks. Everything that reads through app_ is valid only after that call.
class LookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves just this SetUp(), not the caller's. A derived fixture that goes on to build a
    // window has to ask IsSkipped() first, as WheelTest does.
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
  }
  // The window with a log pane only, unless the hooks say otherwise.
  void make(ProductImageApp::Hooks hooks = {}) {
    // Only hooks the test left empty are filled in. To get a window with nothing in it a test must
    // pass a build_ui that does nothing, since an empty one brings the log pane.
    if (!hooks.build_ui)
      hooks.build_ui = [](ProductImageApp& app) {
        app.tk().eval({"text", ".log"});
        app.set_widget(names::LOG_TEXT, ".log");
      };
    if (!hooks.load_settings_to_ui) hooks.load_settings_to_ui = [](ProductImageApp&) {};
    ProductImageApp::Options options;
    // Settings are read from and written to the test's own temporary folder, so a mode saved by
    // one test can't reach another.
    options.runtime_dir = runtime_.path();
    // The recorder is shared with the fixture, so a test can check afterwards that no dialog was
    // asked for.
    options.dialogs = dialogs_;
    options.open_file = [](const fs::path&) {};
    // The new app is constructed before the old one in app_ is released. A test that wants a
    // second window therefore calls app_.reset() first, so the two don't exist together.
    app_ = std::make_unique<ProductImageApp>(std::move(hooks), options);
  }
  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }
  // Takes the interpreter as an argument because build_ui hooks run inside the app's constructor,
  // when app_ is still null. An empty state is left out of the command, which gives the style's
  // plain value instead of a mapped one.
  static std::string lookup(ui::Tk& tk, std::string_view style, std::string_view option, std::string_view state = "") {
    ui::Words words{"ttk::style", "lookup", style, option};
    if (!state.empty()) words.push_back(state);
    return tk.eval(words);
  }
  std::string lookup(std::string_view style, std::string_view option, std::string_view state = "") {
    return lookup(app_->tk(), style, option, state);
  }
  // The element at the root of a style's layout.
  static std::string layout_root(ui::Tk& tk, std::string_view style) {
    // A ttk layout is a nested list whose first word is the outermost element, such as
    // "XW.dark.Field". An empty layout gives "" rather than front() of an empty vector.
    auto words = widgets::split_words(tk.eval({"ttk::style", "layout", style}));
    return words.empty() ? "" : words.front();
  }
  std::string layout_root(std::string_view style) { return layout_root(app_->tk(), style); }
  size_t image_count() { return widgets::split_words(eval({"image", "names"})).size(); }
  // Runs pending events and idle callbacks, which is when the pass queued by prepare() for a child
  // window takes place.
  void idle() { app_->tk().update(); }

  // Declared before app_, so it is destroyed after it: the folder still exists while the app shuts
  // down.
  TempDir runtime_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::unique_ptr<ProductImageApp> app_;
};

// The tests that read pixels off the screen have a display of their own: on
// the shared one any other test's window can cover theirs between the raise
// and the read.
class LookPixelsTest : public LookTest {
 protected:
  // Replaces LookTest::SetUp() instead of extending it, because the check for the shared display
  // has no bearing on a test with a private one.
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::use_private_display(env_), "no Xvfb");
  }
  testing::EnvGuard env_;
};

const char* const kButtonStyles[] = {"TButton", "Accent.TButton", "Workspace.TButton"};
const char* const kFieldStyles[] = {"TEntry", "TCombobox", "TSpinbox"};

// ---- without a display -----------------------------------------------------------

TEST(ColourModeWords, OnlyLightInAnyCaseIsLight) {
  // Case is folded but nothing is trimmed: "LIGHT" is light, while " light" and "light " fall to
  // dark like an unknown word or an empty one.
  struct Case {
    const char* mode;
    const char* normalised;
  } cases[] = {{"light", "light"}, {"LIGHT", "light"}, {"Light", "light"},  {"dark", "dark"},
               {"blue", "dark"},   {"", "dark"},        {" light", "dark"}, {"light ", "dark"},
               {"lights", "dark"}, {"浅色", "dark"}};
  // The quotes in the message make an empty mode or a stray space visible when a case fails.
  for (const Case& c : cases) EXPECT_EQ(normalize_colour_mode(c.mode), c.normalised) << '"' << c.mode << '"';
  // The argument is true for light mode: a near-black cursor there, a white one in dark mode.
  EXPECT_EQ(cursor_colour(true), "#20252b");
  EXPECT_EQ(cursor_colour(false), "#ffffff");
}

// ---- widget theme --------------------------------------------------------------

TEST_F(LookTest, BaseStylesAreDarkUntilTheStoredModeIsApplied) {
  // Written before make(), because the stored mode is read while the app is being constructed.
  testing::write_file(runtime_ / "settings.json", R"({"ui_theme": "light"})");
  // Filled in by the hook during construction and compared after make() returns. By then the
  // stored mode has been applied, so these early values could no longer be read from Tk.
  std::map<std::string, std::string> before;
  ProductImageApp::Hooks hooks;
  hooks.build_ui = [&](ProductImageApp& app) {
    ui::Tk& tk = app.tk();
    before["frame"] = lookup(tk, "TFrame", "-background");
    before["button"] = layout_root(tk, "TButton");
    before["workspace"] = layout_root(tk, "Workspace.TButton");
    before["entry"] = layout_root(tk, "TEntry");
    before["combobox"] = layout_root(tk, "TCombobox");
    // Two lookups joined by a space, so that one comparison covers the pair: background "#303030"
    // and foreground "#707070".
    before["disabled"] = lookup(tk, "TButton", "-background", "disabled") + " " +
                         lookup(tk, "TButton", "-foreground", "disabled");
    // Both flags are set on purpose. ttk takes the first entry of a state map that matches, so the
    // answer shows which of the two is listed first.
    before["pressed"] = lookup(tk, "TButton", "-background", "pressed active");
    before["focus"] = lookup(tk, "TButton", "-bordercolor", "focus");
    before["accent"] = lookup(tk, "Accent.TButton", "-background", "pressed active");
    before["readonly"] = lookup(tk, "TCombobox", "-fieldbackground", "readonly") + " " +
                         lookup(tk, "TCombobox", "-foreground", "readonly");
    before["box disabled"] = lookup(tk, "TCombobox", "-fieldbackground", "disabled") + " " +
                             lookup(tk, "TCombobox", "-foreground", "disabled");
    before["padding"] = lookup(tk, "Workspace.TButton", "-padding");
    before["rows"] = lookup(tk, "Treeview", "-rowheight");
    before["selected"] = lookup(tk, "Treeview", "-background", "selected") + " " +
                         lookup(tk, "Treeview", "-foreground", "selected");
    before["root"] = tk.eval({".", "cget", "-background"});
  };
  make(std::move(hooks));
  EXPECT_EQ(before["frame"], "#2b2b2b");
  EXPECT_EQ(before["root"], "#1e1e1e");
  // Only the rounded layouts follow the stored mode from the start; the
  // combo box still has its plain field until the mode is applied.
  EXPECT_EQ(before["button"], "XW.light.Button.border");
  EXPECT_EQ(before["workspace"], "XW.light_workspace.Button.border");
  EXPECT_EQ(before["entry"], "XW.light.Field");
  EXPECT_EQ(before["combobox"], "Combobox.field");
  EXPECT_EQ(before["disabled"], "#303030 #707070");
  EXPECT_EQ(before["pressed"], "#1684d8") << "pressed comes before active";
  EXPECT_EQ(before["focus"], "#31a8ff");
  EXPECT_EQ(before["accent"], "#31a8ff") << "the accent button lists active first";
  EXPECT_EQ(before["readonly"], "#1f1f1f #d6d6d6");
  EXPECT_EQ(before["box disabled"], "#303030 #707070");
  EXPECT_EQ(before["padding"], "9 5");
  EXPECT_EQ(before["rows"], "25");
  EXPECT_EQ(before["selected"], "#145d91 #ffffff");

  // Applied: the light colours, rounded combo box, the spacing and rows kept.
  EXPECT_EQ(lookup("TFrame", "-background"), "#f5f5f5");
  EXPECT_EQ(layout_root("TCombobox"), "XW.light.Field");
  // Goes through both modes, since applying either one sets the styles again and could drop these
  // values. It ends on light, which the list colours checked below rely on.
  for (const char* mode : {"dark", "light"}) {
    app_->apply_color_theme(mode, false);
    EXPECT_EQ(lookup("Treeview", "-rowheight"), "25") << mode;
    EXPECT_EQ(lookup("Workspace.TButton", "-padding"), "9 5") << mode;
    EXPECT_EQ(lookup("TButton", "-focuscolor"), "#31a8ff") << mode;
  }

  // A choice box made later lists its choices in the interface font at 13.
  eval({"ttk::combobox", ".later", "-values", ui::Obj::list({"一", "二"})});
  // Tk's own helper builds the drop-down window on demand and returns its path, so the list can be
  // inspected without opening it on the screen. The listbox sits at ".f.l" inside it.
  const std::string popdown = eval({"ttk::combobox::PopdownWindow", ".later"});
  const std::string list_font = eval({popdown + ".f.l", "cget", "-font"});
  // Compared with the string form of a Tcl list, because a family name with a space in it is
  // braced there.
  EXPECT_EQ(list_font, ui::Obj::list({app_->tk().ui_font_family(), 13}).str());
  EXPECT_EQ(eval({popdown + ".f.l", "cget", "-background"}), "#ffffff");
  EXPECT_EQ(eval({popdown + ".f.l", "cget", "-selectforeground"}), "#ffffff");
}

// The temporary folder holds no settings file, so the window starts in dark mode and the first
// toggle goes to light.
TEST_F(LookTest, RoundedLayoutsFollowTheModeAndASwitchDrawsNothing) {
  make();
  for (const char* style : kButtonStyles) {
    EXPECT_EQ(lookup(style, "-padding"), "9 5") << style;
  }
  EXPECT_EQ(layout_root("TButton"), "XW.dark.Button.border");
  EXPECT_EQ(layout_root("Accent.TButton"), "XW.dark_accent.Button.border");
  EXPECT_EQ(layout_root("Workspace.TButton"), "XW.dark_workspace.Button.border");
  for (const char* style : kFieldStyles) EXPECT_EQ(layout_root(style), "XW.dark.Field") << style;
  // Every button element shows its pictures by state.
  for (const char* key : {"dark", "light", "dark_workspace", "light_workspace", "dark_accent", "light_accent"})
    EXPECT_NE(eval({"lsearch", "-exact", eval({"ttk::style", "element", "names"}),
                    std::string("XW.") + key + ".Button.border"}),
              "-1")
        << key;

  // Counted once the window is up. The elements of both modes must already have their pictures by
  // now for the count to be the same after switching there and back.
  const size_t images = image_count();
  app_->chrome().toggle_color_theme();
  EXPECT_EQ(layout_root("TButton"), "XW.light.Button.border");
  EXPECT_EQ(layout_root("Accent.TButton"), "XW.light_accent.Button.border");
  EXPECT_EQ(layout_root("Workspace.TButton"), "XW.light_workspace.Button.border");
  for (const char* style : kFieldStyles) EXPECT_EQ(layout_root(style), "XW.light.Field") << style;
  app_->chrome().toggle_color_theme();
  EXPECT_EQ(layout_root("TButton"), "XW.dark.Button.border");
  EXPECT_EQ(image_count(), images) << "a switch creates no picture";
  // Fatal on failure, because the lines below dereference both maps.
  ASSERT_TRUE(app_->chrome().rounded_style_images().buttons && app_->chrome().rounded_style_images().fields);
  // Six is two modes times three kinds of button: plain, workspace and accent. Fields have one
  // kind, hence two entries.
  EXPECT_EQ(app_->chrome().rounded_style_images().buttons->size(), 6u);
  EXPECT_EQ(app_->chrome().rounded_style_images().fields->size(), 2u);
  // Three pictures per button: normal, one shared by active and pressed, and disabled. A field has
  // two, normal and disabled.
  for (const auto& [key, photos] : *app_->chrome().rounded_style_images().buttons) EXPECT_EQ(photos.size(), 3u) << key;
  for (const auto& [key, photos] : *app_->chrome().rounded_style_images().fields) EXPECT_EQ(photos.size(), 2u) << key;

  // A button's frame picture has the corner colour outside and the fill
  // inside, read back from Tk.
  const std::string normal = app_->chrome().rounded_style_images().buttons->at("dark_workspace").front().name();
  // A photo's "get" answers with three decimal numbers. At (0, 0) the pixel lies outside the
  // rounded corner; at (15, 15) it is in the fill, where 56 56 56 is #383838.
  EXPECT_EQ(eval({normal, "get", 0, 0}), "27 27 27");
  EXPECT_EQ(eval({normal, "get", 15, 15}), "56 56 56");
  // The last picture of a field is the disabled one: 230 233 236 is #e6e9ec, the colour
  // ButtonsAndFieldsShowThePictureOfTheirState expects on a disabled entry in light mode.
  EXPECT_EQ(eval({app_->chrome().rounded_style_images().fields->at("light").back().name(), "get", 15, 15}),
            "230 233 236");
}

// The colour a widget shows at (x, y) of its own window, as "#rrggbb".
std::string shown_colour(ui::Tk& tk, const std::string& widget, int x, int y) {
  // The capture reads what is on the screen, so the window is brought to the front and its pending
  // redraws are run before the pixels are taken.
  tk.eval({"raise", "."});
  tk.update();
  // Tk gives the id in hexadecimal with a 0x prefix, which stoul accepts in base 16.
  const unsigned long id = std::stoul(tk.eval({"winfo", "id", widget}), nullptr, 16);
  const int width = std::stoi(tk.eval({"winfo", "width", widget}));
  const int height = std::stoi(tk.eval({"winfo", "height", widget}));
  const std::string rgb = testing::capture_window_rgb(id, width, height);
  // A short capture or a point outside the widget gives "". That matches no colour, so
  // settled_colour() reads again instead of stopping.
  if (rgb.size() < static_cast<size_t>(width) * height * 3 || x >= width || y >= height) return "";
  // Pixels are packed row by row, three bytes each. In a widget 100 wide, the point (50, 4) starts
  // at byte (4 * 100 + 50) * 3 = 1350.
  const size_t at = (static_cast<size_t>(y) * width + x) * 3;
  char buf[8];
  // The casts keep bytes from 0x80 up from being sign-extended where char is signed; 0xff would
  // otherwise print as ffffffff. The buffer holds exactly "#", six digits and the terminator.
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<unsigned char>(rgb[at]),
                static_cast<unsigned char>(rgb[at + 1]), static_cast<unsigned char>(rgb[at + 2]));
  return buf;
}

// The colour shown once it is `expected`, or the last one read after a few
// seconds: a loaded machine can read the window between a state change and
// its redraw.
std::string settled_colour(ui::Tk& tk, const std::string& widget, int x, int y, const std::string& expected) {
  // A steady clock, so a change of the system time neither shortens nor extends the wait. The
  // first read comes before the deadline is looked at, so there is always a result to return.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string shown = shown_colour(tk, widget, x, y);
  while (shown != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    shown = shown_colour(tk, widget, x, y);
  }
  // Returns the colour and not a yes or no, so a failing EXPECT_EQ prints what was really on the
  // screen.
  return shown;
}

TEST_F(LookPixelsTest, ButtonsAndFieldsShowThePictureOfTheirState) {
  make();
  ui::Tk& tk = app_->tk();
  eval({"ttk::button", ".plain", "-text", "普通按钮"});
  eval({"ttk::button", ".accent", "-text", "主要按钮", "-style", "Accent.TButton"});
  eval({"ttk::entry", ".entry"});
  eval({"pack", ".plain", ".accent", ".entry", "-padx", 10, "-pady", 10});
  // The condition is never true, so this simply keeps the event loop running for 200 ms while the
  // widgets are laid out and drawn.
  testing::pump_until(tk, [] { return false; }, 200ms);
  // Samples halfway across and four pixels down, in the fill near the upper edge and away from the
  // caption in the middle.
  auto top_edge = [&](const std::string& w, const std::string& expected) {
    return settled_colour(tk, w, std::stoi(eval({"winfo", "width", w})) / 2, 4, expected);
  };
  struct Case {
    const char* states;  // after "!all"-style reset
    const char* plain;
    const char* accent;
  } cases[] = {{"", "#383838", "#1684d8"},
               {"focus", "#383838", "#1684d8"},
               {"active", "#464646", "#31a8ff"},
               {"pressed", "#464646", "#31a8ff"},
               // A disabled button stands on its surface, whose face is the
               // style's disabled background: the panel colour.
               {"disabled pressed", "#2b2b2b", "#2b2b2b"},
               {"disabled active", "#2b2b2b", "#2b2b2b"}};
  // Flags stay on a widget until they are negated, so each case first clears what the previous one
  // set.
  const ui::Obj all = ui::Obj::list({"!focus", "!active", "!pressed", "!disabled"});
  for (const Case& c : cases) {
    for (const char* w : {".plain", ".accent"}) {
      eval({w, "state", all});
      // The state command takes its flags as one list argument, so "disabled pressed" is split
      // into words and rebuilt as a Tcl list. The case without flags needs nothing after the
      // reset.
      if (*c.states) eval({w, "state", ui::Obj::list([&] {
                             std::vector<ui::Obj> words;
                             for (const auto& word : widgets::split_words(c.states)) words.push_back(word);
                             return words;
                           }())});
    }
    EXPECT_EQ(top_edge(".plain", c.plain), c.plain) << c.states;
    EXPECT_EQ(top_edge(".accent", c.accent), c.accent) << c.states;
  }
  // A read-only field shows its normal picture; only a disabled one changes.
  eval({".entry", "state", "readonly"});
  EXPECT_EQ(top_edge(".entry", "#1f1f1f"), "#1f1f1f");
  // Clears one flag and sets the other in a single call, so the entry is never without both.
  eval({".entry", "state", ui::Obj::list({"!readonly", "disabled"})});
  EXPECT_EQ(top_edge(".entry", "#303030"), "#303030");
  // The entry is still disabled here. The switch must therefore show the light mode's disabled
  // picture at once, without any change of state.
  app_->apply_color_theme("light", false);
  EXPECT_EQ(top_edge(".entry", "#e6e9ec"), "#e6e9ec");
  // The last case left the button disabled and active; the reset brings back its normal picture,
  // now in the light fill.
  eval({".plain", "state", all});
  EXPECT_EQ(top_edge(".plain", "#e3e3e3"), "#e3e3e3");
}

TEST_F(LookPixelsTest, EveryThemedButtonStandsOnItsSurfaceInBothModes) {
  make();
  ui::Tk& tk = app_->tk();
  eval({"ttk::button", ".plain", "-text", "普通按钮"});
  eval({"ttk::button", ".accent", "-text", "主要按钮", "-style", "Accent.TButton"});
  // A colour that belongs to neither palette. The button inside must take it from the frame behind
  // it, and the check would fail if the corner came from the mode's own colours.
  eval({"frame", ".card", "-background", "#123456", "-padx", 10, "-pady", 10});
  eval({"ttk::button", ".card.b", "-text", "卡片按钮"});
  eval({"pack", ".card.b"});
  eval({"pack", ".plain", ".accent", ".card", "-padx", 10, "-pady", 10});
  // Dark comes twice so that returning to a mode is checked as well as entering it.
  for (const char* mode : {"dark", "light", "dark"}) {
    app_->apply_color_theme(mode, false);
    testing::pump_until(tk, [] { return false; }, 200ms);
    // Read after the switch, because the palette follows the mode just applied.
    const std::string root = app_->chrome().theme_palette().root;
    // The base starts with a dot because a derived style's name ends in "." and the original name.
    // ".Accent.TButton" tells the accent button apart, as a plain ".TButton" ending would fit
    // both.
    const struct {
      const char* widget;
      const char* base;
      std::string corner;
    } cases[] = {{".plain", ".TButton", root}, {".accent", ".Accent.TButton", root}, {".card.b", ".TButton", "#123456"}};
    for (const auto& c : cases) {
      const std::string style = eval({c.widget, "cget", "-style"});
      EXPECT_TRUE(style.starts_with("XWSurface") && style.ends_with(c.base)) << mode << " " << style;
      // The derived style's background is what shows outside the rounded corners. It is checked
      // first as a setting and then as the pixel at (0, 0).
      EXPECT_EQ(lookup(style, "-background"), c.corner) << mode << " " << c.widget;
      EXPECT_EQ(settled_colour(tk, c.widget, 0, 0, c.corner), c.corner) << mode << " " << c.widget;
      EXPECT_GT(std::stoi(eval({"winfo", "reqwidth", c.widget})), 60) << "the text stays on the surface";
    }
  }
}

// The two install functions compare the word as it is and don't fold case: "Light" gives the dark
// elements here, though normalize_colour_mode() turns it into "light". A caller has to normalise
// the mode before passing it on.
TEST_F(LookTest, OnlyExactlyLightGivesTheLightElements) {
  make();
  struct Case {
    const char* mode;
    const char* button;
    const char* field;
  } cases[] = {{"light", "XW.light.Button.border", "XW.light.Field"},
               {"Light", "XW.dark.Button.border", "XW.dark.Field"},
               {"", "XW.dark.Button.border", "XW.dark.Field"},
               {"dark", "XW.dark.Button.border", "XW.dark.Field"}};
  for (const Case& c : cases) {
    RoundedStyleImages images;  // a store of its own: the elements exist already
    // ttk refuses to create an element twice in a theme, so a repeated install has to pass over
    // the names that exist and still set the layouts and fill the new store.
    install_rounded_button_styles(app_->tk(), images, c.mode);
    install_rounded_field_styles(app_->tk(), images, c.mode);
    EXPECT_EQ(layout_root("TButton"), c.button) << c.mode;
    EXPECT_EQ(layout_root("TSpinbox"), c.field) << c.mode;
    EXPECT_EQ(images.buttons->size(), 6u);
  }
}

// The names are taken before the app installs its styles. The install must carry on past the
// collision, lay out the styles and still keep a full set of pictures.
TEST_F(LookTest, ElementNamesAlreadyPresentDoNotStopTheFirstCall) {
  ProductImageApp::Hooks hooks;
  hooks.window_created = [](ui::Tk& tk) {
    // Elements belong to the theme in use when they are created, so the theme is chosen before the
    // names are taken.
    tk.eval({"ttk::style", "theme", "use", "clam"});
    tk.eval({"image", "create", "photo", "older", "-width", 4, "-height", 4});
    tk.eval({"ttk::style", "element", "create", "XW.dark.Button.border", "image", "older"});
    tk.eval({"ttk::style", "element", "create", "XW.light.Field", "image", "older"});
  };
  make(std::move(hooks));
  EXPECT_EQ(layout_root("TButton"), "XW.dark.Button.border");
  EXPECT_EQ(layout_root("TEntry"), "XW.dark.Field");
  EXPECT_EQ(app_->chrome().rounded_style_images().buttons->size(), 6u);
  EXPECT_EQ(app_->chrome().rounded_style_images().fields->size(), 2u);
  // The light field is the other name taken beforehand, so the switch has to reach that element
  // too.
  app_->chrome().toggle_color_theme();
  EXPECT_EQ(layout_root("TEntry"), "XW.light.Field");
}

// ---- colour mode application -------------------------------------------------------

TEST_F(LookTest, ModeWordsSavingAndTheColoursOfEachMode) {
  make();
  // Here the words go through apply_color_theme(), which normalises them: "LIGHT" gives light,
  // while "blue" and "" give dark. The order alternates, so each step is a real change of mode.
  struct Case {
    const char* mode;
    const char* theme;
    const char* arrow;
    const char* cursor;
  } cases[] = {{"LIGHT", "light", "#59636d", "#20252b"},
               {"blue", "dark", "#c8d0d8", "#ffffff"},
               {"light", "light", "#59636d", "#20252b"},
               {"", "dark", "#c8d0d8", "#ffffff"}};
  // Numbers the entries .later0, .later1 and so on. The option database is consulted when a widget
  // is created, so each mode needs a new one.
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    app_->apply_color_theme(c.mode, true);
    // The mode in use, the settings map and the file on disk must agree, and all three hold the
    // normalised word, not the one passed in.
    EXPECT_EQ(app_->chrome().ui_theme(), c.theme);
    EXPECT_EQ(app_->window_settings().settings().at("ui_theme"), c.theme);
    EXPECT_EQ(ojson::parse(testing::read_file(runtime_ / "settings.json"))["ui_theme"], c.theme);
    const ColourPalette p = theme_palette(c.theme);
    EXPECT_EQ(lookup("TEntry", "-arrowcolor"), c.arrow);
    EXPECT_EQ(lookup("TCombobox", "-insertcolor"), c.cursor);
    EXPECT_EQ(lookup("TButton", "-background", "disabled"), p.panel);
    EXPECT_EQ(lookup("TButton", "-foreground", "disabled"), p.disabled);
    EXPECT_EQ(lookup("TScrollbar", "-background", "pressed"), p.thumb_active);
    // The accent colour is the same in both modes.
    EXPECT_EQ(lookup("Accent.TButton", "-background"), "#1684d8");
    EXPECT_EQ(eval({".", "cget", "-background"}), p.root);
    // The log pane existed before the switch, so this shows it being recoloured in place, unlike
    // the entry made below.
    EXPECT_EQ(eval({".log", "cget", "-insertbackground"}), c.cursor);
    EXPECT_EQ(eval({".log", "cget", "-selectbackground"}), p.select);
    // Plain widgets made from now on take the cursor and list colours.
    const std::string later = ".later" + std::to_string(made++);
    eval({"entry", later});
    EXPECT_EQ(eval({later, "cget", "-insertbackground"}), c.cursor);
  }

  // Saving off: neither the map nor the file changes.
  const std::string file = testing::read_file(runtime_ / "settings.json");
  app_->apply_color_theme("light", false);
  EXPECT_EQ(app_->chrome().ui_theme(), "light");
  EXPECT_EQ(app_->window_settings().settings().at("ui_theme"), "dark");
  EXPECT_EQ(testing::read_file(runtime_ / "settings.json"), file);

  // The toggle goes both ways and saves.
  app_->chrome().toggle_color_theme();
  EXPECT_EQ(app_->chrome().ui_theme(), "dark");
  EXPECT_EQ(ojson::parse(testing::read_file(runtime_ / "settings.json"))["ui_theme"], "dark");
  app_->chrome().toggle_color_theme();
  EXPECT_EQ(app_->chrome().ui_theme(), "light");
  EXPECT_EQ(ojson::parse(testing::read_file(runtime_ / "settings.json"))["ui_theme"], "light");
}

TEST_F(LookTest, AnUnwritableSettingsFileLeavesTheModeAppliedSilently) {
  make();
  // A folder in the file's place: no rename can replace it, whoever runs.
  fs::remove(runtime_ / "settings.json");
  fs::create_directories(runtime_ / "settings.json" / "inside");
  EXPECT_NO_THROW(app_->apply_color_theme("light", true));
  EXPECT_EQ(app_->chrome().ui_theme(), "light");
  // The settings map takes the new mode even though the write to disk fails, so the running window
  // stays consistent.
  EXPECT_EQ(app_->window_settings().settings().at("ui_theme"), "light");
  EXPECT_EQ(lookup("TFrame", "-background"), "#f5f5f5");
  EXPECT_TRUE(dialogs_->calls.empty());
  EXPECT_TRUE(fs::is_directory(runtime_ / "settings.json"));
}

TEST_F(LookTest, WithoutALayoutAndWithPanesThatRefuseOrAreGone) {
  ProductImageApp::Hooks hooks;
  hooks.build_ui = [](ProductImageApp& app) {
    ui::Tk& tk = app.tk();
    // A pane that refuses text options, one that goes, and a good one.
    tk.eval({"ttk::frame", ".odd"});
    // A ttk::frame has no text options such as -insertbackground, so Tk answers the recolouring of
    // this pane with an error.
    app.set_widget(names::TEXT_PROMPT_TEXT, ".odd");
    tk.eval({"text", ".gone"});
    app.set_widget(names::LOG_TEXT, ".gone");
    tk.eval({"text", ".video"});
    // The pane that must still be coloured although the other two fail.
    app.set_widget(names::VIDEO_LOG_TEXT, ".video");
  };
  make(std::move(hooks));
  // The widget goes but its name stays registered with the app, so the recolouring meets a path
  // whose command no longer exists.
  eval({"destroy", ".gone"});
  EXPECT_NO_THROW(app_->apply_color_theme("light", false));
  EXPECT_EQ(eval({".video", "cget", "-background"}), "#ffffff");
  EXPECT_EQ(eval({".video", "cget", "-selectforeground"}), "#ffffff");
  EXPECT_EQ(eval({".video", "cget", "-insertbackground"}), "#20252b");
  EXPECT_EQ(lookup("TLabel", "-foreground"), "#252525");

  // Nothing built at all: the styles and the option database still follow.
  app_.reset();
  ProductImageApp::Hooks empty;
  // An explicit hook that builds nothing, since make() would put the log pane in place of an empty
  // one.
  empty.build_ui = [](ProductImageApp&) {};
  make(std::move(empty));
  EXPECT_NO_THROW(app_->apply_color_theme("light", false));
  EXPECT_EQ(lookup("TFrame", "-background"), "#f5f5f5");
  EXPECT_NO_THROW(app_->chrome().toggle_color_theme());
}

// ---- child windows -------------------------------------------------------------

class ChildWindowTest : public LookTest {
 protected:
  // A child window of plain and themed widgets, with a window nested in it.
  std::string child(const std::string& top) {
    eval({"toplevel", top});
    // Red is in neither palette, and an option given at creation beats the option database. A
    // label shows the palette's text colour only if the recolouring really reached it.
    eval({"label", top + ".label", "-text", "标签", "-foreground", "red"});
    eval({"entry", top + ".entry"});
    eval({"listbox", top + ".list"});
    eval({"text", top + ".text"});
    eval({"canvas", top + ".canvas"});
    eval({"frame", top + ".frame"});
    eval({"label", top + ".frame.label", "-foreground", "red"});
    eval({"ttk::button", top + ".button", "-text", "按钮"});
    // A toplevel inside another is still its child in the widget tree, so the walk has to go down
    // into it as well.
    eval({"toplevel", top + ".inner"});
    eval({"label", top + ".inner.label", "-foreground", "red"});
    return top;
  }
  // Compares each kind of widget with one palette: surfaces take the panel colour, while entry,
  // text and list take the field colour. The cursor is passed separately because it is not read
  // from the palette.
  void expect_look(const std::string& top, const ColourPalette& p, const std::string& cursor) {
    auto cget = [&](const std::string& w, const char* option) { return eval({w, "cget", option}); };
    EXPECT_EQ(cget(top, "-background"), p.panel);
    EXPECT_EQ(cget(top + ".label", "-background"), p.panel);
    EXPECT_EQ(cget(top + ".label", "-foreground"), p.text);
    for (const char* field : {".entry", ".text"}) {
      EXPECT_EQ(cget(top + field, "-background"), p.field) << field;
      EXPECT_EQ(cget(top + field, "-foreground"), p.text) << field;
      EXPECT_EQ(cget(top + field, "-insertbackground"), cursor) << field;
      EXPECT_EQ(cget(top + field, "-selectbackground"), p.select) << field;
      EXPECT_EQ(cget(top + field, "-selectforeground"), "#ffffff") << field;
    }
    EXPECT_EQ(cget(top + ".list", "-background"), p.field);
    EXPECT_EQ(cget(top + ".list", "-selectbackground"), p.select);
    EXPECT_EQ(cget(top + ".canvas", "-background"), p.panel);
    EXPECT_EQ(cget(top + ".frame", "-background"), p.panel);
    EXPECT_EQ(cget(top + ".frame.label", "-foreground"), p.text);
    EXPECT_EQ(cget(top + ".inner", "-background"), p.panel);
    EXPECT_EQ(cget(top + ".inner.label", "-foreground"), p.text);
    // The recolouring leaves themed widgets alone; the button only gets the
    // surface derived from its own style.
    const std::string style = cget(top + ".button", "-style");
    // An empty style is accepted too, for a button that hasn't been given its surface yet.
    EXPECT_TRUE(style.empty() || (style.starts_with("XWSurface") && style.ends_with(".TButton"))) << style;
  }
};

TEST_F(ChildWindowTest, PreparedWindowTakesTheLookCurrentAtIdle) {
  make();
  const std::string top = child(".child");
  // The palette returned is the one in force at the call, dark here, even if the window ends up in
  // another mode by the time its idle pass runs.
  const ColourPalette returned = app_->child_windows().prepare(top, "编辑", "500x300", 400, 200);
  EXPECT_EQ(returned, theme_palette("dark"));
  EXPECT_EQ(eval({"wm", "title", top}), "编辑");
  EXPECT_EQ(eval({"wm", "transient", top}), ".");
  EXPECT_EQ(eval({"wm", "minsize", top}), "400 200");
  // The mode changes before idle: the idle pass reads it when it runs.
  app_->chrome().set_ui_theme("light");
  idle();
  expect_look(top, theme_palette("light"), "#20252b");
  EXPECT_TRUE(dialogs_->calls.empty()) << "a missing icon file shows nothing";

  // A switch recolours it in place; so does preparing a second window.
  app_->apply_color_theme("dark", false);
  expect_look(top, theme_palette("dark"), "#ffffff");
  // Spoils the first window on purpose, so the check below shows that preparing the second one
  // recolours both.
  eval({top + ".label", "configure", "-foreground", "red"});
  const std::string second = child(".second");
  app_->child_windows().prepare(second, "第二个", "400x300", 300, 200);
  idle();
  expect_look(top, theme_palette("dark"), "#ffffff");
  expect_look(second, theme_palette("dark"), "#ffffff");
}

TEST_F(ChildWindowTest, AWidgetDestroyedDuringTheWalkStopsNothing) {
  make();
  const std::string top = child(".child");
  // Created in this order because Tk lists children in stacking order, which starts out as the
  // order of creation: .a is visited before .b, and .c after it.
  eval({"label", top + ".a"});
  eval({"frame", top + ".b"});
  eval({"label", top + ".b.inside"});
  eval({"label", top + ".c", "-foreground", "red"});
  // Recolouring ".a" destroys its sibling ".b", which the walk has listed.
  eval({"rename", top + ".a", top + ".a_widget"});
  // The widget's real command was moved to another name and this proc stands in its place. Any
  // call on .a first destroys .b and then passes its arguments on, so .a itself still works. The
  // script spells out ".child", so it must match the name given to child().
  app_->tk().eval_script(R"tcl(proc .child.a {args} {
      if {[winfo exists .child.b]} {destroy .child.b}
      uplevel 1 [list .child.a_widget {*}$args]
  })tcl");
  EXPECT_NO_THROW(app_->apply_color_theme("light", false));
  // Proves that the sibling really went during the walk; without that the checks below would show
  // nothing.
  EXPECT_EQ(eval({"winfo", "exists", top + ".b"}), "0");
  EXPECT_EQ(eval({top + ".c", "cget", "-foreground"}), "#252525");
  EXPECT_EQ(eval({top + ".inner.label", "cget", "-foreground"}), "#252525");
  eval({"rename", top + ".a", ""});
}

TEST_F(ChildWindowTest, AMissingIconFileShowsNothing) {
  make();
  // No icon file: the window keeps Tk's icon and nothing is shown.
  EXPECT_NO_THROW(app_->child_windows().prepare(child(".child"), "无图标", "300x200", 200, 100));
  EXPECT_TRUE(dialogs_->calls.empty());
  idle();
}

// ---- the wheel over choice and spin boxes ------------------------------------------

class WheelTest : public LookTest {
 protected:
  void SetUp() override {
    LookTest::SetUp();
    // Without this a run with no display would go on to build a window after the base fixture had
    // already skipped.
    if (IsSkipped()) return;
    make();
    // A page that scrolls on the wheel, through its window and "all".
    eval({"set", "::page", 0});
    eval({"set", "::selected", 0});
    // An event passes through a widget's own tag, its class, its window and then "all". Both later
    // tags count here, so ::page stays 0 only if the wheel is stopped at the box or its class.
    for (const char* tag : {"all", "."})
      for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"})
        eval({"bind", tag, event, "incr ::page"});
  }
  std::string box(const std::string& path, const std::vector<std::string>& values, const std::string& parent = ".") {
    std::vector<ui::Obj> items(values.begin(), values.end());
    eval({"ttk::combobox", path, "-values", ui::Obj::list(items)});
    // Counts the notifications a user's choice would send, which the tests compare with the number
    // of wheel steps.
    eval({"bind", path, "<<ComboboxSelected>>", "incr ::selected"});
    eval({"pack", path, "-in", parent});
    idle();
    return path;
  }
  // One step away from the user (up) or towards (down), by either event.
  void wheel(const std::string& w, bool up, bool x11 = false) {
    // Under X11 a wheel can arrive as presses of buttons 4 and 5 instead of <MouseWheel>, so both
    // forms are generated.
    if (x11)
      eval({"event", "generate", w, up ? "<Button-4>" : "<Button-5>"});
    else
      eval({"event", "generate", w, "<MouseWheel>", "-delta", up ? 120 : -120});
  }
  int selected() { return std::stoi(eval({"set", "::selected"})); }
};

TEST_F(WheelTest, ChoiceBoxStepsWithinItsListOneEventPerStep) {
  for (bool x11 : {false, true}) {
    SCOPED_TRACE(x11 ? "Button-4/5" : "MouseWheel");
    // Each kind of event gets its own box, since a widget path can't be created twice.
    const std::string c = box(x11 ? ".x" : ".c", {"A", "B", "C"});
    eval({c, "set", "B"});
    // Starts the count afresh for each pass, so the totals below hold for either kind of event.
    eval({"set", "::selected", 0});
    wheel(c, true, x11);
    EXPECT_EQ(eval({c, "get"}), "A");
    wheel(c, true, x11);
    EXPECT_EQ(eval({c, "get"}), "A");
    EXPECT_EQ(selected(), 2) << "an event also when the first stays";
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      wheel(c, false, x11);
      seen.push_back(eval({c, "get"}));
    }
    // From A, three steps down give B, C and C again: the list doesn't wrap round. Each step sends
    // its event, so the count goes from 2 to 5.
    EXPECT_EQ(seen, (std::vector<std::string>{"B", "C", "C"}));
    EXPECT_EQ(selected(), 5);
    // No selection counts as the first item.
    eval({c, "set", "未列出"});
    // The text matches no choice, so the step starts from the first one: down lands on B, and up
    // stays at A.
    wheel(c, false, x11);
    EXPECT_EQ(eval({c, "get"}), "B");
    eval({c, "set", "未列出"});
    wheel(c, true, x11);
    EXPECT_EQ(eval({c, "get"}), "A");
  }
  EXPECT_EQ(eval({"set", "::page"}), "0") << "the page behind never scrolled";
}

TEST_F(WheelTest, DisabledEmptyReadOnlyAndFlagDisabledBoxes) {
  const std::string disabled = box(".d", {"A", "B"});
  eval({disabled, "set", "A"});
  eval({disabled, "configure", "-state", "disabled"});
  const std::string empty = box(".e", {});
  // Text typed in by hand, with no list to step through, must survive the wheel.
  eval({empty, "set", "自填"});
  eval({"set", "::selected", 0});
  for (bool up : {true, false})
    for (bool x11 : {false, true}) {
      wheel(disabled, up, x11);
      wheel(empty, up, x11);
    }
  EXPECT_EQ(eval({disabled, "get"}), "A");
  EXPECT_EQ(eval({empty, "get"}), "自填");
  // A box that can't step sends no event either, in contrast to one already at the end of its
  // list.
  EXPECT_EQ(selected(), 0);

  const std::string readonly = box(".r", {"A", "B"});
  eval({readonly, "configure", "-state", "readonly"});
  eval({readonly, "current", 0});
  wheel(readonly, false);
  EXPECT_EQ(eval({readonly, "get"}), "B");
  // Disabled only by its state flags: "-state" still reads "normal".
  const std::string flagged = box(".f", {"A", "B"});
  eval({flagged, "current", 0});
  // The flag leaves the -state option unchanged, and the box still steps to B: the wheel goes by
  // the option and not by the flags.
  eval({flagged, "state", "disabled"});
  wheel(flagged, false, true);
  EXPECT_EQ(eval({flagged, "get"}), "B");
  // The disabled and empty boxes swallow the wheel as well, so the page doesn't scroll while the
  // pointer is over one.
  EXPECT_EQ(eval({"set", "::page"}), "0");
}

TEST_F(WheelTest, SpinBoxStepsLikeItsArrows) {
  eval({"set", "::commands", 0});
  eval({"ttk::spinbox", ".s", "-from", 1, "-to", 10, "-increment", 1, "-command", "incr ::commands"});
  eval({"pack", ".s"});
  idle();
  for (bool x11 : {false, true}) {
    eval({".s", "set", 5});
    wheel(".s", true, x11);
    EXPECT_EQ(eval({".s", "get"}), "6");
    eval({".s", "set", 5});
    wheel(".s", false, x11);
    EXPECT_EQ(eval({".s", "get"}), "4");
  }
  // Two passes with one step up and one down make four runs. Setting the value with "set" doesn't
  // run the command, so it adds nothing.
  EXPECT_EQ(eval({"set", "::commands"}), "4") << "its command runs as after an arrow";
  eval({".s", "set", 10});
  wheel(".s", true);
  EXPECT_EQ(eval({".s", "get"}), "10") << "its upper limit holds";
  eval({".s", "set", 5});
  // The value is in the middle of the range, so it could move either way; staying at 5 is due to
  // the disabled state and not to a limit.
  eval({".s", "configure", "-state", "disabled"});
  wheel(".s", true);
  wheel(".s", false, true);
  EXPECT_EQ(eval({".s", "get"}), "5");
  EXPECT_EQ(eval({"set", "::page"}), "0");
}

TEST_F(WheelTest, BoxesOfAChildWindowOpenedLaterAnswerTheSame) {
  eval({"toplevel", ".later"});
  app_->child_windows().prepare(".later", "稍后", "300x200", 200, 100);
  // The window tag of this box is .later and not ".", so a wheel event that got through would be
  // counted by the binding on "all".
  const std::string c = box(".later.c", {"A", "B"}, ".later");
  eval({c, "current", 0});
  wheel(c, false, true);
  EXPECT_EQ(eval({c, "get"}), "B");
  EXPECT_EQ(selected(), 1);
  EXPECT_EQ(eval({"set", "::page"}), "0");
}

// ---- the whole window in each mode, for a person to look at ---------------------

// The window "." as it is on the screen, as a PNG.
std::string capture_png(ui::Tk& tk) {
  const unsigned long id = std::stoul(tk.eval({"winfo", "id", "."}), nullptr, 16);
  const int width = std::stoi(tk.eval({"winfo", "width", "."}));
  const int height = std::stoi(tk.eval({"winfo", "height", "."}));
  const std::string rgb = testing::capture_window_rgb(id, width, height);
  // An empty result means the capture isn't ready, and the screenshot test polls until it gets
  // something.
  if (rgb.empty()) return {};
  imaging::ensure_image_library();
  // The image refers to the bytes in rgb without copying them, so the encoding has to finish while
  // that string is alive, as it does within this statement.
  return imaging::encode_png(
      vips::VImage::new_from_memory(const_cast<char*>(rgb.data()), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR));
}

TEST_F(LookPixelsTest, ScreenshotsOfTheWholeWindowInEachMode) {
  ProductImageApp::Options options;
  options.runtime_dir = runtime_.path();
  options.dialogs = dialogs_;
  options.open_file = [](const fs::path&) {};
  app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
  const char* dir_env = std::getenv("KESTRUNE_TEST_ARTEFACTS");
  // An unset or empty variable falls back to test_artefacts under the current folder.
  const fs::path dir = dir_env && *dir_env ? fs::path(dir_env) : fs::current_path() / "test_artefacts";
  fs::create_directories(dir);
  // A fixed size at the screen's origin gives both modes pictures of the same size.
  eval({"wm", "geometry", ".", "1400x900+0+0"});
  for (const char* mode : {"dark", "light"}) {
    app_->apply_color_theme(mode, false);
    testing::pump_until(app_->tk(), [] { return false; }, 600ms);
    // Empty until the window is wholly on the screen.
    std::string png;
    // The assignment inside the condition keeps the capture that ended the wait, so the picture
    // needn't be taken again.
    testing::pump_until(app_->tk(), [&] { return !(png = capture_png(app_->tk())).empty(); }, 20s);
    // Stops here if the wait ran out, so an empty file is never written as a screenshot.
    ASSERT_FALSE(png.empty()) << mode;
    const fs::path file = dir / (std::string("main_window_") + mode + ".png");
    testing::write_file(file, png);
    std::cout << "screenshot: " << file.string() << "\n";
  }
  // The header and the workspace follow the last mode.
  EXPECT_EQ(eval({app_->widget(names::HEADER_BAR).value(), "cget", "-background"}), "#f5f5f5");
  EXPECT_EQ(eval({app_->widget(names::HEADER_BRAND_LABEL).value(), "cget", "-foreground"}), "#252525");
  EXPECT_EQ(eval({app_->pages().customer_service_button()->path(), "cget", "-background"}), "#f5f5f5");
}

}  // namespace
}  // namespace kestrune
