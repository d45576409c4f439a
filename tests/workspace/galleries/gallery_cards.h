#pragma once
// What a gallery card shows and takes, read through Tk as the user meets it:
// its caption and a press of the pointer at a spot of its window.
#include <string>

#include "ui/tk.h"

namespace kestrune::testing {

// The caption of the card whose thumbnail label is `label`: the text the
// card's window draws below its picture, or the caption label beside the
// failure text of a card without a picture.
inline std::string card_caption(ui::Tk& tk, const std::string& label) {
  if (tk.eval({label, "cget", "-compound"}) == "top") return tk.eval({label, "cget", "-text"});
  return tk.eval({label.substr(0, label.rfind('.')) + ".caption", "cget", "-text"});
}

// A press of the first button at (x, y) of `widget`, as the pointer gives it.
inline void press(ui::Tk& tk, const std::string& widget, int x = 5, int y = 5) {
  tk.eval({"event", "generate", widget, "<Button-1>", "-x", x, "-y", y});
}

}  // namespace kestrune::testing
