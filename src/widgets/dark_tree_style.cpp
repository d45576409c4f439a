/*
 * Builds two ttk styles by copying the stock layouts under new names and then setting flat colours
 * on the copies. Both palette colours are read before the first Tk command, so a missing one
 * leaves theme and styles untouched. The theme switch must come before the layouts are copied,
 * because ttk keeps styles per theme and changes the current one.
 */
#include "widgets/dark_tree_style.h"

#include "core/error.h"

namespace kestrune::widgets {

namespace {

// The result refers into the caller's map, so it is valid only while that map is alive and keeps
// the key.
const std::string& colour(const std::map<std::string, std::string>& palette, const std::string& key) {
  auto it = palette.find(key);
  if (it == palette.end()) throw Error("配色缺少颜色：" + key);
  return it->second;
}

}  // namespace

void dark_tree_style(ui::Tk& tk, const std::string& name, const std::map<std::string, std::string>& palette) {
  const std::string& bg = colour(palette, "panel");
  const std::string& text = colour(palette, "text");
  // Setting a theme makes Tk send <<ThemeChanged>> to the widgets, so this is left out when clam
  // is already current.
  if (tk.eval({"ttk::style", "theme", "use"}) != "clam") tk.eval({"ttk::style", "theme", "use", "clam"});
  tk.eval({"ttk::style", "layout", name, tk.eval({"ttk::style", "layout", "Treeview"})});
  tk.eval({"ttk::style", "configure", name, "-background", bg, "-fieldbackground", bg, "-foreground", text,
           "-bordercolor", bg, "-lightcolor", bg, "-darkcolor", bg, "-borderwidth", 0, "-relief", "flat"});
  tk.eval({"ttk::style", "map", name, "-fieldbackground", ui::Obj::list({"!disabled", bg, "disabled", bg}),
           "-background", ui::Obj::list({"selected", "#244d75", "!selected", bg}), "-foreground",
           ui::Obj::list({"selected", "white"})});
  const std::string bar = ADMIN_SCROLLBAR_STYLE;
  tk.eval({"ttk::style", "layout", bar, tk.eval({"ttk::style", "layout", "Vertical.TScrollbar"})});
  tk.eval({"ttk::style", "configure", bar, "-background", "#5d6672", "-troughcolor", bg, "-arrowcolor", "#aeb7c1",
           "-bordercolor", bg, "-lightcolor", "#5d6672", "-darkcolor", "#5d6672", "-borderwidth", 0, "-arrowsize", 11,
           "-width", 12});
  tk.eval({"ttk::style", "map", bar, "-background", ui::Obj::list({"active", "#778392", "pressed", "#8e9bab"})});
}

}  // namespace kestrune::widgets
