#pragma once
// Taking the keyboard focus before a test sends a key event.
#include <chrono>
#include <string>
#include <thread>

#include "ui/tk.h"

namespace kestrune::testing {

// Tk hands a key event only to the application holding the X input focus and
// drops it otherwise. The test display is shared with other test processes,
// each forcing the focus onto its own windows, so a `focus -force` can be
// undone by the time Tk reads the next events. This forces the focus until Tk,
// after reading what is pending, still holds it on `widget`; a key event
// generated right after (without reading events in between) then reaches it.
inline bool hold_focus(ui::Tk& tk, const std::string& widget,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    tk.force_focus(widget);
    tk.update();
    if (tk.eval({"focus"}) == widget) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kestrune::testing
