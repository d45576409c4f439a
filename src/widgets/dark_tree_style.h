#pragma once
// A dark look for a tree view and its vertical scrollbar made of plain colour
// options only, so no small picture is ever tiled over a large tree.
#include <map>
#include <string>

#include "ui/tk.h"

namespace kestrune::widgets {

// The scrollbar style that goes with every tree styled here.
inline constexpr const char* ADMIN_SCROLLBAR_STYLE = "Admin.Vertical.TScrollbar";

// Makes (or remakes) the tree style `name` and ADMIN_SCROLLBAR_STYLE from the
// palette's "panel" and "text". Switches the whole application to the "clam"
// theme when another one is active. Throws ui::TclError for a Tk refusal and
// kestrune::Error for a palette without "panel" or "text".
void dark_tree_style(ui::Tk& tk, const std::string& name, const std::map<std::string, std::string>& palette);

}  // namespace kestrune::widgets
