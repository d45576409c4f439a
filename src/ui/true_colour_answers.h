#pragma once
// Colours of a TrueColor display answered without asking the X server.
//
// Tk's photo images allocate, once per colour map, a colour for each of 256
// levels, and each XAllocColor is a round trip to the server: 4-5 ms of the
// start's processor time, spent before the main window first shows. On the
// default colour map of a 24-bit TrueColor visual the server's answer is
// fixed (the level's top eight bits at their place in the pixel, and the
// 16-bit value of that 8-bit level), so the program gives it itself; every
// other colour map or visual is left to the server.
#include <X11/Xlib.h>

namespace kestrune::ui {

// Fills `colour`'s pixel and exact components as the server would and
// returns true, for the default colour map of a screen whose default visual
// is 24-bit TrueColor with 8-bit channels; false, leaving `colour` as it was,
// for any other.
bool known_true_colour(Display* display, Colormap colormap, XColor& colour);

// Called by Tk::create: the reference links this file's XAllocColor into
// every program that makes a Tk interpreter (a static library's member is
// linked only when something refers to it).
void answer_true_colours_here();

// Xlib's own XAllocColor, which asks the server.
Status server_allocated_colour(Display* display, Colormap colormap, XColor* colour);

}  // namespace kestrune::ui
