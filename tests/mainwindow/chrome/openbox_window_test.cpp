// The borderless main window under openbox on a private display: managed and
// without a frame, on the taskbar, focused after the re-show, minimised and
// back; real pointer presses (XTest) move and resize it through the window
// manager, which keeps the minimum; maximise covers openbox's work area.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <vector>

#include "chrome_fixture.h"
#include "mainwindow/chrome/window_chrome.h"
#include "support/skips.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// One private display with openbox for every test of the process: Tk keeps
// its connection to a display open after its window is gone, so the server
// must outlive every window made on it; it ends when the process does.
struct OpenboxDesk {
  testing::PrivateDisplay display;
  std::unique_ptr<testing::WindowManager> wm;
  OpenboxDesk() {
    if (display.ok()) wm = std::make_unique<testing::WindowManager>(display.name());
  }
  bool ok() const { return wm && wm->ok(); }
};

OpenboxDesk& openbox_desk() {
  static OpenboxDesk desk;
  return desk;
}

class OpenboxWindowTest : public testing::ChromeWindowTest {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(openbox_desk().ok(), "no Xvfb with openbox");
    const std::string& name = openbox_desk().display.name();
    env_.set("DISPLAY", name);
    x_ = XOpenDisplay(name.c_str());
    ASSERT_NE(x_, nullptr);
    make();
    ASSERT_TRUE(pump_until([&] {
      return app_->chrome().taskbar_style_applied() && app_->chrome().window_maximized() &&
             eval({"wm", "state", "."}) == "normal" && eval({"winfo", "viewable", "."}) == "1";
    }, 10s));
    pump_for(200ms);
  }
  void TearDown() override {
    app_.reset();
    if (x_) XCloseDisplay(x_);
  }
  Atom atom(const char* name) { return XInternAtom(x_, name, False); }
  std::vector<long> read(Window w, const char* property) {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(x_, w, atom(property), 0, 256, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success && data) {
      if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
      XFree(data);
    }
    return out;
  }
  Window wrapper() {
    return testing::parent_window(std::stoul(eval({"winfo", "id", "."}), nullptr, 16), openbox_desk().display.name());
  }
  // Real pointer input, as a person's, with the window's loop running between.
  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(x_, DefaultScreen(x_), x, y, CurrentTime);
    XFlush(x_);
    pump_for(15ms);
  }
  void button(bool down) {
    XTestFakeButtonEvent(x_, 1, down ? True : False, CurrentTime);
    XFlush(x_);
    pump_for(40ms);
  }
  void drag(int x, int y, int dx, int dy) {
    move_pointer(x, y);
    button(true);
    for (int step = 1; step <= 10; ++step) move_pointer(x + dx * step / 10, y + dy * step / 10);
    pump_for(100ms);
  }
  bool settles_at(const chrome::WindowBox& expected) { return pump_until([&] { return box() == expected; }, 20s); }
  void restore_to(const std::string& geometry, const chrome::WindowBox& expected) {
    if (app_->chrome().window_maximized()) app_->chrome().toggle_window_maximize();
    eval({"wm", "geometry", ".", geometry});
    ASSERT_TRUE(settles_at(expected)) << eval({"wm", "geometry", "."});
  }

  testing::EnvGuard env_;
  Display* x_ = nullptr;
};

TEST_F(OpenboxWindowTest, ManagedWithoutFrameOnTheTaskbarAndFocused) {
  const Window w = wrapper();
  const Window root = DefaultRootWindow(x_);
  const auto clients = read(root, "_NET_CLIENT_LIST");
  EXPECT_NE(std::ranges::find(clients, static_cast<long>(w)), clients.end()) << "managed by openbox";
  EXPECT_EQ(read(w, "_NET_FRAME_EXTENTS"), (std::vector<long>{0, 0, 0, 0})) << "no frame";
  const auto states = read(w, "_NET_WM_STATE");
  EXPECT_EQ(std::ranges::find(states, static_cast<long>(atom("_NET_WM_STATE_SKIP_TASKBAR"))), states.end());
  EXPECT_TRUE(pump_until([&] { return read(root, "_NET_ACTIVE_WINDOW") == std::vector<long>{static_cast<long>(w)}; }))
      << "focused after the re-show";
  // The start-up maximise covers the work area openbox publishes.
  const auto area = read(root, "_NET_WORKAREA");
  ASSERT_GE(area.size(), 4u);
  EXPECT_TRUE(settles_at({static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
                          static_cast<int>(area[3])}));

  app_->chrome().minimize_custom_window();
  EXPECT_TRUE(pump_until([&] { return eval({"wm", "state", "."}) == "iconic"; }));
  eval({"wm", "deiconify", "."});
  EXPECT_TRUE(pump_until([&] { return eval({"wm", "state", "."}) == "normal" && eval({"winfo", "viewable", "."}) == "1"; }));
  const auto after = read(root, "_NET_CLIENT_LIST");
  EXPECT_NE(std::ranges::find(after, static_cast<long>(w)), after.end()) << "still managed after minimising";
}

TEST_F(OpenboxWindowTest, PointerDragsMoveAndResizeThroughTheWindowManager) {
  ASSERT_TRUE(app_->chrome().native_window()->supports_moveresize());
  restore_to("1200x850+20+60", {20, 60, 1200, 850});
  // The title: the window follows the pointer's travel.
  drag(20 + 300, 60 + 18, 40, 50);
  button(false);
  EXPECT_TRUE(settles_at({60, 110, 1200, 850})) << eval({"wm", "geometry", "."});

  // The right edge, 300 pixels to the left: openbox stops at the minimum.
  drag(60 + 1198, 110 + 400, -300, 0);
  EXPECT_TRUE(settles_at({60, 110, 1180, 850})) << eval({"wm", "geometry", "."});
  button(false);
  // The ordinary minimum comes back with the next motion.
  move_pointer(500, 500);
  EXPECT_TRUE(pump_until([&] { return eval({"wm", "minsize", "."}) == "1100 700"; })) << eval({"wm", "minsize", "."});

  // The bottom-left corner, outwards.
  drag(60 + 2, 110 + 848, -30, 40);
  button(false);
  EXPECT_TRUE(settles_at({30, 110, 1210, 890})) << eval({"wm", "geometry", "."});
  // Openbox's own maximise is not needed: the bar's double-click toggles ours.
  move_pointer(30 + 400, 110 + 18);
  button(true);
  button(false);
  button(true);
  button(false);
  EXPECT_TRUE(pump_until([&] { return app_->chrome().window_maximized(); }));
}

}  // namespace
}  // namespace kestrune
