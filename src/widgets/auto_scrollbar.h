#pragma once
// A themed scrollbar that leaves the screen while the content of its view fits
// and comes back, in the same place with the same geometry options, once the
// content overflows again.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ui/tk.h"

namespace kestrune::widgets {

// Whether a reported view range covers the whole content. Empty when a value
// is not a number (the first is read only when needed, as is the second).
std::optional<bool> range_fits(const std::string& first, const std::string& last);

class AutoScrollbar {
 public:
  // `options` are those of a themed scrollbar (-orient, -command, ...).
  AutoScrollbar(ui::Tk& tk, const std::string& parent, const ui::Words& options = {});

  // The scrollbar. It lives until Tk destroys it (with its parent); this
  // object is only a handle.
  const std::string& path() const;
  // The Tcl command to give a view as its -xscrollcommand or -yscrollcommand;
  // it runs set() with the two fractions the view appends.
  const std::string& set_command() const;

  // Shows the range on the slider (a Tk failure here is thrown), then, when the
  // scrollbar is shown although the content fits or hidden although it
  // overflows, starts a check 50 ms later unless one is pending already.
  void set(const std::string& first, const std::string& last);
  // The deferred check: hides a managed scrollbar while the content fits, and
  // shows it again only where it hid itself. Tk failures are ignored.
  void apply_visibility();

  bool check_pending() const;
  // The manager that held the scrollbar when it last hid itself; empty before.
  const std::string& hidden_from() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::widgets
