// The borderless main window under Xvfb without a window manager: the bar's
// widgets and colours, the caption glyphs, maximise and restore, the own
// moving and resizing paths and the taskbar registration's states.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "chrome_fixture.h"
#include "core/app_identity.h"
#include "images/image_fixtures.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/look.h"
#include "support/skips.h"

#include <fmt/format.h>

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::ChromeWindowTest;

class TitleBarTest : public ChromeWindowTest {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
  }
  // The glyph items of a caption button: their types, and the colour of the first.
  std::vector<std::string> glyph_types(const std::string& canvas) {
    std::vector<std::string> out;
    for (const auto& item : widgets::split_words(eval({canvas, "find", "withtag", "icon"})))
      out.push_back(eval({canvas, "type", item}));
    return out;
  }
  std::string glyph_colour(const std::string& canvas) {
    const auto items = widgets::split_words(eval({canvas, "find", "withtag", "icon"}));
    if (items.empty()) return "";
    const std::string option = eval({canvas, "type", items[0]}) == "line" ? "-fill" : "-outline";
    return eval({canvas, "itemcget", items[0], option});
  }
  std::pair<double, double> glyph_centre(const std::string& canvas) {
    auto b = widgets::split_words(eval({canvas, "bbox", "icon"}));
    return {(std::stod(b.at(0)) + std::stod(b.at(2))) / 2, (std::stod(b.at(1)) + std::stod(b.at(3))) / 2};
  }
};

TEST_F(TitleBarTest, BarKeeps36PixelsAndOnlyItsTitleWidens) {
  make();
  settle_normal("1300x860+60+40");
  const std::string bar = w(chrome::CUSTOM_TITLEBAR);
  EXPECT_NE(eval({"grid", "info", bar}).find("-column 0 -row 0"), std::string::npos) << eval({"grid", "info", bar});
  EXPECT_EQ(winfo("height", bar), 36);
  EXPECT_EQ(eval({w(chrome::TITLEBAR_TEXT), "cget", "-text"}), APP_TITLE);
  for (auto name : {chrome::TITLEBAR_MIN_BTN, chrome::TITLEBAR_MAX_BTN, chrome::TITLEBAR_CLOSE_BTN}) {
    EXPECT_EQ(winfo("width", w(name)), 46) << name;
    EXPECT_EQ(eval({w(name), "cget", "-cursor"}), "hand2");
  }
  const int title_width = winfo("width", w(chrome::TITLEBAR_TEXT));
  const int close_gap = winfo("width", bar) - winfo("x", w(chrome::TITLEBAR_CLOSE_BTN));
  eval({"wm", "geometry", ".", "1500x860+60+40"});
  // The bar's rows are laid out again once the wider window is drawn.
  ASSERT_TRUE(pump_until([&] { return winfo("width") == 1500; }, 30s));
  eval({"update", "idletasks"});
  EXPECT_EQ(winfo("height", bar), 36);
  EXPECT_EQ(winfo("width", w(chrome::TITLEBAR_TEXT)), title_width + 200);
  EXPECT_EQ(winfo("width", bar) - winfo("x", w(chrome::TITLEBAR_CLOSE_BTN)), close_gap);
}

TEST_F(TitleBarTest, InitialsStandInForAMissingOrBrokenIcon) {
  for (const char* bytes : {"", "no picture"}) {
    if (*bytes) testing::write_file(runtime_.path() / "app_icon.png", bytes);
    make();
    const std::string icon = w(chrome::TITLEBAR_ICON);
    EXPECT_EQ(eval({icon, "cget", "-text"}), "XW");
    EXPECT_EQ(eval({icon, "cget", "-foreground"}), UI_ACCENT);
    EXPECT_FALSE(app_->chrome().titlebar_icon_photo().has_value());
    // The initials keep the accent in the other look as well.
    app_->apply_color_theme("light", false);
    EXPECT_EQ(eval({icon, "cget", "-foreground"}), UI_ACCENT);
    EXPECT_EQ(eval({icon, "cget", "-background"}), theme_palette("light").title);
    app_.reset();
  }
  testing::write_file(runtime_.path() / "app_icon.png", testing::png_of(testing::photo(64, 48)));
  make();
  ASSERT_TRUE(app_->chrome().titlebar_icon_photo().has_value());
  EXPECT_EQ(eval({w(chrome::TITLEBAR_ICON), "cget", "-image"}), app_->chrome().titlebar_icon_photo()->name());
  EXPECT_LE(std::stoi(eval({"image", "width", app_->chrome().titlebar_icon_photo()->name()})), 20);
}

