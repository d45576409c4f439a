// The window-system layer: the work area and client-message encodings from
// raw values, and under Xvfb the hints as another X client reads them back.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <tk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tk_fixture.h"
#include "ui/input_contexts.h"
#include "ui/native_window.h"

namespace kestrune::ui {
namespace {

TEST(NativeWindowEncodingTest, WorkAreaIsTheCurrentDesktopsEntry) {
  const std::vector<long> two{0, 0, 1920, 1040, 0, 24, 1920, 1056};
  EXPECT_EQ(work_area_from_properties(two, std::nullopt), (ScreenRect{0, 0, 1920, 1040}));
  EXPECT_EQ(work_area_from_properties(two, 0), (ScreenRect{0, 0, 1920, 1040}));
  EXPECT_EQ(work_area_from_properties(two, 1), (ScreenRect{0, 24, 1920, 1056}));
  EXPECT_EQ(work_area_from_properties(two, 2), std::nullopt) << "a desktop past the list";
  EXPECT_EQ(work_area_from_properties(two, -1), std::nullopt);
  EXPECT_EQ(work_area_from_properties({}, 0), std::nullopt) << "no property";
  const std::vector<long> short_list{0, 0, 1920};
  EXPECT_EQ(work_area_from_properties(short_list, 0), std::nullopt);
  const std::vector<long> empty_area{0, 0, 0, 1040};
  EXPECT_EQ(work_area_from_properties(empty_area, 0), std::nullopt);
}

TEST(NativeWindowEncodingTest, ClientMessagesCarryPointerDirectionButtonAndSource) {
  EXPECT_EQ(moveresize_message(640, -12, MoveResize::move), (std::array<long, 5>{640, -12, 8, 1, 1}));
  EXPECT_EQ(moveresize_message(1, 2, MoveResize::size_bottomright), (std::array<long, 5>{1, 2, 4, 1, 1}));
  EXPECT_EQ(moveresize_message(1, 2, MoveResize::size_topleft)[2], 0);
  EXPECT_EQ(moveresize_message(1, 2, MoveResize::size_left)[2], 7);
  // Functions and decorations flagged, all functions, no decorations.
  EXPECT_EQ(undecorated_motif_hints(), (std::array<long, 5>{3, 1, 0, 0, 0}));
}

// Xlib's compose table is kept in the program's own private folder unless
// the seller's session names a cache folder already.
TEST(ComposeCacheTest, ThePrivateFolderServesUnlessOneIsNamed) {
  struct Case {
    const char* what;
    std::optional<std::string> named;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"none named", std::nullopt, true}, {"named empty", "", true}, {"named", "/elsewhere/cache", false}};
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::EnvGuard env;
    env.set("XCOMPOSECACHE", c.named);
    const std::filesystem::path folder = dir / "local" / "compose-cache";
    use_compose_cache(folder);
    const char* now = std::getenv("XCOMPOSECACHE");
    ASSERT_NE(now, nullptr) << c.what;
    EXPECT_EQ(std::string(now), c.ours ? folder.string() : *c.named) << c.what;
    EXPECT_EQ(std::filesystem::is_directory(folder), c.ours) << c.what;
    if (c.ours) {
      EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all)
          << c.what;
    }
  }
}

// A key event from the server's side to `field`, which Tk filters through the
// field's input context (when it has one) and reads with it; what the field
// holds after.
std::string type_x_into(Tk& tk, const std::string& field) {
  tk.eval({"focus", "-force", field});
  tk.eval({"update"});
  Display* display = Tk_Display(Tk_MainWindow(tk.interp()));
  XKeyEvent key{};
  key.type = KeyPress;
  key.display = display;
  key.window = std::stoul(tk.eval({"winfo", "id", field}), nullptr, 0);
  key.root = DefaultRootWindow(display);
  key.same_screen = True;
  key.keycode = XKeysymToKeycode(display, XK_x);
  XSendEvent(display, key.window, True, KeyPressMask, reinterpret_cast<XEvent*>(&key));
  XSync(display, False);
  tk.eval({"update"});
  return tk.eval({field, "get"});
}

