// Child windows of the main window: owned by it, with the program icon, and
// in its current look, which they follow on every change of colour mode (the
// chrome recolours them).
#include "mainwindow/child_windows/child_windows.h"

#include <algorithm>

#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/app_icon.h"
#include "mainwindow/layout/look.h"
#include "mainwindow/settings/dependent_rules.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/text_image_window/text_image_window.h"
#include "mainwindow/video_window/video_window.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace {

// The handles of the windows still open, oldest first; a closed window's
// handle is dropped from `handles` on the way.
template <class Window, class Open>
std::vector<std::shared_ptr<Window>> child_windows_still_open(std::vector<std::weak_ptr<Window>>& handles,
                                                              Open is_open) {
  std::vector<std::shared_ptr<Window>> open;
  std::erase_if(handles, [&](const std::weak_ptr<Window>& handle) {
    std::shared_ptr<Window> window = handle.lock();
    if (!window || !is_open(*window)) return true;
    open.push_back(std::move(window));
    return false;
  });
  return open;
}

bool text_image_window_open(const TextImageWindow& w) { return !w.destroyed; }
bool video_generation_window_open(const VideoGenerationWindow& w) { return w.exists(); }

}  // namespace

ChildWindows::ChildWindows(ProductImageApp& app) : app_(app) {}

ChildWindows::~ChildWindows() = default;

ColourPalette ChildWindows::prepare(const std::string& window, std::string_view title, std::string_view geometry,
                                    int min_width, int min_height, bool transient) {
  ui::Tk& tk = app_.tk();
  ColourPalette palette = app_.chrome().theme_palette();
  tk.eval({"wm", "title", window, title});
  tk.eval({"wm", "geometry", window, geometry});
  tk.eval({"wm", "minsize", window, min_width, min_height});
  if (transient) tk.eval({"wm", "transient", window, "."});
  tk.eval({window, "configure", "-background", palette.panel});
  try {
    set_default_window_icon(tk, app_.runtime_dir() / APP_ICON_FILE_NAME);
  } catch (...) {
    // The window keeps Tk's icon.
  }
  // By idle time the caller has filled the window: it and every other open
  // child window take the look current then.
  app_.timers().after_idle([&app = app_] { app.chrome().apply_theme_to_child_windows(app.chrome().theme_palette()); });
  return palette;
}

std::string ChildWindows::show_text(std::string_view title, std::string_view content, bool readonly) {
  ui::Tk& tk = app_.tk();
  const std::string top = widgets::child_path(".", "textwindow");
  tk.eval({"toplevel", top});
  const ColourPalette palette = prepare(top, title, "760x560", 600, 420);
  const std::string text = top + ".text";
  tk.eval({"text", text, "-wrap", "word", "-background", palette.field, "-foreground", palette.text,
           "-insertbackground", insert_cursor_colour(app_.chrome().ui_theme()), "-selectbackground", palette.select,
           "-selectforeground", "#ffffff", "-relief", "flat", "-borderwidth", 0});
  tk.eval({"pack", text, "-fill", "both", "-expand", 1, "-padx", 10, "-pady", 10});
  tk.eval({text, "insert", "1.0", content});
  if (readonly) tk.eval({text, "configure", "-state", "disabled"});
  return top;
}

std::shared_ptr<TextImageWindow> ChildWindows::open_text_to_image_window() {
  (void)child_windows_still_open(text_image_windows_, text_image_window_open);
  std::shared_ptr<TextImageWindow> window = TextImageWindow::open(app_);
  text_image_windows_.push_back(window);
  return window;
}

std::shared_ptr<VideoGenerationWindow> ChildWindows::open_video_generation_window() {
  (void)child_windows_still_open(video_windows_, video_generation_window_open);
  std::shared_ptr<VideoGenerationWindow> window = VideoGenerationWindow::open(app_);
  video_windows_.push_back(window);
  return window;
}

std::vector<std::shared_ptr<TextImageWindow>> ChildWindows::open_text_to_image_windows() const {
  auto handles = text_image_windows_;
  return child_windows_still_open(handles, text_image_window_open);
}

std::vector<std::shared_ptr<VideoGenerationWindow>> ChildWindows::open_video_generation_windows() const {
  auto handles = video_windows_;
  return child_windows_still_open(handles, video_generation_window_open);
}

}  // namespace kestrune
