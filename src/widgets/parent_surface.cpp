#include "widgets/parent_surface.h"

#include "ui/tk.h"
#include "widgets/widget_support.h"

namespace kestrune::widgets {

namespace {

// The themed style database's background for a themed widget; empty when the
// widget or the lookup fails.
std::string themed_background(const TkQuery& query, const std::string& widget) {
  try {
    std::string style = query({widget, "cget", "-style"});
    if (style.empty()) style = query({"winfo", "class", widget});
    return query({"ttk::style", "lookup", style, "-background"});
  } catch (const ui::TclError&) {
    return {};
  }
}

}  // namespace

std::string parent_surface(const TkQuery& query, const std::string& widget, const std::string& fallback) {
  for (std::string parent = path_parent(widget); !parent.empty(); parent = path_parent(parent)) {
    std::string colour;
    try {
      colour = query({parent, "cget", "-background"});
    } catch (const ui::TclError&) {
      // A themed widget has no background option of its own.
      colour = themed_background(query, parent);
    }
    if (!colour.empty()) return colour;
  }
  return fallback;
}

std::string parent_surface(ui::Tk& tk, const std::string& widget, const std::string& fallback) {
  return parent_surface(
      [&tk](const std::vector<std::string>& words) { return tk.eval(ui::Words(words.begin(), words.end())); }, widget,
      fallback);
}

}  // namespace kestrune::widgets
