#pragma once

namespace kestrune::ui {

class Tk;

// Tk gives every window an input context the first time the window has an
// event (a round trip to the X server each), while only a window with the
// keyboard focus uses one. Until `.` first maps, when no window of it can have
// the focus, none is made: the windows shown get theirs with their first event
// after that, and those of pages not shown when they first show. A window
// that maps before `.` takes its keys without the input method until then.
// Shortly after that map the display's input method opens, when its open was
// held back (defer_input_method_until_mapped), and the contexts are made.
void defer_input_contexts_until_mapped(Tk& tk);

}  // namespace kestrune::ui