// Tk's display gets one input method: the two more that Xlib's answer to Tk's
// registration for one would open each parse the Compose file again. Keys
// still reach a field through the one it has.
TEST(InputMethodTest, TksDisplayGetsOneInputMethodThatTakesKeys) {
  testing::EnvGuard env;
  KESTRUNE_NEED_DISPLAY(kestrune::testing::use_private_display(env), "no Xvfb");
  open_input_method_once();
  const int before = input_method_open_count();
  auto tk = bare_tk();
  EXPECT_EQ(input_method_open_count() - before, 1);
  tk->eval({"wm", "deiconify", "."});
  tk->eval({"entry", ".field"});
  tk->eval({"pack", ".field"});
  tk->eval({"update"});
  EXPECT_EQ(type_x_into(*tk, ".field"), "x");
}

// The windows built before `.` first maps get no input context until then;
// after, a field built before takes its keys through one.
TEST(InputMethodTest, ContextsWaitForTheFirstMapOfTheMainWindow) {
  testing::EnvGuard env;
  KESTRUNE_NEED_DISPLAY(kestrune::testing::use_private_display(env), "no Xvfb");
  auto tk = bare_tk();
  defer_input_contexts_until_mapped(*tk);
  tk->eval({"entry", ".field"});
  tk->eval({"pack", ".field"});
  tk->eval({"update"});
  EXPECT_EQ(tk->eval({"tk", "useinputmethods"}), "0") << "withdrawn: no window has had one made";
  tk->eval({"wm", "deiconify", "."});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tk->eval({"tk", "useinputmethods"}) != "1" && std::chrono::steady_clock::now() < deadline)
    tk->eval({"update"});
  EXPECT_EQ(tk->eval({"tk", "useinputmethods"}), "1") << "from the first map on";
  EXPECT_EQ(type_x_into(*tk, ".field"), "x");
}

// With the open held back, Tk's display has no input method until `.` has
// first mapped; then it opens one, once, and keys reach a field built before
// through it.
TEST(InputMethodTest, TheHeldBackOpenComesAfterTheFirstMap) {
  testing::EnvGuard env;
  // A display Tk has not opened yet: it keeps every connection it made.
  static kestrune::testing::PrivateDisplay own("1600x1000x24");
  KESTRUNE_NEED_DISPLAY(own.ok(), "no Xvfb");
  env.set("DISPLAY", own.name());
  open_input_method_once();
  defer_input_method_until_mapped();
  const int before = input_method_open_count();
  auto tk = bare_tk();
  defer_input_contexts_until_mapped(*tk);
  tk->eval({"entry", ".field"});
  tk->eval({"pack", ".field"});
  tk->eval({"update"});
  EXPECT_EQ(input_method_open_count() - before, 0) << "withdrawn: no open yet";
  tk->eval({"wm", "deiconify", "."});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tk->eval({"tk", "useinputmethods"}) != "1" && std::chrono::steady_clock::now() < deadline)
    tk->eval({"update"});
  EXPECT_EQ(input_method_open_count() - before, 1) << "one open, after the map";
  EXPECT_EQ(type_x_into(*tk, ".field"), "x");
  EXPECT_FALSE(open_deferred_input_methods()) << "nothing is held back any more";
  defer_input_method_until_mapped(false);
}

TEST(NativeWindowEncodingTest, TheNullFormDoesNothing) {
  auto null = null_native_window();
  EXPECT_NO_THROW(null->set_undecorated());
  EXPECT_NO_THROW(null->mark_normal_window());
  EXPECT_EQ(null->work_area(), std::nullopt);
  EXPECT_FALSE(null->supports_moveresize());
}

