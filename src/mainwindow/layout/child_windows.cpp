// Child windows of the main window: owned by it, with the program icon, and
// in its current look, which they follow on every change of colour mode (the
// chrome recolours them).
#include "mainwindow/layout/app_icon.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/product_image_app.h"

namespace kestrune {

ColourPalette ProductImageApp::prepare_child_window(const std::string& window, std::string_view title,
                                                    std::string_view geometry, int min_width, int min_height,
                                                    bool transient) {
  ui::Tk& tk = this->tk();
  ColourPalette palette = chrome().theme_palette();
  tk.eval({"wm", "title", window, title});
  tk.eval({"wm", "geometry", window, geometry});
  tk.eval({"wm", "minsize", window, min_width, min_height});
  if (transient) tk.eval({"wm", "transient", window, "."});
  tk.eval({window, "configure", "-background", palette.panel});
  try {
    set_default_window_icon(tk, runtime_dir() / APP_ICON_FILE_NAME);
  } catch (...) {
    // The window keeps Tk's icon.
  }
  // By idle time the caller has filled the window: it and every other open
  // child window take the look current then.
  timers().after_idle([this] { chrome().apply_theme_to_child_windows(chrome().theme_palette()); });
  return palette;
}

}  // namespace kestrune
