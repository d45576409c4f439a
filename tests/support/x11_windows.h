#pragma once
// Finding and closing top-level windows on the test display, as a person or a
// window manager would.
#include <optional>
#include <string>

namespace kestrune::testing {

bool display_available();
// Waits (bounded) until a viewable window with this exact title exists.
// Returns its id.
std::optional<unsigned long> wait_for_mapped_window(const std::string& title, int timeout_ms);
// Sends WM_DELETE_WINDOW, as the title bar's close button does.
bool request_window_close(unsigned long window);

}  // namespace kestrune::testing
