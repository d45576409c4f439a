// Tk opens the display's input method and then registers for the
// instantiation of one. Xlib answers that registration, when an input method
// can be opened at that moment, by opening (and closing) one more to see, and
// then calling Tk back at once, which opens a third; the first is dropped
// without being closed. Without an input method server each of these opens
// parses the locale's Compose file again (half a megabyte, character by
// character): a fifth of the start's processor time. A callback Xlib called
// at registration is never called again, so when Tk's own open has just
// succeeded the registration changes nothing but those two opens, and is left
// out. Only a display's first registration, the one Tk makes as it opens the
// display, can be left out: Tk registers again by itself when its input method
// goes away (the server ended), and that, like every registration not right
// after a successful open on the same display, goes to Xlib as before.
//
// The open itself can wait for the main window's first map: before it no
// window takes keys, and the one open costs as much processor time as building
// half the window. Tk's first open on the display is then answered with no
// input method, and its registration is kept here instead of going to Xlib;
// at the map the kept callback is called, as Xlib would have called it, and
// Tk opens its input method then (and withdraws its registration itself).
//
// The two Xlib entries below take the place of Xlib's own for Tk, which calls
// them through the dynamic linker; they hand everything to Xlib's.
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ui/native_window.h"

namespace kestrune::ui {

namespace {

std::atomic<bool> open_once_enabled{false};
// The display on which the last open succeeded, until the next registration.
std::atomic<Display*> just_opened_on{nullptr};
std::atomic<int> input_method_opens{0};
std::atomic<bool> open_deferred{false};

// A registration held back until the first map, and the display whose first
// open was answered with none (until that registration comes).
struct KeptRegistration {
  Display* display;
  XIDProc callback;
  XPointer client_data;
};
std::mutex kept_mutex;
std::vector<KeptRegistration> kept_registrations;
std::atomic<Display*> open_skipped_on{nullptr};

// Whether this is the first registration for `display`. A display opened later
// at the address of a closed one counts as known: it keeps all of Xlib's opens.
std::mutex& known_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<Display*>& known_displays() {
  static std::vector<Display*> known;
  return known;
}

bool first_registration(Display* display) {
  std::lock_guard lock(known_mutex());
  for (Display* d : known_displays())
    if (d == display) return false;
  known_displays().push_back(display);
  return true;
}

bool first_registration_pending(Display* display) {
  std::lock_guard lock(known_mutex());
  for (Display* d : known_displays())
    if (d == display) return false;
  return true;
}

template <class Fn>
Fn xlib_entry(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void open_input_method_once() noexcept { open_once_enabled = true; }

void defer_input_method_until_mapped(bool defer) noexcept { open_deferred = defer; }

bool open_deferred_input_methods() {
  std::vector<KeptRegistration> kept;
  {
    std::lock_guard lock(kept_mutex);
    kept.swap(kept_registrations);
  }
  for (const KeptRegistration& k : kept) k.callback(k.display, k.client_data, nullptr);
  return !kept.empty();
}

int input_method_open_count() noexcept { return input_method_opens.load(); }

}  // namespace kestrune::ui

extern "C" XIM XOpenIM(Display* display, XrmDatabase database, char* res_name, char* res_class) {
  using Open = XIM (*)(Display*, XrmDatabase, char*, char*);
  static const Open xlib_open = kestrune::ui::xlib_entry<Open>("XOpenIM");
  if (!xlib_open) return nullptr;
  // Only the open Tk makes as it opens a display it has never registered on.
  if (kestrune::ui::open_deferred && kestrune::ui::first_registration_pending(display)) {
    kestrune::ui::open_skipped_on = display;
    return nullptr;
  }
  XIM im = xlib_open(display, database, res_name, res_class);
  kestrune::ui::input_method_opens.fetch_add(1);
  kestrune::ui::just_opened_on = im ? display : nullptr;
  return im;
}

extern "C" Bool XRegisterIMInstantiateCallback(Display* display, XrmDatabase database, char* res_name,
                                               char* res_class, XIDProc callback, XPointer client_data) {
  using Register = Bool (*)(Display*, XrmDatabase, char*, char*, XIDProc, XPointer);
  static const Register xlib_register = kestrune::ui::xlib_entry<Register>("XRegisterIMInstantiateCallback");
  const bool opened = kestrune::ui::just_opened_on.exchange(nullptr) == display;
  const bool skipped = kestrune::ui::open_skipped_on.exchange(nullptr) == display;
  const bool first = kestrune::ui::first_registration(display);
  if (opened && first && kestrune::ui::open_once_enabled) return True;
  if (skipped && first) {
    std::lock_guard lock(kestrune::ui::kept_mutex);
    kestrune::ui::kept_registrations.push_back({display, callback, client_data});
    return True;
  }
  if (!xlib_register) return False;
  return xlib_register(display, database, res_name, res_class, callback, client_data);
}