// The sizes of the pictures in a window's _NET_WM_ICON, in order.
std::vector<std::pair<long, long>> net_wm_icon_sizes(unsigned long window) {
  std::vector<std::pair<long, long>> sizes;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return sizes;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1L << 24, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at + 2 <= count;) {
      const long width = static_cast<long>(values[at]), height = static_cast<long>(values[at + 1]);
      sizes.emplace_back(width, height);
      at += 2 + static_cast<unsigned long>(width * height);
    }
  }
  if (data) XFree(data);
  XCloseDisplay(display);
  return sizes;
}

TEST_F(TitleBarTest, TheShippedIconSitsOnTheTitleBarAndOnTheWindowAtEverySize) {
  const std::filesystem::path built = std::filesystem::path(KESTRUNE_APP_BINARY).parent_path();
  for (const char* file : {"app_icon.ico", "app_icon.png"}) {
    ASSERT_TRUE(std::filesystem::exists(built / file)) << "the build renders " << file;
    std::filesystem::copy_file(built / file, runtime_.path() / file);
  }
  make();
  ASSERT_TRUE(pump_until([&] { return eval({"winfo", "ismapped", "."}) == "1"; }));
  const std::string icon = w(chrome::TITLEBAR_ICON);
  EXPECT_EQ(eval({icon, "cget", "-text"}), "") << "a picture, not the initials";
  ASSERT_TRUE(app_->chrome().titlebar_icon_photo().has_value());
  EXPECT_EQ(eval({icon, "cget", "-image"}), app_->chrome().titlebar_icon_photo()->name());
  // The bar's photo has its fitted size from the start; its pixels are
  // fitted on a worker once the bar shows, and then fill the middle.
  const std::string photo = app_->chrome().titlebar_icon_photo()->name();
  EXPECT_TRUE(pump_until([&] { return eval({photo, "transparency", "get", 10, 10}) == "0"; }))
      << "the icon's pixels never came";
  const unsigned long wrapper = testing::parent_window(std::stoul(eval({"winfo", "id", "."}), nullptr, 0));
  ASSERT_TRUE(testing::wait_for_property(wrapper, "_NET_WM_ICON", 5000));
  const std::vector<std::pair<long, long>> expected = {{256, 256}, {128, 128}, {64, 64}, {48, 48},
                                                        {32, 32},   {24, 24},   {16, 16}};
  EXPECT_EQ(net_wm_icon_sizes(wrapper), expected);
}

TEST_F(TitleBarTest, HoverColoursAreFixedInBothLooks) {
  make();
  app_->tk().update();
  const std::string close = w(chrome::TITLEBAR_CLOSE_BTN), min = w(chrome::TITLEBAR_MIN_BTN);
  const std::string max = w(chrome::TITLEBAR_MAX_BTN);
  for (const char* mode : {"dark", "light"}) {
    SCOPED_TRACE(mode);
    app_->apply_color_theme(mode, false);
    const ColourPalette p = theme_palette(mode);
    EXPECT_EQ(eval({w(chrome::CUSTOM_TITLEBAR), "cget", "-background"}), p.title);
    EXPECT_EQ(eval({w(chrome::TITLEBAR_TEXT), "cget", "-foreground"}), p.title_text);
    eval({"event", "generate", close, "<Enter>"});
    EXPECT_EQ(eval({close, "cget", "-background"}), "#c42b1c");
    EXPECT_EQ(glyph_colour(close), "#ffffff");
    eval({"event", "generate", close, "<Leave>"});
    EXPECT_EQ(eval({close, "cget", "-background"}), p.title);
    EXPECT_EQ(glyph_colour(close), p.title_text);
    for (const std::string& button : {min, max}) {
      eval({"event", "generate", button, "<Enter>"});
      EXPECT_EQ(eval({button, "cget", "-background"}), "#414141") << button;
      EXPECT_EQ(glyph_colour(button), p.title_text);
      eval({"event", "generate", button, "<Leave>"});
      EXPECT_EQ(eval({button, "cget", "-background"}), p.title);
    }
    EXPECT_EQ(eval({min, "cget", "-background"}), p.title) << "hovering one button paints no other";
  }
}

