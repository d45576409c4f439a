// Child windows of the main window: owned by it, with the program icon, and
// in its current look, which they follow on every change of colour mode.
// Themed widgets take their colours from the styles; only the plain Tk
// widgets are recoloured here.
#include "mainwindow/layout/app_icon.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/product_image_app.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace {

// The plain widgets' colours by Tk class; other classes (themed widgets,
// plain buttons, scroll bars, menus) keep theirs.
ui::Words recolour_options(std::string_view cls, const ColourPalette& p, const std::string& cursor) {
  if (cls == "Text" || cls == "Entry" || cls == "Spinbox")
    return {"-background", p.field, "-foreground", p.text, "-insertbackground", cursor, "-selectbackground", p.select,
            "-selectforeground", "#ffffff"};
  if (cls == "Listbox")
    return {"-background", p.field, "-foreground", p.text, "-selectbackground", p.select, "-selectforeground",
            "#ffffff"};
  if (cls == "Canvas" || cls == "Frame" || cls == "Labelframe" || cls == "Toplevel") return {"-background", p.panel};
  if (cls == "Label") return {"-background", p.panel, "-foreground", p.text};
  return {};
}

// `widget` and everything inside it, depth first. A widget that is gone or
// refuses an option keeps its colours; its siblings are still done.
void repaint(ui::Tk& tk, const std::string& widget, const ColourPalette& p, const std::string& cursor) {
  try {
    ui::Words options = recolour_options(tk.eval({"winfo", "class", widget}), p, cursor);
    if (!options.empty()) {
      ui::Words words{widget, "configure"};
      words.insert(words.end(), options.begin(), options.end());
      tk.eval(words);
    }
  } catch (const ui::TclError&) {
  }
  std::vector<std::string> children;
  try {
    children = widgets::split_words(tk.eval({"winfo", "children", widget}));
  } catch (const ui::TclError&) {
    return;
  }
  for (const std::string& child : children) repaint(tk, child, p, cursor);
}

// A direct child of "." that is a window of its own (a menu is not one).
bool is_child_window(ui::Tk& tk, const std::string& child) {
  return tk.eval({"winfo", "toplevel", child}) == child && tk.eval({"winfo", "class", child}) != "Menu";
}

}  // namespace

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
  timers().after_idle([this] { apply_theme_to_child_windows(chrome().theme_palette()); });
  return palette;
}

void ProductImageApp::apply_theme_to_child_windows(const std::optional<ColourPalette>& palette) {
  const ColourPalette p = palette ? *palette : chrome().theme_palette();
  const std::string cursor = cursor_colour(chrome().ui_theme() == "light");
  ui::Tk& tk = this->tk();
  std::vector<std::string> children;
  try {
    children = widgets::split_words(tk.eval({"winfo", "children", "."}));
  } catch (const ui::TclError&) {
    return;
  }
  for (const std::string& child : children) {
    try {
      if (!is_child_window(tk, child)) continue;
    } catch (const ui::TclError&) {
      continue;  // gone meanwhile
    }
    repaint(tk, child, p, cursor);
  }
}

}  // namespace kestrune
