// Resizing the borderless main window by a band along its edges. Where the
// window manager moves and resizes on request, a press on the band hands the
// resize to it; otherwise each drag motion sets the geometry itself.
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_state.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace {

chrome::WindowBox window_box(ui::Tk& tk) {
  return {widgets::winfo_int(tk, "rootx", "."), widgets::winfo_int(tk, "rooty", "."),
          widgets::winfo_int(tk, "width", "."), widgets::winfo_int(tk, "height", ".")};
}

// The resize minimum within the work area (the screen when there is none), so
// that a small screen never gets a window whose edge is out of reach.
chrome::MinimumSize resize_minimum(ui::Tk& tk, ui::NativeWindow* native) {
  if (auto area = native ? native->work_area() : std::nullopt)
    return chrome::clamped_resize_minimum(area->width, area->height);
  return chrome::clamped_resize_minimum(widgets::winfo_int(tk, "screenwidth", "."),
                                        widgets::winfo_int(tk, "screenheight", "."));
}

}  // namespace

std::string WindowChrome::resize_edge_at(int x_root, int y_root) {
  if (window_maximized_) return {};
  return chrome::resize_edge_at(x_root, y_root, window_box(tk()), window_maximized_);
}

void WindowChrome::update_resize_cursor(int x_root, int y_root) {
  if (resize_minsize_raised_) {
    // The window manager's resize ended (button 1 is up again).
    resize_minsize_raised_ = false;
    tk().eval({"wm", "minsize", ".", MIN_WINDOW_WIDTH, MIN_WINDOW_HEIGHT});
  }
  const std::string edge = resize_edge_at(x_root, y_root);
  if (!edge.empty())
    tk().eval({".", "configure", "-cursor", chrome::resize_cursor(edge)});
  else if (resize_edge_.empty())
    tk().eval({".", "configure", "-cursor", ""});
}

void WindowChrome::begin_window_resize(int x_root, int y_root) {
  const std::string edge = resize_edge_at(x_root, y_root);
  if (edge.empty()) return;
  if (native_window_ && native_window_->supports_moveresize()) {
    if (auto direction = chrome::moveresize_direction(edge)) {
      // The window manager keeps the window at its minimum-size hint while it
      // resizes: the resize minimum for this drag.
      const chrome::MinimumSize minimum = resize_minimum(tk(), native_window_.get());
      tk().eval({"wm", "minsize", ".", minimum.width, minimum.height});
      tk().eval({"update", "idletasks"});
      resize_minsize_raised_ = true;
      native_window_->begin_moveresize(x_root, y_root, *direction);
      return;
    }
  }
  resize_edge_ = edge;
  resize_start_ = chrome::ResizeStart{x_root, y_root, window_box(tk())};
}

void WindowChrome::perform_window_resize(int x_root, int y_root) {
  if (resize_edge_.empty() || !resize_start_) return;
  const chrome::MinimumSize minimum = resize_minimum(tk(), native_window_.get());
  const chrome::WindowBox box =
      chrome::perform_window_resize(*resize_start_, resize_edge_, x_root, y_root, minimum.width, minimum.height);
  tk().eval({"wm", "geometry", ".", chrome::geometry_text(box)});
}

void WindowChrome::end_window_resize() {
  resize_edge_.clear();
  resize_start_.reset();
  if (resize_minsize_raised_) {
    resize_minsize_raised_ = false;
    tk().eval({"wm", "minsize", ".", MIN_WINDOW_WIDTH, MIN_WINDOW_HEIGHT});
  }
}

}  // namespace kestrune
