#pragma once
// The two colour palettes of the window's look and the Tk set-up that does
// not depend on the layout: the widget theme with its rounded button and
// field styles, the palette on the styles, the wheel on choice boxes.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/photo.h"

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

// The rounded button and field pictures of one window, drawn on the first
// call of each installer and kept while the window lives, since the style
// elements show them. A store that is set marks that its elements exist.
struct RoundedStyleImages {
  // Colour set key -> its normal, active and disabled pictures.
  std::optional<std::map<std::string, std::vector<ui::Photo>, std::less<>>> buttons;
  // Colour set key -> its normal and disabled pictures.
  std::optional<std::map<std::string, std::vector<ui::Photo>, std::less<>>> fields;
};

// The rounded border elements "XW.<key>.Button.border" of the six button
// colour sets (made once), then "TButton", "Accent.TButton" and
// "Workspace.TButton" laid out on the elements of `ui_theme` ("light" for
// exactly "light", else "dark"). Tk's refusals (an element that exists, a
// layout) are ignored.
void install_rounded_button_styles(ui::Tk& tk, RoundedStyleImages& images, std::string_view ui_theme);
// The same for the fields: "XW.<key>.Field" of the two field sets, then
// "TEntry", "TCombobox" and "TSpinbox".
void install_rounded_field_styles(ui::Tk& tk, RoundedStyleImages& images, std::string_view ui_theme);

// The window's widget theme, once, before its content is built: its
// background, clam, the rounded styles, the interface fonts and the dark
// values of every base style with its state maps and layouts, whatever the
// mode; the colour mode is applied later over them.
void configure_widget_theme(ui::Tk& tk, RoundedStyleImages& images, std::string_view ui_theme);

// Insertion cursors of the light and of the dark look.
std::string cursor_colour(bool light);

// The palette on the themed styles (colours only: no font, spacing, focus
// ring, row height or layout).
void apply_palette_to_styles(ui::Tk& tk, const ColourPalette& palette, bool light);

// The wheel over a choice box: one item up for a positive delta, one down
// otherwise, within the list (no selection counts as the first), with
// "<<ComboboxSelected>>" on every step; nothing on a box whose "-state"
// reads "disabled" or that has no values. The wheel over a spin box: as its
// up or down arrow, unless its "-state" reads "disabled". Both swallow their
// own failures and answer "break".
std::string wheel_combobox(ui::Tk& tk, const std::string& widget, int delta);
std::string wheel_spinbox(ui::Tk& tk, const std::string& widget, int delta);

// Class bindings of the wheel for TCombobox and TSpinbox (<MouseWheel>, and
// X11's <Button-4>/<Button-5>), each replacing the class's own: the handlers
// above, then "break", so the wheel never also scrolls the page.
void install_mousewheel_bindings(ui::Tk& tk);

}  // namespace kestrune