TEST_F(TitleBarTest, EachButtonDrawsItsGlyphAroundTheCentre) {
  make();
  settle_normal();
  const std::string min = w(chrome::TITLEBAR_MIN_BTN), max = w(chrome::TITLEBAR_MAX_BTN);
  const std::string close = w(chrome::TITLEBAR_CLOSE_BTN);
  EXPECT_EQ(glyph_types(min), (std::vector<std::string>{"line"}));
  EXPECT_EQ(glyph_types(max), (std::vector<std::string>{"rectangle"}));
  EXPECT_EQ(glyph_types(close), (std::vector<std::string>{"line", "line"}));
  for (const std::string& canvas : {min, max, close}) {
    auto [x, y] = glyph_centre(canvas);
    EXPECT_NEAR(x, 23, 1.5) << canvas;
    EXPECT_NEAR(y, 18, 1.5) << canvas;
  }
  // Maximised, the button shows the restore glyph, not hovered.
  eval({"event", "generate", max, "<Enter>"});
  app_->chrome().toggle_window_maximize();
  EXPECT_EQ(glyph_types(max), (std::vector<std::string>{"rectangle", "line"}));
  EXPECT_EQ(eval({max, "cget", "-background"}), theme_palette("dark").title);
  app_->chrome().toggle_window_maximize();
  EXPECT_EQ(glyph_types(max), (std::vector<std::string>{"rectangle"}));
}

// The work area is a property of the root window: set by one test on a shared
// display, it would move the maximised window of another running beside it.
class MaximiseTest : public TitleBarTest {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::use_private_display(env_), "no Xvfb");
    TitleBarTest::SetUp();
  }
  void TearDown() override {
    if (Display* d = XOpenDisplay(nullptr)) {
      XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False));
      XCloseDisplay(d);
    }
  }
  testing::EnvGuard env_;
};

TEST_F(MaximiseTest, FillsTheScreenWithoutAWorkAreaAndRestoresTheGeometryReadBefore) {
  make();
  settle_normal("1300x860+-40+120");
  const std::string before = eval({"wm", "geometry", "."});
  EXPECT_EQ(before, "1300x860+-40+120");
  app_->chrome().toggle_window_maximize();
  EXPECT_TRUE(app_->chrome().window_maximized());
  const std::string screen = fmt::format("{}x{}+0+0", winfo("screenwidth"), winfo("screenheight"));
  EXPECT_TRUE(pump_until([&] { return eval({"wm", "geometry", "."}) == screen; }, 20s)) << eval({"wm", "geometry", "."});
  app_->chrome().toggle_window_maximize();
  EXPECT_FALSE(app_->chrome().window_maximized());
  EXPECT_TRUE(pump_until([&] { return eval({"wm", "geometry", "."}) == before; }, 20s)) << eval({"wm", "geometry", "."});
  // Restoring without a saved geometry leaves the window where it is.
  app_->chrome().toggle_window_maximize();
  app_->chrome().set_restore_geometry(std::nullopt);
  pump_for(50ms);
  const std::string maximised = eval({"wm", "geometry", "."});
  app_->chrome().toggle_window_maximize();
  pump_for(50ms);
  EXPECT_FALSE(app_->chrome().window_maximized());
  EXPECT_EQ(eval({"wm", "geometry", "."}), maximised);
  // The start-up maximise leaves a maximised window and its saved geometry alone.
  app_->chrome().toggle_window_maximize();
  app_->chrome().set_restore_geometry("1200x800+5+5");
  app_->chrome().maximize_on_startup();
  EXPECT_EQ(app_->chrome().restore_geometry(), "1200x800+5+5");
}

TEST_F(MaximiseTest, UsesTheWorkAreaOfTheCurrentDesktop) {
  make();
  settle_normal();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  long area[] = {0, 30, 1500, 900};
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(area), 4);
  XCloseDisplay(d);
  app_->chrome().toggle_window_maximize();
  pump_until([&] { return box() == chrome::WindowBox{0, 30, 1500, 900}; });
  EXPECT_EQ(box(), (chrome::WindowBox{0, 30, 1500, 900}));
}

class OwnMoveAndResizeTest : public TitleBarTest {
 protected:
  // A pointer event at a screen position, through the bindings.
  void pointer(const std::string& widget, const char* event, int x_root, int y_root, bool button1 = false) {
    ui::Words words{"event", "generate", widget, event, "-rootx", x_root, "-rooty", y_root,
                    "-x", x_root - winfo("rootx", widget), "-y", y_root - winfo("rooty", widget)};
    if (button1) words.insert(words.end(), {"-state", 256});
    eval(words);
  }
  void settle_geometry(const chrome::WindowBox& expected) {
    pump_until([&] { return box() == expected; }, 20s);
  }
};

