#pragma once
// Fonts of the interface: what is installed, and fonts kept open for the
// window's life once named (Tk::eval keeps every "-font" value it passes).
#include <cstddef>
#include <string>

#include "ui/tk.h"

namespace kestrune::ui {

// Keeps `spec` open until "." goes, for text measured without a widget that
// holds its font (`font measure`).
void hold_font(Tk& tk, const Obj& spec);
// How many fonts the window holds open so far: until "." first maps, none
// (the fonts named meanwhile are held in an idle turn after that map).
size_t held_font_count(Tk& tk);

// Whether `font families` lists `name`: some installed font whose first
// family name is exactly `name`.
bool font_family_listed(const std::string& name);

// The interface font at a size, optionally bold, as a "-font" value.
inline Obj interface_font(Tk& tk, int size, bool bold = false) {
  return bold ? Obj::list({tk.ui_font_family(), size, "bold"}) : Obj::list({tk.ui_font_family(), size});
}

}  // namespace kestrune::ui
