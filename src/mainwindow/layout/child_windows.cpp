// Child windows of the main window: owned by it and in its current look.
#include "mainwindow/product_image_app.h"

namespace kestrune {

ColourPalette ProductImageApp::prepare_child_window(const std::string& window, std::string_view title,
                                                    std::string_view geometry, int min_width, int min_height) {
  ui::Tk& tk = this->tk();
  ColourPalette palette = theme_palette();
  tk.eval({"wm", "title", window, title});
  tk.eval({"wm", "geometry", window, geometry});
  tk.eval({"wm", "minsize", window, min_width, min_height});
  tk.eval({"wm", "transient", window, "."});
  tk.eval({window, "configure", "-background", palette.panel});
  // The program icon is every toplevel's default since the window was made.
  return palette;
}

}  // namespace kestrune
