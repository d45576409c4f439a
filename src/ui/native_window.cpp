/*
 * Speaks to the X server directly for what the main window needs beyond Tk: window properties,
 * messages to the window manager and the work area. make_native_window chooses between the X11
 * form and one that does nothing. X11 methods that change the window first look up its wrapper,
 * then issue their requests inside guarded(), which turns X errors into an exception; reads go
 * through read_longs(), which yields an empty list instead. The functions at the end only encode
 * or decode values, so they work without a display.
 */
#include "ui/native_window.h"

#include <cmath>

#include <tk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/error.h"
#include "platform/paths.h"
#include "ui/tk.h"

namespace kestrune::ui {

namespace {

// Bits of the Motif window-manager hints.
constexpr long kMwmHintsFunctions = 1L << 0;
constexpr long kMwmHintsDecorations = 1L << 1;
constexpr long kMwmFuncAll = 1L << 0;
constexpr long kNetWmStateRemove = 0;
constexpr long kSourceApplication = 1;

class NullNativeWindow : public NativeWindow {
 public:
  void set_undecorated() override {}
  void mark_normal_window() override {}
  std::optional<ScreenRect> work_area() override { return std::nullopt; }
  bool supports_moveresize() override { return false; }
  void begin_moveresize(int, int, MoveResize) override {}
  void set_theme_variant(bool) override {}
};

// X errors of our own requests (a window that went away meanwhile) are
// counted here instead of reaching Tk's fatal default.
int count_error(ClientData data, XErrorEvent*) {
  ++*static_cast<int*>(data);
  // Zero tells Tk the error is dealt with, so it is not passed on to another handler.
  return 0;
}

// Borrows the Tk object, its main window and its display without owning them, so it must not be
// used once that window is destroyed.
class X11NativeWindow : public NativeWindow {
 public:
  X11NativeWindow(Tk& tk, Tk_Window main) : tk_(tk), main_(main), display_(Tk_Display(main)) {}

  void set_undecorated() override {
    const Window w = wrapper();
    const auto hints = undecorated_motif_hints();
    Atom motif = atom("_MOTIF_WM_HINTS");
    // The window manager reads the property as five 32-bit values; Xlib takes
    // them as longs.
    guarded([&] {
      XChangeProperty(display_, w, motif, motif, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(hints.data()), static_cast<int>(hints.size()));
    });
  }

  void mark_normal_window() override {
    const Window w = wrapper();
    const long normal = static_cast<long>(atom("_NET_WM_WINDOW_TYPE_NORMAL"));
    const Atom skip = atom("_NET_WM_STATE_SKIP_TASKBAR");
    const Atom state = atom("_NET_WM_STATE");
    // The current states are read first so that the others survive: the property is replaced as a
    // whole, with just the skip entry taken out.
    std::vector<long> states = read_longs(w, state, XA_ATOM);
    const bool had_skip = std::erase(states, static_cast<long>(skip)) > 0;
    guarded([&] {
      XChangeProperty(display_, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&normal), 1);
      // Without a skip entry the property is left untouched; the request to the window manager
      // below is sent either way.
      if (had_skip)
        XChangeProperty(display_, w, state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
      // A mapped window's state belongs to the window manager: ask it too.
      send_to_root(w, state, {kNetWmStateRemove, static_cast<long>(skip), 0, kSourceApplication, 0});
    });
  }

