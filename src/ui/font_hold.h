#pragma once
// Fonts stay open for the window's life once named: Tk::eval keeps every
// "-font" value it passes. Text measured without a widget that holds its font
// (`font measure`) asks for it here.
#include "ui/tk.h"

namespace kestrune::ui {

void hold_font(Tk& tk, const Obj& spec);

}  // namespace kestrune::ui