TEST_F(OwnMoveAndResizeTest, DraggingTheTitleMovesTheWindowUnlessMaximised) {
  make();
  settle_normal("1300x860+200+100");
  const std::string title = w(chrome::TITLEBAR_TEXT);
  // Motion before any press moves nothing.
  pointer(title, "<Motion>", 600, 300, true);
  EXPECT_EQ(eval({"wm", "geometry", "."}), "1300x860+200+100");
  pointer(title, "<ButtonPress-1>", 400, 115);
  pointer(title, "<Motion>", 160, 135, true);
  EXPECT_EQ(eval({"wm", "geometry", "."}), "1300x860+-40+120");
  pointer(title, "<ButtonRelease-1>", 160, 135);
  settle_geometry({-40, 120, 1300, 860});
  // A press and drag on a caption button moves nothing.
  const std::string min = w(chrome::TITLEBAR_MIN_BTN);
  eval({"bind", min, "<Button-1>", ""});  // no minimising in the middle of the test
  pointer(min, "<ButtonPress-1>", winfo("rootx", min) + 20, 135);
  pointer(min, "<Motion>", winfo("rootx", min) + 120, 300, true);
  pointer(min, "<ButtonRelease-1>", winfo("rootx", min) + 120, 300);
  EXPECT_EQ(eval({"wm", "geometry", "."}), "1300x860+-40+120");
  // Maximised: the press takes no offset and motion moves nothing.
  app_->chrome().toggle_window_maximize();
  const std::string maximised = eval({"wm", "geometry", "."});
  app_->chrome().cancel_title_drag();
  pointer(title, "<ButtonPress-1>", 400, 15);
  pointer(title, "<Motion>", 500, 200, true);
  EXPECT_EQ(eval({"wm", "geometry", "."}), maximised);
  EXPECT_FALSE(app_->chrome().title_drag_offset().has_value());
}

TEST_F(OwnMoveAndResizeTest, EdgeBandsShowCursorsAndDragsResizeWithinTheMinimum) {
  make();
  settle_normal("1400x900+100+50");
  const std::string body = ".body";
  // Cursors over the bands, and the default one back inside.
  pointer(body, "<Motion>", 100 + 3, 50 + 450);
  EXPECT_EQ(eval({".", "cget", "-cursor"}), "sb_h_double_arrow");
  pointer(body, "<Motion>", 100 + 700, 50 + 450);
  EXPECT_EQ(eval({".", "cget", "-cursor"}), "");
  pointer(body, "<Motion>", 100 + 1396, 50 + 896);
  EXPECT_EQ(eval({".", "cget", "-cursor"}), "bottom_right_corner");
  pointer(w(chrome::TITLEBAR_TEXT), "<Motion>", 100 + 1396 - 160, 50 + 3);
  EXPECT_EQ(eval({".", "cget", "-cursor"}), "sb_v_double_arrow");

  // The right edge dragged 300 pixels left stops at 1180; the left edge stays.
  pointer(body, "<ButtonPress-1>", 100 + 1397, 500);
  EXPECT_EQ(app_->chrome().resize_edge(), "e");
  pointer(body, "<Motion>", 100 + 1097, 500, true);
  pointer(body, "<ButtonRelease-1>", 100 + 1097, 500);
  EXPECT_EQ(app_->chrome().resize_edge(), "");
  EXPECT_FALSE(app_->chrome().resize_start().has_value());
  settle_geometry({100, 50, 1180, 900});
  EXPECT_EQ(box(), (chrome::WindowBox{100, 50, 1180, 900}));

  // The top band over the title bar: the bar's drag runs first, the resize wins.
  pointer(w(chrome::TITLEBAR_TEXT), "<ButtonPress-1>", 400, 50 + 2);
  pointer(w(chrome::TITLEBAR_TEXT), "<Motion>", 400, 50 + 2 - 100, true);
  pointer(w(chrome::TITLEBAR_TEXT), "<ButtonRelease-1>", 400, 50 + 2 - 100);
  settle_geometry({100, -50, 1180, 1000});
  EXPECT_EQ(box(), (chrome::WindowBox{100, -50, 1180, 1000}));

  // Maximised: no cursor, no resize.
  app_->chrome().toggle_window_maximize();
  pump_for(30ms);
  const chrome::WindowBox maximised = box();
  pointer(body, "<Motion>", maximised.x + 2, maximised.y + 400);
  EXPECT_EQ(eval({".", "cget", "-cursor"}), "");
  pointer(body, "<ButtonPress-1>", maximised.x + 2, maximised.y + 400);
  EXPECT_EQ(app_->chrome().resize_edge(), "");
}

