// The focus record lives in Tk's private display structure; no public call
// reaches it. Only this file reads Tk's private header, against the Tk 8.6
// the project builds with.
#include <X11/Xlib.h>

#include "ui/tk_focus_record.h"

#include <tk.h>

#include "tkInt.h"

namespace kestrune::ui {
namespace {

bool holds(const TkWindow* tree, const TkWindow* window) {
  if (tree == window) return true;
  for (const TkWindow* child = tree->childList; child != nullptr; child = child->nextPtr)
    if (holds(child, window)) return true;
  return false;
}

TkWindow* main_window(Tcl_Interp* interp) {
  return interp ? reinterpret_cast<TkWindow*>(Tk_MainWindow(interp)) : nullptr;
}

}  // namespace

void forget_focus_of_dying_application(Tcl_Interp* interp) {
  TkWindow* root = main_window(interp);
  if (!root || !root->dispPtr || !root->dispPtr->focusPtr) return;
  // The only application of the process may hold a record already dead;
  // after it no window of this display lives on.
  if (Tk_GetNumMainWindows() == 1 || holds(root, root->dispPtr->focusPtr)) root->dispPtr->focusPtr = nullptr;
}

void forget_dead_focus(Tcl_Interp* interp) {
  TkWindow* root = main_window(interp);
  if (!root || !root->dispPtr || !root->dispPtr->focusPtr) return;
  // With another application alive the record may rightly point at one of
  // its windows, which this one cannot list.
  if (Tk_GetNumMainWindows() != 1) return;
  if (!holds(root, root->dispPtr->focusPtr)) root->dispPtr->focusPtr = nullptr;
}

}  // namespace kestrune::ui
