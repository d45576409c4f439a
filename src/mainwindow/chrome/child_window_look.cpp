// The child windows of the main window in the chrome's look, on every change
// of colour mode and once each new one is filled. Themed widgets take their
// colours from the styles; only the plain Tk widgets are recoloured here.
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/product_image_app.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace {

// The plain widgets' colours by Tk class; other classes (themed widgets,
// plain buttons, scroll bars, menus) keep theirs.
ui::Words child_recolour_options(std::string_view cls, const ColourPalette& p, const std::string& cursor) {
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
void repaint_child_widgets(ui::Tk& tk, const std::string& widget, const ColourPalette& p, const std::string& cursor) {
  try {
    ui::Words options = child_recolour_options(tk.eval({"winfo", "class", widget}), p, cursor);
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
  for (const std::string& child : children) repaint_child_widgets(tk, child, p, cursor);
}

// A direct child of "." that is a window of its own (a menu is not one).
bool is_own_child_window(ui::Tk& tk, const std::string& child) {
  return tk.eval({"winfo", "toplevel", child}) == child && tk.eval({"winfo", "class", child}) != "Menu";
}

}  // namespace

void WindowChrome::apply_theme_to_child_windows(const std::optional<ColourPalette>& palette) {
  const ColourPalette p = palette ? *palette : theme_palette();
  const std::string cursor = cursor_colour(ui_theme_ == "light");
  ui::Tk& tk = app_.tk();
  std::vector<std::string> children;
  try {
    children = widgets::split_words(tk.eval({"winfo", "children", "."}));
  } catch (const ui::TclError&) {
    return;
  }
  for (const std::string& child : children) {
    try {
      if (!is_own_child_window(tk, child)) continue;
    } catch (const ui::TclError&) {
      continue;  // gone meanwhile
    }
    repaint_child_widgets(tk, child, p, cursor);
  }
}

}  // namespace kestrune