// A window-system layer that counts what it is asked and can refuse.
class CountingNativeWindow : public ui::NativeWindow {
 public:
  int undecorated = 0;
  int failures_left = 0;
  void set_undecorated() override {
    if (failures_left > 0) {
      --failures_left;
      throw Error("no wrapper yet");
    }
    ++undecorated;
  }
  void mark_normal_window() override {}
  std::optional<ui::ScreenRect> work_area() override { return std::nullopt; }
  bool supports_moveresize() override { return false; }
  void begin_moveresize(int, int, ui::MoveResize) override {}
  void set_theme_variant(bool) override {}
};

struct TaskbarCase {
  const char* name;
  int failures;
  int map_burst;
};

// One window per process: Tk keeps the display's focus window across main
// windows, and a forced focus after an earlier main window went can read
// that window's freed record.
class TaskbarRegistrationTest : public TitleBarTest, public ::testing::WithParamInterface<TaskbarCase> {};

TEST_P(TaskbarRegistrationTest, AppliesOnceWhateverTriggersIt) {
  const TaskbarCase c = GetParam();
  make();
  auto counting = std::make_unique<CountingNativeWindow>();
  CountingNativeWindow* native = counting.get();
  native->failures_left = c.failures;
  app_->chrome().set_native_window(std::move(counting));
  for (int i = 0; i < c.map_burst; ++i) app_->chrome().schedule_taskbar_registration();
  if (c.failures) {
    app_->chrome().ensure_taskbar_window();
    EXPECT_FALSE(app_->chrome().taskbar_style_applied());
    EXPECT_FALSE(app_->chrome().taskbar_style_busy());
  }
  pump_for(700ms);
  EXPECT_TRUE(app_->chrome().taskbar_style_applied());
  EXPECT_FALSE(app_->chrome().taskbar_style_busy());
  EXPECT_EQ(native->undecorated, 1) << "one withdrawal, one re-show";
  EXPECT_EQ(eval({"wm", "state", "."}), "normal");
  EXPECT_EQ(eval({"winfo", "ismapped", "."}), "1");
  // Called while it runs (from the idle work it processes): nothing.
  app_->chrome().set_taskbar_state(false, true);
  app_->chrome().ensure_taskbar_window();
  EXPECT_EQ(native->undecorated, 1);
  EXPECT_TRUE(app_->chrome().taskbar_style_busy());
  app_->chrome().set_taskbar_state(true, false);
}

INSTANTIATE_TEST_SUITE_P(Triggers, TaskbarRegistrationTest,
                         ::testing::Values(TaskbarCase{"FirstAttemptSucceeds", 0, 0},
                                           TaskbarCase{"BurstOfMapEvents", 0, 6},
                                           TaskbarCase{"FailureBeforeTheHints", 1, 0}),
                         [](const ::testing::TestParamInfo<TaskbarCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// The window's registration at start asks for the frame variant of its
// look, on the wrapper the window manager reads, and every change of look
// follows.
TEST_F(TitleBarTest, TheFrameVariantFollowsTheLookFromTheRegistrationOn) {
  make();
  app_->tk().update();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window parent = testing::parent_window(std::stoul(eval({"winfo", "id", "."}), nullptr, 16));
  auto variant = [&]() -> std::optional<std::string> {
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, parent, XInternAtom(d, "_GTK_THEME_VARIANT", False), 0, 16, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success || !data)
      return std::nullopt;
    std::string text(reinterpret_cast<char*>(data), count);
    XFree(data);
    return text;
  };
  ASSERT_EQ(app_->chrome().ui_theme(), "dark");
  // The start's own registration, as the program schedules it.
  ASSERT_TRUE(pump_until([&] { return app_->chrome().taskbar_style_applied(); }));
  EXPECT_EQ(variant(), "dark");
  app_->apply_color_theme("light", false);
  EXPECT_EQ(variant(), "light");
  app_->apply_color_theme("dark", false);
  EXPECT_EQ(variant(), "dark");
  // The registration shows the window again; the test ends with it shown.
  EXPECT_TRUE(pump_until([&] { return eval({"winfo", "ismapped", "."}) == "1"; }));
  XCloseDisplay(d);
}

}  // namespace
}  // namespace kestrune
