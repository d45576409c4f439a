/*
 * Keeps a ttk scrollbar on screen only while it is needed. The view calls the Tcl command made in
 * the constructor with two fractions; State::set moves the slider, records whether the content
 * fits and, on a mismatch with the screen, schedules one delayed apply_visibility. That check acts
 * on the newest fits value and on the remembered manager and options. The handle and the Tcl
 * command share the state.
 */
#include "widgets/auto_scrollbar.h"

#include <cerrno>
#include <cstdlib>

#include "widgets/widget_support.h"

namespace kestrune::widgets {

namespace {

// Reports that arrive within this delay still update fits, so a burst of them ends in one check
// that acts on the latest.
constexpr std::chrono::milliseconds kCheckDelay{50};

// A fraction as a floating number, leading and trailing blanks allowed.
std::optional<double> to_number(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::nullopt;
  size_t e = text.find_last_not_of(" \t\r\n\f\v");
  const std::string t = text.substr(b, e - b + 1);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  // strtod skips leading blanks only, hence the trimming above. Stopping short of the end means
  // trailing text, as in "0.5x", or no number.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

// The tolerance absorbs rounding in the fractions: "0.0" and "1.0" fit, "0.0" and "0.4" do not. A
// first of "0.2" gives false before last is parsed, even if last is unreadable.
std::optional<bool> range_fits(const std::string& first, const std::string& last) {
  auto f = to_number(first);
  if (!f) return std::nullopt;
  if (!(*f <= 0.00001)) return false;
  auto l = to_number(last);
  if (!l) return std::nullopt;
  return *l >= 0.99999;
}

struct AutoScrollbar::State {
  ui::Tk& tk;
  std::string path;
  std::string command;
  bool fits = false;
  bool pending = false;  // a check is scheduled; Tk timers here cannot be cancelled
  std::string layout;    // manager it was last taken off
  std::string pack_options;
  std::string place_options;

  std::string manager() { return tk.eval({"winfo", "manager", path}); }

  void set(const std::string& first, const std::string& last, const std::shared_ptr<State>& self) {
    tk.eval({path, "set", first, last});
    auto f = range_fits(first, last);
    if (!f) return;
    fits = *f;
    bool visible = false;
    try {
      visible = !manager().empty();
    } catch (const ui::TclError&) {
      return;
    }
    // Fitting and visible calls for hiding, overflowing and hidden for showing; when the flags
    // differ the screen is already right. A pending check sees the new fits, stored above.
    if (fits != visible || pending) return;
    pending = true;
    // A destroyed scrollbar whose handle is gone lets the check lapse.
    tk.after(kCheckDelay, [weak = std::weak_ptr<State>(self)] {
      if (auto s = weak.lock()) s->apply_visibility();
    });
  }

  void apply_visibility() {
    pending = false;
    try {
      const std::string mgr = manager();
      if (fits && !mgr.empty()) {
        layout = mgr;
        if (mgr == "grid") {
          tk.eval({"grid", "remove", path});
        } else if (mgr == "pack") {
          // The options must be read before the forget, since Tk drops them with the packing.
          pack_options = tk.eval({"pack", "info", path});
          tk.eval({"pack", "forget", path});
        } else if (mgr == "place") {
          place_options = tk.eval({"place", "info", path});
          tk.eval({"place", "forget", path});
        }
      } else if (!fits && mgr.empty()) {
        if (layout == "grid") {
          // The grid remembers the cell and options of a removed widget.
          tk.eval({"grid", path});
        } else if (layout == "pack" || layout == "place") {
          const std::string& remembered = layout == "pack" ? pack_options : place_options;
          ui::Words words{layout, path};
          for (auto& w : split_words(remembered)) words.emplace_back(std::move(w));
          tk.eval(words);
        }
      }
    } catch (const ui::TclError&) {
      // The scrollbar may be gone by the time the check runs.
    }
  }
};

AutoScrollbar::AutoScrollbar(ui::Tk& tk, const std::string& parent, const ui::Words& options)
    : state_(std::make_shared<State>(State{.tk = tk, .path = child_path(parent, "autoscrollbar")})) {
  State& s = *state_;
  ui::Words words{"ttk::scrollbar", s.path};
  words.insert(words.end(), options.begin(), options.end());
  tk.eval(words);
  // The command shares ownership of the state, so a view can go on reporting after the C++ handle
  // is gone.
  s.command = widget_command(tk, s.path, "auto_scrollbar", [state = state_](const std::vector<std::string>& args) {
    if (args.size() != 2) throw ui::TclError("滚动范围需要两个数值");
    state->set(args[0], args[1], state);
    return std::string();
  });
}

const std::string& AutoScrollbar::path() const { return state_->path; }
const std::string& AutoScrollbar::set_command() const { return state_->command; }
void AutoScrollbar::set(const std::string& first, const std::string& last) { state_->set(first, last, state_); }
void AutoScrollbar::apply_visibility() { state_->apply_visibility(); }
bool AutoScrollbar::check_pending() const { return state_->pending; }
const std::string& AutoScrollbar::hidden_from() const { return state_->layout; }

}  // namespace kestrune::widgets
