#pragma once
// Message boxes, including those shown before the main window exists.
#include <optional>
#include <string>

namespace kestrune::ui {

class Tk;

enum class Icon { info, warning, error, question };
const char* icon_name(Icon icon);

// A box with no owner window and one OK button, shown before the main window
// exists (or after it is gone): a throwaway interpreter runs tk_messageBox.
// False when no box could be shown (no display): the caller says it some other
// way.
bool show_pre_window_message(const std::string& title, const std::string& message, Icon icon);

// Tests (and unattended runs) can point KESTRUNE_DIALOG_SINK at a file: every
// message box is then appended there as one JSON line {"icon","title",
// "message","type"} and answered with its default button instead of waiting
// for a person.
std::optional<std::string> dialog_sink_path();
// Replaces tk_messageBox in `tk` by the sink when one is configured. Called by
// Tk::create.
void install_dialog_sink_if_configured(Tk& tk);

}  // namespace kestrune::ui