// Another client of the display, as the window manager is. Its root window
// properties (work area, current desktop) would reach every window of a shared
// display, so it has a display of its own.
class X11NativeWindowTest : public BareTkTest {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::use_private_display(env_), "no Xvfb");
    BareTkTest::SetUp();
    if (IsSkipped()) return;
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    tk_->eval({"update", "idletasks"});
    window_ = make_native_window(*tk_);
  }
  void TearDown() override {
    if (display_) {
      XDeleteProperty(display_, DefaultRootWindow(display_), atom("_NET_WORKAREA"));
      XDeleteProperty(display_, DefaultRootWindow(display_), atom("_NET_CURRENT_DESKTOP"));
      XCloseDisplay(display_);
    }
  }
  kestrune::testing::EnvGuard env_;
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }
  Window wrapper() { return kestrune::testing::parent_window(std::stoul(tk_->eval({"winfo", "id", "."}), nullptr, 16)); }
  std::vector<long> read(Window w, const char* property, Atom* type_out = nullptr) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(display_, w, atom(property), 0, 64, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data) {
      if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
      if (format == 8) out.assign(data, data + n);
      XFree(data);
    }
    if (type_out) *type_out = type;
    return out;
  }
  void write_root(const char* property, std::vector<long> values) {
    XChangeProperty(display_, DefaultRootWindow(display_), atom(property), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(values.data()), static_cast<int>(values.size()));
    XSync(display_, False);
  }
  Display* display_ = nullptr;
  std::unique_ptr<NativeWindow> window_;
};

TEST_F(X11NativeWindowTest, HintsLandOnTksWrapperAsTheWindowManagerReadsThem) {
  window_->set_undecorated();
  window_->mark_normal_window();
  window_->set_theme_variant(true);
  const Window w = wrapper();
  ASSERT_NE(w, DefaultRootWindow(display_)) << "the wrapper, not the root";
  Atom type = 0;
  EXPECT_EQ(read(w, "_MOTIF_WM_HINTS", &type), (std::vector<long>{3, 1, 0, 0, 0}));
  EXPECT_EQ(type, atom("_MOTIF_WM_HINTS")) << "the type openbox asks for";
  EXPECT_EQ(read(w, "_NET_WM_WINDOW_TYPE"), (std::vector<long>{static_cast<long>(atom("_NET_WM_WINDOW_TYPE_NORMAL"))}));
  EXPECT_EQ(read(w, "_GTK_THEME_VARIANT"), (std::vector<long>{'d', 'a', 'r', 'k'}));
  window_->set_theme_variant(false);
  EXPECT_EQ(read(w, "_GTK_THEME_VARIANT", &type), (std::vector<long>{'l', 'i', 'g', 'h', 't'}));
  EXPECT_EQ(type, atom("UTF8_STRING"));
  // Override-redirect would take the window from the window manager.
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(display_, w, &attributes));
  EXPECT_FALSE(attributes.override_redirect);
}

TEST_F(X11NativeWindowTest, SkipTaskbarIsTakenOutOfTheStateAndOtherStatesStay) {
  const Window w = wrapper();
  std::vector<long> states{static_cast<long>(atom("_NET_WM_STATE_SKIP_TASKBAR")),
                           static_cast<long>(atom("_NET_WM_STATE_ABOVE"))};
  XChangeProperty(display_, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states.data()), 2);
  XSync(display_, False);
  window_->mark_normal_window();
  EXPECT_EQ(read(w, "_NET_WM_STATE"), (std::vector<long>{static_cast<long>(atom("_NET_WM_STATE_ABOVE"))}));
}

TEST_F(X11NativeWindowTest, WorkAreaAndMoveResizeSupportComeFromTheRoot) {
  EXPECT_EQ(window_->work_area(), std::nullopt) << "no window manager published one";
  EXPECT_FALSE(window_->supports_moveresize());
  write_root("_NET_WORKAREA", {0, 0, 1500, 950, 10, 20, 800, 600});
  EXPECT_EQ(window_->work_area(), (ScreenRect{0, 0, 1500, 950}));
  write_root("_NET_CURRENT_DESKTOP", {1});
  EXPECT_EQ(window_->work_area(), (ScreenRect{10, 20, 800, 600}));
}

}  // namespace
}  // namespace kestrune::ui
