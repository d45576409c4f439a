#pragma once
// Tk's record, per display, of the window that holds the keyboard focus.
#include <tcl.h>

namespace kestrune::ui {

// Tk leaves that record pointing at a dead widget when a toplevel dies
// while a widget below it holds the focus, and reads the dead widget on the
// next `focus -force` on the display, from any interpreter of the process.

// Forgets the record when it points at a window of `interp`'s application,
// which is about to be deleted, or at any window while that application is
// the process's only one.
void forget_focus_of_dying_application(Tcl_Interp* interp);

// Forgets the record when it points at no live window, as far as that can
// be told: only while `interp`'s application is the process's only one.
void forget_dead_focus(Tcl_Interp* interp);

}  // namespace kestrune::ui
