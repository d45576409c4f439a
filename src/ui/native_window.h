#pragma once
// What the main window asks of the window system beyond Tk: dropping the
// window manager's frame while staying managed (taskbar entry, focus,
// minimise), the work area, and handing a move or resize to the window
// manager. The X11 form acts on Tk's wrapper window, the X parent of
// `winfo id .`; a null form serves tests and displays without X.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::ui {

class Tk;

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The direction codes of the window manager's move and resize protocol.
enum class MoveResize : long {
  size_topleft = 0,
  size_top = 1,
  size_topright = 2,
  size_right = 3,
  size_bottomright = 4,
  size_bottom = 5,
  size_bottomleft = 6,
  size_left = 7,
  move = 8,
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // No frame, every window-manager function kept. Throws kestrune::Error
  // when the window cannot be reached (no wrapper yet).
  virtual void set_undecorated() = 0;
  // A normal application window with a taskbar entry. Throws as above.
  virtual void mark_normal_window() = 0;
  // The current desktop's work area (the screen less panels) in the
  // layout's pixels; none when the window manager publishes none.
  virtual std::optional<ScreenRect> work_area() = 0;
  // Whether the window manager moves and resizes windows on request.
  virtual bool supports_moveresize() = 0;
  // Hands the pointer to the window manager, which moves or resizes the
  // window until mouse button 1 is released; the position in the layout's
  // pixels, as Tk's events give it.
  virtual void begin_moveresize(int x_root, int y_root, MoveResize direction) = 0;
  // Asks for the dark or the light variant of any frame or window list the
  // desktop draws for the window (`_GTK_THEME_VARIANT`). Throws as above.
  virtual void set_theme_variant(bool dark) = 0;
};

// Does nothing; no work area, no window-manager moves.
std::unique_ptr<NativeWindow> null_native_window();

// Whether the X display that $DISPLAY names can be opened now (none named:
// false). Costs one short connection, closed again.
bool display_reachable() noexcept;

// Lets Xlib keep the table it builds from the locale's Compose file (half a
// megabyte, read character by character, once for each input method Tk opens:
// see open_input_method_once) in `folder`, made private when missing, so that
// later starts map it instead. Xlib checks the cache against the file it was made from and never
// uses one for root. A folder named in $XCOMPOSECACHE already is kept. Call
// before any thread starts: it sets the variable for the process.
void use_compose_cache(const std::filesystem::path& folder) noexcept;
// From now on a display Tk opens gets one input method instead of three: the
// two more that Xlib's answer to Tk's registration for one opens, each
// parsing the Compose file again, are left out while Tk's own open succeeded
// (input_method.cpp says why that changes nothing else).
void open_input_method_once() noexcept;
// From now on, the first input method Tk opens on a display waits until
// open_deferred_input_methods (defer_input_contexts_until_mapped calls it
// once `.` has mapped and shown itself): no window takes keys before, and
// without Xlib's compose cache (always for root) the open parses the Compose
// file, a tenth of the start's processor time. Off again with false.
void defer_input_method_until_mapped(bool defer = true) noexcept;
// Opens the input methods held back so far, on the Tk thread; whether there
// were any.
bool open_deferred_input_methods();
// How many input methods Tk has opened in this process.
int input_method_open_count() noexcept;
// The X11 form on Tk's display and main window when Tk runs on X11, else the
// null form.
std::unique_ptr<NativeWindow> make_native_window(Tk& tk);

// ---- encodings, testable without a display ----

// The work area of `current_desktop` (0 when the property is absent) from the
// raw `_NET_WORKAREA` values (x, y, width, height per desktop); none when the
// list is absent, too short or names an empty area.
std::optional<ScreenRect> work_area_from_properties(std::span<const long> workarea,
                                                    std::optional<long> current_desktop);
// The `_NET_WM_MOVERESIZE` client message's five data values: pointer
// position, direction, button 1, source "application".
std::array<long, 5> moveresize_message(int x_root, int y_root, MoveResize direction);
// The `_MOTIF_WM_HINTS` values: functions and decorations flagged, every
// function kept, no decorations.
std::array<long, 5> undecorated_motif_hints();

}  // namespace kestrune::ui
