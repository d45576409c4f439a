/*
 * Draws a button as a polygon and a text on a canvas, and repaints both from scratch when its look
 * changes. ButtonLook picks the colours, while State holds what drawing and events need. The Tk
 * bindings call one registered command with the word press, enter or leave, and on_event turns
 * that into the action or a redraw. The handle and that command share the state, so a change made
 * through the handle shows in the next event.
 */
#include "widgets/rounded_button.h"

#include "widgets/parent_surface.h"
#include "widgets/widget_support.h"

namespace kestrune::widgets {

namespace {

// Floor division: the text sits at half the size, rounded down.
int half_down(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

// Members are initialised in the order the struct declares them, so bg is copied into normal_bg
// before it is moved into base_bg. Declaring base_bg first would leave normal_bg with a moved-from
// string.
ButtonLook::ButtonLook(std::string bg, std::string active, std::string text_colour)
    : normal_bg(bg), active_bg(std::move(active)), base_bg(std::move(bg)), fg(std::move(text_colour)) {}

// base_bg changes along with normal_bg so that a later set_selected(false) returns to the new
// colour. A new selected colour is only stored here and shows after the next set_selected(true).
void ButtonLook::set_palette(const std::string& normal, const std::string& active,
                             const std::optional<std::string>& text_colour, const std::optional<std::string>& selected,
                             const std::optional<std::string>& disabled) {
  normal_bg = normal;
  base_bg = normal;
  active_bg = active;
  if (selected) selected_bg = *selected;
  if (text_colour) fg = *text_colour;
  if (disabled) disabled_bg = *disabled;
}

// A centred 148 × 34 button gets an outline from (1, 1) to (147, 33) and its text at (74, 17).
// With any other alignment the text's left edge sits at x = 14, still at half the height.
RoundedButton::Layout RoundedButton::layout(int width, int height, int radius, std::string_view align) {
  Layout l;
  l.shape = RoundedPanel::rounded_points(1, 1, width - 1, height - 1, radius);
  l.text_y = half_down(height);
  if (align == "center") {
    l.text_x = half_down(width);
    l.anchor = "center";
  } else {
    l.text_x = 14;
    l.anchor = "w";
  }
  return l;
}

// Holds the interpreter by reference, so the interpreter must outlive both the handles and the
// bound command.
struct RoundedButton::State {
  ui::Tk& tk;
  std::string canvas;
  std::function<void()> command;
  ButtonLook look;
  ui::Obj font;
  int radius = 0;
  std::string label;
  std::string align;

  // The one redraw: the button always sits on its parent's current colour and
  // covers its configured size from the top-left corner.
  void draw(const std::string& color) {
    tk.eval({canvas, "configure", "-background", parent_surface(tk, canvas)});
    // Without this, each redraw would pile another polygon and text onto the canvas.
    tk.eval({canvas, "delete", "all"});
    // The configured options are read rather than the actual size, which Tk reports as 1 × 1 until
    // the canvas has been laid out.
    const Layout l = layout(int_option(tk, canvas, "-width"), int_option(tk, canvas, "-height"), radius, align);
    // Canvas items stack in the order of their creation, so the shape has to come before the text.
    create_smooth_polygon(tk, canvas, l.shape, {"-fill", color, "-outline", ""});
    tk.eval({canvas, "create", "text", l.text_x, l.text_y, "-text", label, "-fill", look.fg, "-font", font, "-anchor",
             l.anchor});
  }

  void on_event(const std::string& event) {
    if (event == "press") {
      // The action runs at the press; the press itself changes no look.
      // A copy: the action may replace the button's action while it runs.
      if (!look.enabled || !command) return;
      std::function<void()> action = command;
      action();
    } else if (event == "enter") {
      // On a disabled button the enter and leave fills are the same colour, so the pointer makes
      // no visible difference.
      draw(look.enter_fill());
    } else if (event == "leave") {
      draw(look.leave_fill());
    }
  }
};

// The canvas must exist before events are bound to it, and font, radius, label and alignment must
// be set before the draw at the end, which reads them.
RoundedButton::RoundedButton(ui::Tk& tk, const std::string& parent, std::string text, std::function<void()> command,
                             Options options)
    : state_(std::make_shared<State>(State{.tk = tk,
                                           .canvas = child_path(parent, "roundedbutton"),
                                           .look = ButtonLook(options.bg, options.active, options.fg)})) {
  State& s = *state_;
  // A themed parent has no background option; the first redraw below takes
  // its surface colour anyway.
  std::string start_bg = kDefaultSurface;
  try {
    start_bg = tk.eval({parent, "cget", "-background"});
  } catch (const ui::TclError&) {
  }
  tk.eval({"canvas", s.canvas, "-width", options.width, "-height", options.height, "-background", start_bg,
           "-highlightthickness", 0, "-bd", 0, "-cursor", "hand2"});
  s.command = std::move(command);
  s.font = options.font.empty() ? ui::Obj::list({tk.ui_font_family(), 10, "bold"}) : ui::Obj(options.font);
  s.radius = options.radius;
  s.label = std::move(text);
  s.align = std::move(options.align);
  // The lambda's own copy of the shared pointer keeps the state alive after the RoundedButton
  // object is gone.
  const std::string handler =
      widget_command(tk, s.canvas, "rounded_button", [state = state_](const std::vector<std::string>& args) {
        if (!args.empty()) state->on_event(args[0]);
        return std::string();
      });
  // Handler and event name form a two-word list, which Tk runs as a command; the name arrives as
  // args[0].
  tk.eval({"bind", s.canvas, "<Button-1>", ui::Obj::list({handler, "press"})});
  tk.eval({"bind", s.canvas, "<Enter>", ui::Obj::list({handler, "enter"})});
  tk.eval({"bind", s.canvas, "<Leave>", ui::Obj::list({handler, "leave"})});
  s.draw(options.bg);
}

const std::string& RoundedButton::path() const { return state_->canvas; }
const ButtonLook& RoundedButton::look() const { return state_->look; }
const std::string& RoundedButton::label() const { return state_->label; }
const std::string& RoundedButton::align() const { return state_->align; }
int RoundedButton::radius() const { return state_->radius; }
std::string RoundedButton::button_font() const { return state_->font.str(); }

void RoundedButton::set_command(std::function<void()> command) { state_->command = std::move(command); }

// The selection lives in normal_bg itself, so a pointer that later leaves the enabled button
// brings back the selected fill.
void RoundedButton::set_selected(bool selected) {
  state_->look.set_selected(selected);
  state_->draw(state_->look.normal_bg);
}

// The bindings stay in place while disabled; on_event checks the flag at each press instead.
void RoundedButton::set_enabled(bool enabled) {
  State& s = *state_;
  s.look.enabled = enabled;
  s.tk.eval({s.canvas, "configure", "-cursor", enabled ? "hand2" : "arrow"});
  s.draw(s.look.resting_fill());
}

// The canvas keeps its configured size, so a longer text does not widen the button.
void RoundedButton::set_text(const std::string& text) {
  state_->label = text;
  state_->draw(state_->look.resting_fill());
}

void RoundedButton::set_palette(const std::string& normal, const std::string& active, const std::string& parent_bg,
                                const std::optional<std::string>& fg, const std::optional<std::string>& selected,
                                const std::optional<std::string>& disabled) {
  State& s = *state_;
  // Stored before the redraw because resting_fill reads the new values. On a disabled button the
  // new normal colour stays unseen until it is enabled again.
  s.look.set_palette(normal, active, fg, selected, disabled);
  // The redraw sets the parent's surface colour again right after.
  s.tk.eval({s.canvas, "configure", "-background", parent_bg});
  s.draw(s.look.resting_fill());
}

}  // namespace kestrune::widgets
