#pragma once
// The chrome of the main window: the look (colour mode, rounded styles,
// button surfaces), its own title bar, maximise and minimise, edge resizing
// and the taskbar registration.
// One per window, made with it; Tk thread unless a member says otherwise.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mainwindow/chrome/window_geometry.h"
#include "mainwindow/layout/look.h"
#include "ui/photo.h"

namespace kestrune {

class ProductImageApp;
namespace ui {
class NativeWindow;
class Tk;
}  // namespace ui
namespace widgets {
class ButtonSurfaceManager;
}

class WindowChrome {
 public:
  explicit WindowChrome(ProductImageApp& app);
  ~WindowChrome();
  WindowChrome(const WindowChrome&) = delete;
  WindowChrome& operator=(const WindowChrome&) = delete;

  // ---- the look ----
  // The colour mode, "light" or "dark".
  const std::string& ui_theme() const { return ui_theme_; }
  // Normalises `mode` ("light" for any case of "light", else "dark") into
  // the colour mode; paints nothing.
  void set_ui_theme(std::string_view mode);
  // The desktop frame's variant of the colour mode, once the window is
  // registered for the taskbar (before, the registration sets it).
  void show_theme_variant();
  // The widget theme of the colour mode, made at start-up.
  void configure_professional_theme();
  // The palette of `mode`, of the current colour mode when `mode` is empty.
  ColourPalette theme_palette(std::string_view mode = "") const;
  // The rounded button and field styles on the elements of the colour mode;
  // the first call of each draws the pictures of both looks.
  void install_rounded_button_styles();
  void install_rounded_field_styles();
  const RoundedStyleImages& rounded_style_images() const { return rounded_style_images_; }
  // Rounded borders of the themed buttons matched to what they stand on: the
  // manager is made on the first call, and every call applies it to all
  // buttons again.
  void refresh_button_surfaces();
  // The header's light and dark switch, drawn for the colour mode, and a
  // click on it at `x`.
  void draw_theme_switch();
  void select_theme_mode(int x);
  // The other mode than the current one, applied to the whole window and
  // saved.
  void toggle_color_theme();
  // The plain widgets of every open child window (and of windows nested in
  // them) in `palette`, the current one when absent.
  void apply_theme_to_child_windows(const std::optional<ColourPalette>& palette = std::nullopt);

  // ---- the own title bar and the borderless window ----
  // The constructor's step: no frame from the window manager, and the
  // taskbar registration armed (60 ms, 500 ms and on every map).
  void install_window_chrome();
  // The window draws its own title bar instead of the window manager's
  // frame; a layout of a test's own may do without it (set before the
  // layout runs).
  bool custom_titlebar_enabled() const { return custom_titlebar_enabled_; }
  void set_custom_titlebar_enabled(bool enabled) { custom_titlebar_enabled_ = enabled; }
  // The bar's colours (background `title`, text `title_text`) after a colour
  // mode change; nothing before the bar exists.
  void update_custom_titlebar_colors();
  // The bar in row 0: icon (or "XW"), title and the three caption buttons,
  // with the drag, double-click and edge-resize bindings.
  void build_custom_titlebar();
  // The bar's icon photo; unset while the initials stand in for it.
  const std::optional<ui::Photo>& titlebar_icon_photo() const { return titlebar_icon_photo_; }
  // Repaints one caption button ("min", "max" or "close") for its state.
  void paint_titlebar_button(std::string_view kind, bool hover = false);
  void paint_all_titlebar_buttons();
  void titlebar_drag_start(int x_root, int y_root);
  void titlebar_drag_move(int x_root, int y_root);
  // Pointer minus window position at the last press on the bar, until the
  // drag hands the move on.
  const std::optional<std::pair<int, int>>& title_drag_offset() const { return title_drag_offset_; }
  // The drag under way is dropped; the next press starts a new one.
  void cancel_title_drag() { title_drag_offset_.reset(); }
  // Maximised to the work area (the whole screen when there is none), or
  // back to the geometry read before.
  void toggle_window_maximize();
  bool window_maximized() const { return window_maximized_; }
  // The geometry a restore returns to ("WxH+X+Y"); unset, a restore leaves
  // the window where it is. Read by each maximise, set here by tests.
  const std::optional<std::string>& restore_geometry() const { return restore_geometry_; }
  void set_restore_geometry(std::optional<std::string> geometry) { restore_geometry_ = std::move(geometry); }
  void minimize_custom_window();
  void maximize_on_startup();

  // ---- the taskbar registration ----
  // Makes the window a normal undecorated taskbar window once, withdrawing it
  // and showing it again 40 ms later so that every window manager reads it.
  void ensure_taskbar_window();
  void schedule_taskbar_registration();
  void show_after_taskbar_registration();
  bool taskbar_style_applied() const { return taskbar_style_applied_; }
  bool taskbar_style_busy() const { return taskbar_style_busy_; }
  // Tests stand in for a registration under way (or done) with this.
  void set_taskbar_state(bool applied, bool busy) {
    taskbar_style_applied_ = applied;
    taskbar_style_busy_ = busy;
  }

  // ---- edge resizing ----
  std::string resize_edge_at(int x_root, int y_root);
  void update_resize_cursor(int x_root, int y_root);
  void begin_window_resize(int x_root, int y_root);
  void perform_window_resize(int x_root, int y_root);
  void end_window_resize();
  // The edge of the resize this window does itself; empty while none runs.
  const std::string& resize_edge() const { return resize_edge_; }
  const std::optional<chrome::ResizeStart>& resize_start() const { return resize_start_; }

  // The window system beyond Tk (X11 on Tk's display), made by
  // install_window_chrome; a test may put its own in afterwards.
  ui::NativeWindow* native_window() const { return native_window_.get(); }
  void set_native_window(std::unique_ptr<ui::NativeWindow> native);

 private:
  ui::Tk& tk();
  // A Tcl command that runs `fn` with the words it is called with.
  std::string command(std::string_view stem, std::function<void(const std::vector<std::string>&)> fn);

  ProductImageApp& app_;
  std::string ui_theme_ = "dark";
  // The pictures of the rounded button and field styles, kept while the
  // window lives.
  RoundedStyleImages rounded_style_images_;
  std::unique_ptr<ui::NativeWindow> native_window_;
  bool custom_titlebar_enabled_ = true;
  bool window_maximized_ = false;
  std::optional<std::string> restore_geometry_;
  std::optional<ui::Photo> titlebar_icon_photo_;
  std::optional<std::pair<int, int>> title_drag_offset_;
  std::string resize_edge_;
  std::optional<chrome::ResizeStart> resize_start_;
  // The window manager resizes with the clamped minimum as the size hint,
  // until the next pointer event with button 1 up.
  bool resize_minsize_raised_ = false;
  bool taskbar_style_applied_ = false;
  bool taskbar_style_busy_ = false;
  // The Tcl command an idle call of ensure_taskbar_window runs.
  std::string taskbar_idle_command_;
  // Made by the first colour mode application; lives with the window.
  std::unique_ptr<widgets::ButtonSurfaceManager> button_surfaces_;
};

}  // namespace kestrune
