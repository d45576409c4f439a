#pragma once
// The flat button of the whole interface: a canvas that paints one filled
// rounded rectangle with a text on it and runs its action when the left mouse
// button is pressed on it. It is exactly as large as its configured width and
// height; it has no pressed look, no focus ring and no keyboard activation.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/tk.h"
#include "widgets/rounded_panel.h"

namespace kestrune::widgets {

// The colours of a button and the rules that pick its fill; no Tk involved.
struct ButtonLook {
  std::string normal_bg;                   // resting fill while enabled
  std::string active_bg;                   // fill under the pointer
  std::string base_bg;                     // unselected value of normal_bg
  std::string selected_bg = "#3b3b3b";     // selected value of normal_bg
  std::string fg;                          // text colour in every look
  std::optional<std::string> disabled_bg;  // only set_palette sets it
  bool enabled = true;

  ButtonLook(std::string bg, std::string active, std::string text_colour);

  std::string disabled_fill() const { return disabled_bg.value_or("#303030"); }
  // The fill while the pointer is not over the button.
  std::string resting_fill() const { return enabled ? normal_bg : disabled_fill(); }
  std::string enter_fill() const { return enabled ? active_bg : disabled_fill(); }
  std::string leave_fill() const { return resting_fill(); }
  void set_selected(bool selected) { normal_bg = selected ? selected_bg : base_bg; }
  // Ends a selected look: normal_bg becomes `normal`.
  void set_palette(const std::string& normal, const std::string& active, const std::optional<std::string>& fg,
                   const std::optional<std::string>& selected, const std::optional<std::string>& disabled);
};

class RoundedButton {
 public:
  struct Options {
    int width = 148;
    int height = 34;
    std::string bg = "#242424";
    std::string active = "#3b3b3b";
    std::string fg = "#f2f2f2";
    std::string font;  // a Tk font description; empty: the interface font, 10, bold
    int radius = 8;
    std::string align = "center";  // any other value puts the text at the left
  };

  struct Layout {
    OutlinePoints shape;
    int text_x = 0;
    int text_y = 0;
    std::string anchor;
  };
  // What a redraw paints for the configured `width` × `height`.
  static Layout layout(int width, int height, int radius, std::string_view align);

  RoundedButton(ui::Tk& tk, const std::string& parent, std::string text, std::function<void()> command,
                Options options);
  RoundedButton(ui::Tk& tk, const std::string& parent, std::string text, std::function<void()> command)
      : RoundedButton(tk, parent, std::move(text), std::move(command), Options{}) {}

  // The canvas. It lives until Tk destroys it (with its parent); this object
  // is only a handle, and dropping it leaves the button working.
  const std::string& path() const;
  const ButtonLook& look() const;
  const std::string& label() const;
  const std::string& align() const;
  int radius() const;
  // The font description the text is drawn in.
  std::string button_font() const;

  // Replaces the action; a failing action is reported and the button keeps
  // its state.
  void set_command(std::function<void()> command);
  void set_selected(bool selected);
  void set_enabled(bool enabled);
  void set_text(const std::string& text);
  // `fg`, `selected` and `disabled` keep their earlier values when not given;
  // an empty text is a value. Call set_selected afterwards to keep a
  // selected look.
  void set_palette(const std::string& normal, const std::string& active, const std::string& parent_bg,
                   const std::optional<std::string>& fg = std::nullopt,
                   const std::optional<std::string>& selected = std::nullopt,
                   const std::optional<std::string>& disabled = std::nullopt);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::widgets
