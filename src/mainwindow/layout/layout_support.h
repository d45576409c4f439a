#pragma once
// Small pieces the layout steps share: padding pairs, value lists and fonts
// as Tcl words, and bind scripts that call a handler.
#include <string>
#include <string_view>
#include <vector>

#include "ui/tk.h"

namespace kestrune::layout {

// A (before, after) padding.
inline ui::Obj pad(int before, int after) { return ui::Obj::list({before, after}); }

// The choices of a combo box.
template <class Range>
ui::Obj values(const Range& range) {
  std::vector<ui::Obj> items;
  for (const auto& v : range) items.emplace_back(std::string_view(v));
  return ui::Obj::list(items);
}

// The interface font at a size, optionally bold.
inline ui::Obj font(ui::Tk& tk, int size, bool bold = false) {
  return bold ? ui::Obj::list({tk.ui_font_family(), size, "bold"}) : ui::Obj::list({tk.ui_font_family(), size});
}

// A bind script calling `command` with `words` (event fields such as "%x"
// included), then, with `stop`, ending the event's handling there.
inline std::string script(const std::string& command, const std::vector<ui::Obj>& words = {}, bool stop = false) {
  std::vector<ui::Obj> all{ui::Obj(command)};
  all.insert(all.end(), words.begin(), words.end());
  std::string s = ui::Obj::list(all).str();
  return stop ? s + "; break" : s;
}

}  // namespace kestrune::layout
