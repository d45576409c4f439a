#pragma once
// Error, warning and information boxes whose message shows an address, an IP
// address, a bearer token or an API key show the public wording instead. The
// name of one of our own key variables (QVRN_..._API_KEY) alone is no reason.
#include <string>

namespace kestrune::ui {
class Tk;
}

namespace kestrune::entry {

// True when the message of a box must be replaced by its public wording.
bool message_needs_filter(const std::string& message);

// Wraps the interpreter's message boxes once; later calls change nothing.
void install_message_box_filter(ui::Tk& tk);

}  // namespace kestrune::entry