  std::optional<ScreenRect> work_area() override {
    const Window root = DefaultRootWindow(display_);
    std::vector<long> area = read_longs(root, atom("_NET_WORKAREA"), XA_CARDINAL);
    std::vector<long> desktop = read_longs(root, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
    // A missing desktop property becomes an empty optional, which the decoder treats as desktop 0.
    auto rect = work_area_from_properties(area, desktop.empty() ? std::nullopt : std::optional<long>(desktop.front()));
    // The window manager counts screen pixels; the layout its own.
    if (rect && tk_.pixel_scale() != 1) {
      // At a scale of 2, an area of 3840 by 2106 at (0, 54) becomes 1920 by 1053 at (0, 27).
      const double s = tk_.pixel_scale();
      *rect = ScreenRect{static_cast<int>(std::lround(rect->x / s)), static_cast<int>(std::lround(rect->y / s)),
                         static_cast<int>(std::lround(rect->width / s)), static_cast<int>(std::lround(rect->height / s))};
    }
    return rect;
  }

  bool supports_moveresize() override {
    // When the root window has no such list, the result is empty and the answer is false.
    std::vector<long> supported = read_longs(DefaultRootWindow(display_), atom("_NET_SUPPORTED"), XA_ATOM);
    return std::ranges::find(supported, static_cast<long>(atom("_NET_WM_MOVERESIZE"))) != supported.end();
  }

  void begin_moveresize(int x_root, int y_root, MoveResize direction) override {
    const Window w = wrapper();
    guarded([&] {
      // The press gave us the pointer; the window manager must be able to grab it.
      XUngrabPointer(display_, CurrentTime);
      // Sent on the same connection as the ungrab, so the server handles the release first. The
      // position is converted from layout pixels, the reverse of work_area().
      send_to_root(w, atom("_NET_WM_MOVERESIZE"), moveresize_message(tk_.px(x_root), tk_.px(y_root), direction));
    });
  }

  void set_theme_variant(bool dark) override {
    const Window w = wrapper();
    const std::string_view variant = dark ? "dark" : "light";
    guarded([&] {
      // Format 8 counts bytes, so the length is 4 for "dark" and 5 for "light", with no closing
      // zero.
      XChangeProperty(display_, w, atom("_GTK_THEME_VARIANT"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(variant.data()), static_cast<int>(variant.size()));
    });
  }

 private:
  // False makes the server create a name it does not know yet, so a missing atom need not be
  // handled by callers.
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // Tk's wrapper around ".": the window the window manager manages. `wm
  // frame` makes it when it does not exist yet.
  Window wrapper() {
    tk_.eval({"wm", "frame", "."});
    // Gives "." its X window now; before that Tk_WindowId has no id to return and the parent could
    // not be queried.
    Tk_MakeWindowExist(main_);
    const Window inner = Tk_WindowId(main_);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!inner || !XQueryTree(display_, inner, &root, &parent, &children, &count))
      throw Error("主窗口尚未创建。");
    if (children) XFree(children);
    // A parent equal to the root means there is no wrapper in between. Going on would set the
    // properties on the root window instead of ours.
    if (!parent || parent == root) throw Error("主窗口尚无外框窗口。");
    return parent;
  }

  template <class Fn>
  void guarded(Fn fn) {
    // The handler writes to this local, so it must be removed before the function returns.
    int errors = 0;
    // The three -1 values match any error code, request and minor code on this display.
    Tk_ErrorHandler handler = Tk_CreateErrorHandler(display_, -1, -1, -1, count_error, &errors);
    fn();
    // X requests are buffered and their errors arrive later. Waiting for the server here makes
    // them arrive while the handler is still in place; without it the check below could miss them.
    XSync(display_, False);
    Tk_DeleteErrorHandler(handler);
    if (errors) throw Error("窗口系统拒绝了主窗口的设置。");
  }

  std::vector<long> read_longs(Window w, Atom property, Atom type) {
    std::vector<long> out;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int errors = 0;
    Tk_ErrorHandler handler = Tk_CreateErrorHandler(display_, -1, -1, -1, count_error, &errors);
    // This call waits for its reply, so an error arrives before it returns and no XSync is needed.
    // At most 1024 values are read.
    const int status = XGetWindowProperty(display_, w, property, 0, 1024, False, type, &actual, &format, &count,
                                          &after, &data);
    Tk_DeleteErrorHandler(handler);
    // A missing property reports success with type None, and one of another type comes back
    // without data, so status alone is not enough.
    if (status == Success && data && actual == type && format == 32) {
      // Xlib delivers format 32 items as longs even where a long has 64 bits; count is in items,
      // not bytes.
      const long* values = reinterpret_cast<const long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }

  void send_to_root(Window w, Atom type, const std::array<long, 5>& values) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    std::copy(values.begin(), values.end(), ev.xclient.data.l);
    // The event goes to the root window but names ours in its window field. The window manager
    // listens on the root with these masks, so it receives the request.
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }

  Tk& tk_;
  Tk_Window main_;
  Display* display_;
};

}  // namespace

bool display_reachable() noexcept {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  Display* display = XOpenDisplay(name);
  if (!display) return false;
  XCloseDisplay(display);
  return true;
}

void use_compose_cache(const std::filesystem::path& folder) noexcept {
  const char* named = std::getenv("XCOMPOSECACHE");
  if (named && *named) return;
  try {
    // The folder comes first: if it cannot be made, the exception skips the setenv and the
    // variable stays as it was. Nothing may escape, since the function is noexcept.
    platform::ensure_private_dir(folder);
    ::setenv("XCOMPOSECACHE", folder.c_str(), 1);
  } catch (...) {
    // Without the cache Xlib reads the file as before.
  }
}

std::unique_ptr<NativeWindow> null_native_window() { return std::make_unique<NullNativeWindow>(); }

std::unique_ptr<NativeWindow> make_native_window(Tk& tk) {
  Tk_Window main = Tk_MainWindow(tk.interp());
  // An interpreter without a main window has nothing to act on, so it gets the null form, as do
  // other window systems.
  if (!main || tk.eval({"tk", "windowingsystem"}) != "x11") return null_native_window();
  return std::make_unique<X11NativeWindow>(tk, main);
}

std::optional<ScreenRect> work_area_from_properties(std::span<const long> workarea,
                                                    std::optional<long> current_desktop) {
  const long desktop = current_desktop.value_or(0);
  // Whole groups of four count as desktops: 8 values serve desktops 0 and 1, while 7 values serve
  // desktop 0 alone.
  if (desktop < 0 || workarea.size() / 4 <= static_cast<size_t>(desktop)) return std::nullopt;
  // Desktop 1 takes the values at positions 4 to 7.
  const auto at = workarea.subspan(static_cast<size_t>(desktop) * 4, 4);
  if (at[2] <= 0 || at[3] <= 0) return std::nullopt;
  return ScreenRect{static_cast<int>(at[0]), static_cast<int>(at[1]), static_cast<int>(at[2]),
                    static_cast<int>(at[3])};
}

std::array<long, 5> moveresize_message(int x_root, int y_root, MoveResize direction) {
  // Moving from (300, 20) gives 300, 20, 8, 1, 1.
  return {x_root, y_root, static_cast<long>(direction), Button1, kSourceApplication};
}

std::array<long, 5> undecorated_motif_hints() {
  // Gives 3, 1, 0, 0, 0. The decorations flag has to be set for the zero in the third place to
  // count as "none" rather than be ignored.
  return {kMwmHintsFunctions | kMwmHintsDecorations, kMwmFuncAll, 0, 0, 0};
}

}  // namespace kestrune::ui
