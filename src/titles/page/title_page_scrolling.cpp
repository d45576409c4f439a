/*
 * Moves the page's left column by the wheel and keeps the canvas's scroll region in step with its
 * content. Wheel events arrive through Tcl commands that hold the State weakly; they become a
 * WheelTurn, and a text that can still move in that direction gets the turn before the page does.
 * Handlers answer true when the page took the turn, which becomes "break" for the binding. The
 * application-wide bindings are made in hook_application, which also ties their removal to the
 * destruction of the page's widget.
 */
#include "titles/page/title_writer_page_state.h"

#include <algorithm>

#include "titles/page/title_page_rules.h"
#include "widgets/widget_support.h"

namespace kestrune::titles {

using ui::Obj;

namespace {

// The scripts of one binding, one a line as "+" joins them.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // `start` may equal the size after a closing line break; substr then yields an empty line, which
  // is dropped, and the loop ends.
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

// A wheel event's fields as Tk substitutes them (%b, %D); "??" where the
// event has none.
WheelTurn wheel_turn(const std::vector<std::string>& args, size_t at) {
  WheelTurn turn;
  if (args.size() > at && (args[at] == "4" || args[at] == "5")) turn.num = std::stoi(args[at]);
  if (args.size() > at + 1) {
    try {
      turn.delta = std::stoi(args[at + 1]);
    } catch (const std::exception&) {
      turn.delta = 0;
    }
  }
  return turn;
}

// --- Scrolling ------------------------------------------------------------------

void TitleWriterPage::State::resize_left_canvas(int width) {
  // At least 1, since Tk takes a width of 0 for a canvas window as "use the size the widget asks
  // for".
  tk.eval({w.left_canvas, "itemconfigure", "left_window", "-width", std::max(1, width)});
  // Runs the script bound to the column's <Configure> by hand once Tk is idle, so it follows a new
  // width without waiting for the frame to report a change of its own.
  const std::string update = tk.eval({"bind", w.left, "<Configure>"});
  // The page may be gone by then, and its command with it.
  if (!update.empty()) tk.eval({"after", "idle", Obj::list({"catch", update})});
}

void TitleWriterPage::State::update_left_scroll() {
  const auto region = widgets::split_words(tk.eval({w.left_canvas, "bbox", "all"}));
  // An empty canvas has no bounding box; the scroll region then stays as it was.
  if (region.size() < 4) return;
  const int x2 = std::max(1, static_cast<int>(std::stod(region[2])));
  const int y2 = std::max(1, static_cast<int>(std::stod(region[3])));
  // The region starts at 0,0 whatever the box's own corner is: a box of "0 4 640 1200" gives 0 0
  // 640 1200.
  tk.eval({w.left_canvas, "configure", "-scrollregion", Obj::list({0, 0, x2, y2})});
  const auto view = widgets::split_words(tk.eval({w.left_canvas, "yview"}));
  if (!view.empty() && std::stod(view[0]) < 0) tk.eval({w.left_canvas, "yview", "moveto", 0.0});
}

void TitleWriterPage::State::scroll_left(WheelTurn turn) {
  const int units = page_wheel_units(turn);
  tk.eval({w.left_canvas, "yview", "scroll", units, "units"});
  if (units < 0) {
    const auto view = widgets::split_words(tk.eval({w.left_canvas, "yview"}));
    // A rest of at most 0.002 above the view is closed after an upward turn; in a column 1200
    // pixels high that is about 2 pixels.
    if (!view.empty() && std::stod(view[0]) <= 0.002) tk.eval({w.left_canvas, "yview", "moveto", 0.0});
  }
}

std::string wheel_command(ui::Tk& tk, const std::weak_ptr<TitleWriterPage::State>& self, const std::string& widget,
                          const std::string& stem,
                          std::function<bool(TitleWriterPage::State&, const std::vector<std::string>&)> fn) {
  return widgets::widget_command(tk, widget, stem, [self, fn = std::move(fn)](const std::vector<std::string>& a) {
    // The lock keeps the State alive until the handler has returned; with the page gone the answer
    // is empty and the event goes on.
    auto st = self.lock();
    return st && fn(*st, a) ? std::string("break") : std::string();
  });
}

bool TitleWriterPage::State::text_moves(const std::string& text, WheelTurn turn) const {
  const auto view = widgets::split_words(tk.eval({text, "yview"}));
  return view.size() == 2 && text_scrolls_itself(std::stod(view[0]), std::stod(view[1]), turn);
}

bool TitleWriterPage::State::scroll_prompt_or_page(WheelTurn turn) {
  // False leaves the turn to the bindings that follow, true stops them, so text and page do not
  // both move.
  if (text_moves(w.prompt, turn)) return false;
  scroll_left(turn);
  return true;
}

bool TitleWriterPage::State::route_page_mousewheel(const std::string& widget, WheelTurn turn) {
  // The hook sits on "all" and fires for events elsewhere in the application too, also while this
  // page is hidden.
  if (tk.eval({"winfo", "ismapped", path}) != "1") return false;
  if (!widget_inside(widget, path)) return false;
  // Asked before the class, because "winfo class" raises a Tcl error for a widget that is gone.
  if (tk.eval({"winfo", "exists", widget}) != "1") return false;
  if (tk.eval({"winfo", "class", widget}) == "Text" && text_moves(widget, turn)) return false;
  scroll_left(turn);
  return true;
}

// The page scrolls from anywhere on it and a click anywhere outside the
// prompt pop-up closes it: hooks for the whole application, added beside the
// others and taken out when the page goes, so no hook outlives its page.
void TitleWriterPage::State::hook_application(const std::weak_ptr<State>& self) {
  const std::string route = wheel_command(self, path, "title_route_wheel",
                                          [](State& st, const std::vector<std::string>& a) {
                                            return a.size() == 3 && st.route_page_mousewheel(a[0], wheel_turn(a, 1));
                                          });
  const std::string dismiss = widgets::widget_command(tk, path, "title_popup_dismiss", [self](const auto& a) {
    if (auto st = self.lock(); st && !a.empty()) st->dismiss_prompt_popup_on_click(a[0]);
    return std::string();
  });
  // A command's result does not stop a Tk binding by itself, so the script compares the word and
  // runs break. %W, %b and %D are the three arguments the route command insists on.
  const std::string wheel_line = "if {[" + route + " %W %b %D] eq \"break\"} break";
  std::vector<std::pair<std::string, std::string>> hooks = {{"<Button-1>", dismiss + " %W"}};
  for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"}) hooks.emplace_back(event, wheel_line);
  for (const auto& [event, line] : hooks) tk.eval({"bind", "all", event, "+" + line});
  const std::string page = path;
  const std::string unhook =
      widgets::widget_command(tk, path, "title_unhook", [&tk = tk, page, hooks](const auto& a) {
        if (a.empty() || a[0] != page) return std::string();
        for (const auto& [event, line] : hooks) {
          std::string kept;
          for (const auto& script : split_lines(tk.eval({"bind", "all", event}))) {
            // The binding is rebuilt without this page's line: "a", ours, "c" becomes "a", "c".
            // Each hook must therefore stay a single line. If nothing is left, the empty script
            // removes the binding.
            if (script == line) continue;
            if (!kept.empty()) kept += "\n";
            kept += script;
          }
          tk.eval({"bind", "all", event, kept});
        }
        return std::string();
      });
  tk.eval({"bind", path, "<Destroy>", "+" + unhook + " %W"});
}

}  // namespace kestrune::titles
