#pragma once
// The two colour palettes of the window's look and the Tk set-up that does
// not depend on the layout: the widget theme, the wheel on choice boxes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune {

namespace ui {
class Tk;
}

// The fifteen named colours of one look ("#rrggbb").
struct ColourPalette {
  std::string root;          // the main window itself
  std::string panel;         // frames, labels, header, child windows
  std::string field;         // entry fields, text panes, lists, the results canvas
  std::string text;          // normal text
  std::string muted;         // secondary text, scrollbar arrows
  std::string disabled;      // text and arrows of disabled widgets
  std::string border;        // button borders, focused field borders
  std::string button;        // button faces, headings, a disabled field
  std::string button_active; // button faces while hovered or pressed
  std::string track;         // scrollbar and progress troughs
  std::string thumb;         // scrollbar thumbs
  std::string thumb_active;  // scrollbar thumbs while hovered or pressed
  std::string title;         // own title bar background
  std::string title_text;    // own title bar text
  std::string select;        // selection background

  // Key and colour of every entry, in the order above.
  std::vector<std::pair<std::string_view, std::string>> entries() const;
  // The colour of a key; nullopt for a key that is not one of the fifteen.
  std::optional<std::string> get(std::string_view key) const;
  bool operator==(const ColourPalette&) const = default;
};

// The light palette for exactly "light", the dark one for anything else. A
// new value on every call.
ColourPalette theme_palette(std::string_view mode);

// "light" when the mode in lower case is "light", else "dark".
std::string normalize_colour_mode(std::string_view mode);

// Widget theme of an interpreter: clam, the interface font for the base
// fonts, and the accent button style "Accent.TButton".
void configure_widget_theme(ui::Tk& tk);

// The palette on the themed widget styles and on ".".
void apply_palette_to_styles(ui::Tk& tk, const ColourPalette& palette);

// Class bindings of the wheel for TCombobox and TSpinbox (<MouseWheel>, and
// X11's <Button-4>/<Button-5>): step the choice or the value, nothing on a
// disabled widget, and "break", so the wheel never also scrolls the page.
void install_mousewheel_bindings(ui::Tk& tk);

}  // namespace kestrune
