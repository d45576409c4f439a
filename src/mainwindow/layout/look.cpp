/*
 * Builds the look of the main window: two colour palettes, the rounded pictures behind buttons and
 * fields, and the ttk style settings that use them. configure_widget_theme runs first: it selects
 * clam, restates its sizes, installs the rounded layouts and writes a dark base over every style
 * it names. apply_palette_to_styles then lays one palette's colours over that base, and can run
 * again for another look. Pictures are drawn once into the caller's RoundedStyleImages, so a
 * change of look only points the layouts at other elements. The wheel handlers stand apart from
 * the styles and reach Tk through class bindings.
 */
#include "mainwindow/layout/look.h"

#include <algorithm>

#include "core/app_identity.h"
#include "core/text.h"
#include "ui/tk.h"
#include "widgets/rounded_picture.h"

namespace kestrune {

namespace {

std::string dark_base(std::string_view key) {
  for (const auto& e : DARK_PALETTE_BASE)
    if (e.key == key) return std::string(e.colour);
  // A key that DARK_PALETTE_BASE lacks gives an empty string rather than an error, and
  // dark_palette would store it as the colour, so the key words there must match the table
  // exactly.
  return {};
}

// Seven colours come from DARK_PALETTE_BASE and the other eight are written here. A new
// ColourPalette field needs a value here, one in light_palette and a line in
// ColourPalette::entries.
ColourPalette dark_palette() {
  ColourPalette p;
  p.root = dark_base("root");
  p.panel = dark_base("panel");
  p.field = dark_base("field");
  p.text = dark_base("text");
  p.muted = dark_base("muted");
  p.disabled = dark_base("disabled");
  p.border = dark_base("border");
  // The two button colours also stand as literals in the dark rows of kButtonSets. The pictures do
  // not read the palette, so a change here has to be made there as well.
  p.button = "#383838";
  p.button_active = "#464646";
  p.track = "#232323";
  p.thumb = "#686868";
  p.thumb_active = "#7d7d7d";
  p.title = "#252525";
  p.title_text = "#e6e6e6";
  p.select = "#145d91";
  return p;
}

// The panel, root and field colours reappear in the light rows of kButtonSets and kFieldSets, as
// corner or fill colours, and have to be kept equal by hand.
ColourPalette light_palette() {
  ColourPalette p;
  p.root = "#ececec";
  p.panel = "#f5f5f5";
  p.field = "#ffffff";
  p.text = "#252525";
  p.muted = "#666666";
  p.disabled = "#9a9a9a";
  p.border = "#d2d2d2";
  p.button = "#e3e3e3";
  p.button_active = "#d7d7d7";
  p.track = "#eeeeee";
  p.thumb = "#a8a8a8";
  p.thumb_active = "#8e8e8e";
  p.title = "#e2e2e2";
  p.title_text = "#202020";
  p.select = "#3478b8";
  return p;
}

using ui::Obj;

std::string str(std::string_view v) { return std::string(v); }

// The rounded button colour sets: fills at rest, under the pointer and
// disabled, the outline, and the surface the buttons stand on (the panel of
// each look, the workspace background for "_workspace").
struct ButtonSet {
  std::string_view key, normal, active, disabled, border, corner;
};
// The key becomes part of the element name, so its form is fixed: a mode, then nothing,
// "_workspace" or "_accent". The last colour fills the picture outside the curve. It must equal
// the surface behind the button, or the four corners show as small squares; "light_workspace"
// therefore uses the light root colour, while "light" uses the light panel colour.
constexpr ButtonSet kButtonSets[] = {
    {"dark", "#383838", "#464646", "#303030", "#555b62", UI_PANEL},
    {"light", "#e3e3e3", "#d7d7d7", "#eeeeee", "#c6cdd4", "#f5f5f5"},
    {"dark_workspace", "#383838", "#464646", "#303030", "#555b62", "#1b1b1b"},
    {"light_workspace", "#e3e3e3", "#d7d7d7", "#eeeeee", "#c6cdd4", "#ececec"},
    {"dark_accent", UI_ACCENT_ACTIVE, UI_ACCENT, "#567a96", UI_ACCENT_ACTIVE, UI_PANEL},
    {"light_accent", UI_ACCENT_ACTIVE, UI_ACCENT, "#8aaeca", UI_ACCENT_ACTIVE, "#f5f5f5"},
};
constexpr int kButtonRadius = 8;
// The width Tk keeps unstretched on each side of the picture when it fits it to a button. At 9 it
// covers the 8 of the radius, so the curves keep their shape and just the middle grows.
constexpr int kButtonBorder = 9;

struct FieldSet {
  // Fields have no fill for the pointer, unlike buttons: the picture changes for the disabled
  // state alone.
  std::string_view key, fill, border, disabled, corner;
};
constexpr FieldSet kFieldSets[] = {
    {"dark", UI_FIELD, "#3f464d", "#303030", UI_PANEL},
    {"light", "#ffffff", "#c8cfd6", "#e6e9ec", "#f5f5f5"},
};
constexpr int kFieldRadius = 7;
// One more than the field radius, for the same reason as with the buttons: a corner must lie
// wholly inside the unstretched border.
constexpr int kFieldBorder = 8;

// The result is pasted into element names, so it must be one of the mode words that begin the keys
// in both tables. Only the exact word "light" selects the light set; "Light" gives "dark".
std::string rounded_mode(std::string_view ui_theme) { return ui_theme == "light" ? "light" : "dark"; }

// The words of a layout: element names, each followed by its options and
// "-children" with the words of the layout inside it.
using Spec = std::vector<Obj>;

// Nests one layout inside another. Around "Entry.textarea -sticky nswe", an "Entry.padding" entry
// becomes "Entry.padding -sticky nswe -children {Entry.textarea -sticky nswe}". The children go in
// as a single list word, and without children the option is left out.
Spec entry(std::string_view element, Spec options, const Spec& children = {}) {
  Spec words{element};
  words.insert(words.end(), options.begin(), options.end());
  if (!children.empty()) {
    words.push_back("-children");
    words.push_back(Obj::list(children));
  }
  return words;
}

// Joins entries flat, so they become siblings in one "-children" list. Their order matters: Tk
// gives each element its space from what the earlier ones left.
Spec side_by_side(std::initializer_list<Spec> entries) {
  Spec words;
  for (const Spec& e : entries) words.insert(words.end(), e.begin(), e.end());
  return words;
}

// The layout of a rounded button on `element`; a fresh tree on every call.
Spec rounded_layout(std::string_view element) {
  // Built from the inside out, because entry copies the finished child into its parent: label,
  // then padding, then the focus ring, and the border picture around them all.
  const Spec label = entry("Button.label", {"-sticky", "nswe"});
  const Spec padding = entry("Button.padding", {"-sticky", "nswe"}, label);
  const Spec focus = entry("Button.focus", {"-sticky", "nswe"}, padding);
  return entry(element, {"-sticky", "nswe"}, focus);
}

void style_layout(ui::Tk& tk, std::string_view style, const Spec& spec) {
  // A layout belongs to the theme in use at the time of the call, so it has to be set after "theme
  // use". Errors go up to the caller.
  tk.eval({"ttk::style", "layout", style, Obj::list(spec)});
}

// An image element of the current theme: the default picture, then the
// pictures by state; Tk refuses a name that exists, which leaves the earlier
// element in place.
void create_image_element(ui::Tk& tk, const std::string& name, const std::vector<ui::Photo>& photos,
                          const std::vector<std::pair<std::string_view, size_t>>& states, int border) {
  // The first photo is the picture at rest and must exist, so the list may not be empty. The
  // indexes in `states` count from that same photo: 0 is the normal one.
  Spec spec{photos.front().name()};
  // Tk takes the first state that matches, so the caller's order is the priority.
  for (auto [state, index] : states) {
    spec.push_back(state);
    spec.push_back(photos.at(index).name());
  }
  try {
    tk.eval({"ttk::style", "element", "create", name, "image", Obj::list(spec), "-border", border, "-sticky", "nsew"});
  } catch (const ui::TclError&) {
  }
}

// `ttk::style configure` with option/value pairs.
void configure(ui::Tk& tk, std::string_view style, const Spec& options) {
  // Tk changes just the options named and keeps the style's others. The functions below rely on
  // this: sizes, the dark base and a palette are written to the same styles one after another.
  Spec words{"ttk::style", "configure", style};
  words.insert(words.end(), options.begin(), options.end());
  tk.eval(words);
}

// `ttk::style map` of several options, each with its (state, value) pairs
// in priority order.
void map(ui::Tk& tk, std::string_view style, const std::vector<std::pair<std::string_view, Spec>>& options) {
  // Each option's pairs travel as one list word and replace the list that option had; options not
  // named keep theirs. The first pair whose state matches wins, so a pressed button, which is
  // usually under the pointer too, shows its pressed colour only if "pressed" comes before
  // "active".
  Spec words{"ttk::style", "map", style};
  for (const auto& [option, pairs] : options) {
    words.push_back(option);
    words.push_back(Obj::list(pairs));
  }
  tk.eval(words);
}

// A font description: the interface family in braces and the size, then
// any style words.
Obj font(ui::Tk& tk, int size, std::string_view weight = "") {
  // Building a list keeps a family name with spaces as one word, so the size stays the second word
  // and the weight the third.
  Spec words{tk.ui_font_family(), size};
  if (!weight.empty()) words.push_back(weight);
  return Obj::list(words);
}

const std::string_view kFieldStyles[] = {"TEntry", "TSpinbox", "TCombobox"};

// Tk draws a theme's elements in screen pixels whatever the density, and the
// clam theme sets its own pads and margins in Tcl, out of the layout's reach:
// at 192 dpi check boxes, scroll bars and combo box arrows kept their 96-dpi
// size. Its sizes, and the element defaults that no style names, are set
// again through the layout, which scales them like every other size; at
// 96 dpi each is the value clam already had. Constants, not what the theme
// holds now, so that a second pass (a switch of look) scales nothing twice.
void scale_theme_sizes(ui::Tk& tk) {
  using O = ui::Obj;
  // These are starting values, and configure_widget_theme writes over some of them afterwards: the
  // TButton padding becomes 9 by 5, the scroll bar arrows go from 14 to 11 and the label frame
  // border from 2 to 0.
  configure(tk, "TButton", {"-padding", 5});
  configure(tk, "Toolbutton", {"-padding", 2});
  for (const char* style : {"TCheckbutton", "TRadiobutton"})
    configure(tk, style, {"-padding", 2, "-indicatormargin", O::list({1, 1, 4, 1}), "-indicatorsize", 10});
  configure(tk, "TMenubutton", {"-padding", 5, "-arrowsize", 5});
  for (const char* style : {"TEntry", "TCombobox"}) configure(tk, style, {"-padding", 1, "-insertwidth", 1});
  configure(tk, "TCombobox", {"-arrowsize", 14});
  // Four paddings count left, top, right, bottom, so this one leaves 10 at the right of the text,
  // and 2 at its left.
  configure(tk, "TSpinbox", {"-padding", O::list({2, 0, 10, 0}), "-arrowsize", 10});
  configure(tk, "TNotebook.Tab", {"-padding", O::list({6, 2, 6, 2})});
  configure(tk, "TLabelframe", {"-labelmargins", O::list({0, 0, 0, 4}), "-borderwidth", 2});
  configure(tk, "Heading", {"-padding", 3});
  configure(tk, "Sash", {"-sashthickness", 6});
  configure(tk, "TScrollbar", {"-arrowsize", 14});
  configure(tk, "TProgressbar", {"-arrowsize", 14});
  configure(tk, "TScale", {"-arrowsize", 14, "-sliderlength", 30});
}

}  // namespace

std::vector<std::pair<std::string_view, std::string>> ColourPalette::entries() const {
  // The keys are literals and outlive the palette, while the colours are copies that do not follow
  // later changes. A field missing from this list cannot be found through get.
  return {{"root", root},     {"panel", panel},       {"field", field},       {"text", text},
          {"muted", muted},   {"disabled", disabled}, {"border", border},     {"button", button},
          {"button_active", button_active},           {"track", track},       {"thumb", thumb},
          {"thumb_active", thumb_active},             {"title", title},       {"title_text", title_text},
          {"select", select}};
}

std::optional<std::string> ColourPalette::get(std::string_view key) const {
  // Searches a fresh list from entries, so the colour handed back is a copy of its own.
  for (auto& [k, v] : entries())
    if (k == key) return v;
  return std::nullopt;
}

// Compares the word as it stands, so "LIGHT" gives the dark palette. A mode of uncertain spelling
// should go through normalize_colour_mode first, which turns "LIGHT" into "light".
ColourPalette theme_palette(std::string_view mode) { return mode == "light" ? light_palette() : dark_palette(); }

std::string normalize_colour_mode(std::string_view mode) { return text::lower(mode) == "light" ? "light" : "dark"; }

void install_rounded_button_styles(ui::Tk& tk, RoundedStyleImages& images, std::string_view ui_theme) {
  // The sets of both looks are drawn in the first call, whatever `ui_theme` says. Later calls skip
  // to the layouts, which makes a change of look cheap and avoids creating elements whose names
  // exist.
  if (!images.buttons) {
    images.buttons.emplace();
    for (const ButtonSet& set : kButtonSets) {
      // The drawing order fixes the indexes used below: 0 normal, 1 active, 2 disabled.
      std::vector<ui::Photo> photos;
      for (std::string_view fill : {set.normal, set.active, set.disabled})
        photos.push_back(widgets::rounded_picture_photo(
            tk, {kButtonRadius, str(fill), str(set.border), str(set.corner)}));
      // The photos move into the store before the element is made from them, as the element refers
      // to them by name and needs them for as long as it is shown.
      auto& stored = (*images.buttons)[str(set.key)] = std::move(photos);
      // "disabled" comes first so that a disabled button under the pointer keeps its disabled
      // picture. "pressed" and "active" share picture 1, so their order makes no difference.
      create_image_element(tk, "XW." + str(set.key) + ".Button.border", stored,
                           {{"disabled", 2}, {"pressed", 1}, {"active", 1}}, kButtonBorder);
    }
  }
  const std::string mode = rounded_mode(ui_theme);
  try {
    // With "light" the three styles use "XW.light.Button.border", "XW.light_accent.Button.border"
    // and "XW.light_workspace.Button.border", each matching a key in kButtonSets.
    style_layout(tk, "TButton", rounded_layout("XW." + mode + ".Button.border"));
    style_layout(tk, "Accent.TButton", rounded_layout("XW." + mode + "_accent.Button.border"));
    style_layout(tk, "Workspace.TButton", rounded_layout("XW." + mode + "_workspace.Button.border"));
  } catch (const ui::TclError&) {
  }
}

void install_rounded_field_styles(ui::Tk& tk, RoundedStyleImages& images, std::string_view ui_theme) {
  // Works as for the buttons: both field sets are drawn once, and later calls only lay the three
  // styles out again.
  if (!images.fields) {
    images.fields.emplace();
    for (const FieldSet& set : kFieldSets) {
      // Two pictures per set: 0 is the normal fill and 1 the disabled one, the index named in the
      // state list below.
      std::vector<ui::Photo> photos;
      for (std::string_view fill : {set.fill, set.disabled})
        photos.push_back(
            widgets::rounded_picture_photo(tk, {kFieldRadius, str(fill), str(set.border), str(set.corner)}));
      auto& stored = (*images.fields)[str(set.key)] = std::move(photos);
      create_image_element(tk, "XW." + str(set.key) + ".Field", stored, {{"disabled", 1}}, kFieldBorder);
    }
  }
  const std::string field = "XW." + rounded_mode(ui_theme) + ".Field";
  const Spec nswe{"-sticky", "nswe"};
  try {
    style_layout(tk, "TEntry",
                 entry(field, nswe, entry("Entry.padding", nswe, entry("Entry.textarea", nswe))));
    // The arrow stands before the padding so that it takes its strip at the right edge first; the
    // text area then expands into the rest.
    style_layout(tk, "TCombobox",
                 entry(field, nswe,
                       side_by_side({entry("Combobox.downarrow", {"-side", "right", "-sticky", "ns"}),
                                     entry("Combobox.padding", {"-expand", "1", "-sticky", "nswe"},
                                           entry("Combobox.textarea", nswe))})));
    // Both arrows claim their space at the right before the padding, which gets what is left for
    // the text.
    style_layout(tk, "TSpinbox",
                 entry(field, nswe,
                       side_by_side({entry("Spinbox.downarrow", {"-side", "right", "-sticky", "se"}),
                                     entry("Spinbox.uparrow", {"-side", "right", "-sticky", "ne"}),
                                     entry("Spinbox.padding", nswe, entry("Spinbox.textarea", nswe))})));
  } catch (const ui::TclError&) {
  }
}

void configure_widget_theme(ui::Tk& tk, RoundedStyleImages& images, std::string_view ui_theme) {
  // These constants are the dark values. `ui_theme` reaches the rounded installers alone, so a
  // light window still needs apply_palette_to_styles after this function.
  const std::string panel = str(UI_PANEL), field = str(UI_FIELD), text = str(UI_TEXT),
                    disabled = str(UI_DISABLED), accent = str(UI_ACCENT), accent_active = str(UI_ACCENT_ACTIVE);
  // Here "." is the main window itself, a plain widget that ttk styles do not colour; in the
  // configure call further down "." is the root style.
  tk.eval({".", "configure", "-background", str(UI_BG)});
  try {
    // The theme has to be chosen before anything else here, since style options, layouts and image
    // elements are stored per theme and would otherwise stay behind with the previous one.
    tk.eval({"ttk::style", "theme", "use", "clam"});
    scale_theme_sizes(tk);
  } catch (const ui::TclError&) {
    // Without clam the styles below go on the current theme.
  }
  install_rounded_button_styles(tk, images, ui_theme);
  install_rounded_field_styles(tk, images, ui_theme);
  // The interface family (with its fallback) for Tk's named fonts too, which
  // the plain widgets use.
  const std::string family = tk.ui_font_family();
  for (const char* named : {"TkDefaultFont", "TkTextFont", "TkMenuFont", "TkCaptionFont", "TkSmallCaptionFont",
                            "TkIconFont", "TkTooltipFont"})
    tk.eval({"font", "configure", named, "-family", family});
  // Only these three get a fixed size; the caption, icon and tooltip fonts change family and keep
  // the size they had.
  for (const char* named : {"TkDefaultFont", "TkTextFont", "TkMenuFont"})
    tk.eval({"font", "configure", named, "-size", 10});
  tk.eval({"font", "configure", "TkHeadingFont", "-family", family, "-size", 10, "-weight", "bold"});
  // The list that drops from a combo box is a plain Tk listbox, out of reach of ttk styles, so its
  // font and colours go through the option database. Tk reads that when a widget is created, so
  // lists that already exist do not change.
  tk.eval({"option", "add", "*TCombobox*Listbox.font", font(tk, 13)});

  // The root style: other styles fall back on it for options they do not set themselves.
  configure(tk, ".", {"-background", panel, "-foreground", text, "-font", font(tk, 10)});
  configure(tk, "TFrame", {"-background", panel});
  configure(tk, "TLabel", {"-background", panel, "-foreground", text});
  configure(tk, "TLabelframe", {"-background", panel, "-foreground", text, "-bordercolor", panel, "-lightcolor", panel,
                                "-darkcolor", panel, "-borderwidth", 0, "-relief", "flat"});
  configure(tk, "TLabelframe.Label", {"-background", panel, "-foreground", "#ededed", "-font", font(tk, 11, "bold")});
  configure(tk, "TButton", {"-background", "#3a3a3a", "-foreground", "#eeeeee", "-bordercolor", "#555555",
                            "-lightcolor", "#555555", "-darkcolor", "#292929", "-padding", Obj::list({9, 5}),
                            "-focusthickness", 1, "-focuscolor", accent});
  // "pressed" precedes "active" because both hold while the button is clicked, and the first match
  // wins.
  map(tk, "TButton",
      {{"-background", {"pressed", accent_active, "active", "#454545", "disabled", "#303030"}},
       {"-foreground", {"disabled", disabled}},
       {"-bordercolor", {"focus", accent, "active", "#666666"}}});
  configure(tk, "Accent.TButton", {"-background", accent_active, "-foreground", "#ffffff", "-bordercolor", accent,
                                   "-lightcolor", accent, "-darkcolor", "#1068aa"});
  map(tk, "Accent.TButton", {{"-background", {"active", accent, "pressed", "#0f6fb8", "disabled", "#303030"}}});
  for (std::string_view style : kFieldStyles) {
    configure(tk, style, {"-fieldbackground", field, "-background", "#3a3a3a", "-foreground", text, "-bordercolor",
                          field, "-lightcolor", field, "-darkcolor", field, "-arrowcolor", "#858585",
                          "-selectbackground", "#145d91", "-selectforeground", "#ffffff", "-insertcolor", "#ffffff"});
    // "readonly" maps to the normal field and text colours, so a box that only offers choices
    // looks like one that can be typed in.
    map(tk, style,
        {{"-fieldbackground", {"readonly", field, "disabled", "#303030"}},
         {"-foreground", {"readonly", text, "disabled", disabled}},
         {"-bordercolor", {"focus", "#444444", "active", "#3b3b3b"}},
         {"-arrowcolor", {"disabled", disabled}}});
  }
  try {
    // This replaces the rounded TCombobox layout set by install_rounded_field_styles above with
    // one on "Combobox.field". Calling that installer again puts the rounded picture back, so the
    // order of the two decides which is seen.
    style_layout(tk, "TCombobox",
                 entry("Combobox.field", {"-sticky", "nswe"},
                       side_by_side({entry("Combobox.downarrow", {"-side", "right", "-sticky", "ns"}),
                                     entry("Combobox.padding", {"-expand", "1", "-sticky", "nswe"},
                                           entry("Combobox.textarea", {"-sticky", "nswe"}))})));
  } catch (const ui::TclError&) {
  }
  configure(tk, "TCheckbutton", {"-background", panel, "-foreground", text, "-indicatorcolor", field});
  // The hover background equals the panel, so the box does not light up under the pointer; the
  // state shows in the indicator colour instead.
  map(tk, "TCheckbutton",
      {{"-background", {"active", panel}},
       {"-foreground", {"disabled", disabled}},
       {"-indicatorcolor", {"selected", accent_active, "disabled", "#444444"}}});
  configure(tk, "TRadiobutton", {"-background", panel, "-foreground", text});
  map(tk, "TRadiobutton", {{"-background", {"active", panel}}, {"-foreground", {"disabled", disabled}}});
  configure(tk, "TSeparator", {"-background", panel});
  // Border and trough share the field colour and the grip count is 0, which leaves a flat thumb
  // without grip lines.
  configure(tk, "TScrollbar", {"-background", "#686868", "-troughcolor", field, "-arrowcolor", "#a0a0a0",
                               "-bordercolor", field, "-lightcolor", "#686868", "-darkcolor", "#646464", "-relief",
                               "flat", "-borderwidth", 0, "-arrowsize", 11, "-width", 14, "-gripcount", 0});
  map(tk, "TScrollbar", {{"-background", {"active", "#787878", "pressed", "#8a8a8a"}}});
  try {
    // The arrows take the two ends first and the thumb expands in what remains; listed earlier,
    // the thumb would claim that space before them.
    style_layout(tk, "Vertical.TScrollbar",
                 entry("Vertical.Scrollbar.trough", {"-sticky", "ns"},
                       side_by_side({entry("Vertical.Scrollbar.uparrow", {"-side", "top", "-sticky", "ew"}),
                                     entry("Vertical.Scrollbar.downarrow", {"-side", "bottom", "-sticky", "ew"}),
                                     entry("Vertical.Scrollbar.thumb", {"-expand", "1", "-sticky", "nswe"})})));
    style_layout(tk, "Horizontal.TScrollbar",
                 entry("Horizontal.Scrollbar.trough", {"-sticky", "ew"},
                       side_by_side({entry("Horizontal.Scrollbar.leftarrow", {"-side", "left", "-sticky", "ns"}),
                                     entry("Horizontal.Scrollbar.rightarrow", {"-side", "right", "-sticky", "ns"}),
                                     entry("Horizontal.Scrollbar.thumb", {"-expand", "1", "-sticky", "nswe"})})));
  } catch (const ui::TclError&) {
  }
  configure(tk, "Horizontal.TProgressbar", {"-background", accent, "-troughcolor", "#171717", "-bordercolor", "#171717"});
  // The row height is set here and not in apply_palette_to_styles, so it stays the same when the
  // palette changes.
  configure(tk, "Treeview", {"-background", field, "-fieldbackground", field, "-foreground", text, "-rowheight", 25,
                             "-bordercolor", str(UI_BORDER)});
  configure(tk, "Treeview.Heading", {"-background", "#3b3b3b", "-foreground", "#eeeeee", "-relief", "flat"});
  map(tk, "Treeview", {{"-background", {"selected", "#145d91"}}, {"-foreground", {"selected", "#ffffff"}}});

  tk.eval({"option", "add", "*TCombobox*Listbox.background", field});
  tk.eval({"option", "add", "*TCombobox*Listbox.foreground", text});
  tk.eval({"option", "add", "*TCombobox*Listbox.selectBackground", "#145d91"});
  tk.eval({"option", "add", "*TCombobox*Listbox.selectForeground", "#ffffff"});
}

std::string cursor_colour(bool light) { return light ? "#20252b" : "#ffffff"; }

// Runs after configure_widget_theme, which would otherwise write its dark values over the palette.
// What is not named here remains from that call, such as the fonts, the row height and the colour
// of a selected check box. The accent colours are constants shared by both looks.
void apply_palette_to_styles(ui::Tk& tk, const ColourPalette& p, bool light) {
  const std::string accent = str(UI_ACCENT), accent_active = str(UI_ACCENT_ACTIVE);
  configure(tk, ".", {"-background", p.panel, "-foreground", p.text});
  configure(tk, "TFrame", {"-background", p.panel});
  configure(tk, "TLabel", {"-background", p.panel, "-foreground", p.text});
  configure(tk, "TLabelframe", {"-background", p.panel, "-foreground", p.text, "-bordercolor", p.panel, "-lightcolor",
                                p.panel, "-darkcolor", p.panel, "-borderwidth", 0, "-relief", "flat"});
  // Only the colours change; the bold font of size 11 given by configure_widget_theme stays.
  configure(tk, "TLabelframe.Label", {"-background", p.panel, "-foreground", p.text});
  for (std::string_view style : {"TButton", "Workspace.TButton"})
    configure(tk, style, {"-background", p.button, "-foreground", p.text, "-bordercolor", p.border, "-lightcolor",
                          p.button, "-darkcolor", p.button});
  // "active" and "pressed" have the same colour here, so their order does not matter. The outline
  // keeps its normal colour under the pointer.
  map(tk, "TButton",
      {{"-background", {"active", p.button_active, "pressed", p.button_active, "disabled", p.panel}},
       {"-foreground", {"disabled", p.disabled}},
       {"-bordercolor", {"active", p.border}}});
  map(tk, "Workspace.TButton",
      {{"-background", {"active", p.button_active, "pressed", p.button_active}},
       {"-foreground", {"disabled", p.disabled}},
       {"-bordercolor", {"active", p.border}}});
  configure(tk, "Accent.TButton", {"-background", accent_active, "-foreground", "#ffffff", "-bordercolor", accent_active});
  map(tk, "Accent.TButton", {{"-background", {"active", accent, "pressed", "#0f6fb8", "disabled", p.panel}}});
  const std::string cursor = cursor_colour(light);
  for (std::string_view style : {"TEntry", "TSpinbox", "TCombobox"}) {
    configure(tk, style, {"-fieldbackground", p.field, "-background", p.field, "-foreground", p.text, "-bordercolor",
                          p.field, "-lightcolor", p.field, "-darkcolor", p.field, "-arrowcolor",
                          light ? "#59636d" : "#c8d0d8", "-arrowsize", 14, "-selectbackground", p.select,
                          "-selectforeground", "#ffffff", "-insertcolor", cursor});
    // A disabled field takes the button colour as its background, which sets it apart from a
    // read-only one that keeps the field colour.
    map(tk, style,
        {{"-fieldbackground", {"readonly", p.field, "disabled", p.button}},
         {"-foreground", {"readonly", p.text, "disabled", p.disabled}},
         {"-bordercolor", {"focus", p.border, "active", p.border}},
         {"-arrowcolor", {"disabled", p.disabled}}});
  }
  configure(tk, "TCheckbutton", {"-background", p.panel, "-foreground", p.text, "-indicatorcolor", p.field});
  // The map names no indicator colour, so the pairs set by configure_widget_theme for "selected"
  // and "disabled" remain in force in both looks.
  map(tk, "TCheckbutton", {{"-background", {"active", p.panel}}, {"-foreground", {"disabled", p.disabled}}});
  configure(tk, "TRadiobutton", {"-background", p.panel, "-foreground", p.text});
  configure(tk, "TSeparator", {"-background", p.panel});
  // The sizes repeat those of configure_widget_theme, so a change to one needs the same change in
  // the other.
  configure(tk, "TScrollbar", {"-background", p.thumb, "-troughcolor", p.track, "-arrowcolor", p.muted, "-bordercolor",
                               p.track, "-lightcolor", p.thumb, "-darkcolor", p.thumb, "-relief", "flat",
                               "-borderwidth", 0, "-arrowsize", 11, "-width", 14, "-gripcount", 0});
  map(tk, "TScrollbar", {{"-background", {"active", p.thumb_active, "pressed", p.thumb_active}}});
  configure(tk, "Horizontal.TProgressbar", {"-background", accent, "-troughcolor", p.track, "-bordercolor", p.track});
  configure(tk, "Treeview", {"-background", p.field, "-fieldbackground", p.field, "-foreground", p.text,
                             "-bordercolor", p.border});
  configure(tk, "Treeview.Heading", {"-background", p.button, "-foreground", p.text, "-relief", "flat"});
}

std::string wheel_combobox(ui::Tk& tk, const std::string& widget, int delta) {
  try {
    const int count = std::stoi(tk.eval({"llength", tk.eval({widget, "cget", "-values"})}));
    // Leaving on an empty list also protects the clamp below, whose upper bound would otherwise be
    // -1, under its lower bound.
    if (count == 0 || tk.eval({widget, "cget", "-state"}) == "disabled") return "break";
    // Tk answers -1 when the text matches no item, and that is raised to 0. With five items and no
    // match, one step down therefore selects index 1, the second item.
    const int current = std::max(0, std::stoi(tk.eval({widget, "current"})));
    // With five items, a step down from index 4 gives 5 and is held at 4, and a step up from 0
    // gives -1 and is held at 0. A delta of 0 counts as down.
    const int index = std::clamp(current + (delta > 0 ? -1 : 1), 0, count - 1);
    tk.eval({widget, "current", index});
    // Setting "current" from a script does not raise this event, so it is sent by hand for code
    // that listens for a choice. It goes out at either end of the list too, where the index stays
    // the same.
    tk.eval({"event", "generate", widget, "<<ComboboxSelected>>"});
  } catch (const std::exception&) {
    // A box destroyed meanwhile, or values Tk cannot read: the wheel ends here.
  }
  return "break";
}

std::string wheel_spinbox(ui::Tk& tk, const std::string& widget, int delta) {
  try {
    // The arrows' own step: values or increment, limits, wrapping, command.
    if (tk.eval({widget, "cget", "-state"}) != "disabled")
      tk.eval({"event", "generate", widget, delta > 0 ? "<<Increment>>" : "<<Decrement>>"});
  } catch (const std::exception&) {
  }
  return "break";
}

// Call once the Tk object exists, and keep that object alive while the bindings are in use: the
// commands hold a reference to it, not a copy.
void install_mousewheel_bindings(ui::Tk& tk) {
  struct Handler {
    std::string_view widget_class;
    std::string (*step)(ui::Tk&, const std::string&, int);
  };
  for (const Handler h : {Handler{"TCombobox", wheel_combobox}, Handler{"TSpinbox", wheel_spinbox}}) {
    // Dropping the leading "T" gives "wheel_combobox" and "wheel_spinbox" as the stems of the
    // command names.
    const std::string command = tk.unique_name("wheel_" + text::lower(h.widget_class.substr(1)));
    tk.create_command(command, [&tk, step = h.step](const std::vector<std::string>& args) {
      // The binding passes the widget path and the delta. A delta that is missing or does not
      // parse becomes 0, which the handlers treat as a step down.
      const auto delta = args.size() == 2 ? text::parse_int(args[1]) : std::nullopt;
      return args.empty() ? std::string("break") : step(tk, args[0], delta ? static_cast<int>(*delta) : 0);
    });
    // The event goes no further in every case, failures included.
    auto binding = [&](std::string_view delta) { return Obj::list({command, "%W", delta}).str() + "; break"; };
    // Tk fills in %W with the widget under the event and %D with the wheel delta. The "; break" in
    // the script is what stops further bindings; the "break" text the handlers return is an
    // ordinary result there.
    tk.eval({"bind", h.widget_class, "<MouseWheel>", binding("%D")});
    // X11's wheel: away from the user, then towards.
    tk.eval({"bind", h.widget_class, "<Button-4>", binding("120")});
    // The buttons carry no delta, so a fixed one is passed. The handlers look at its sign alone,
    // and any other negative number would act the same.
    tk.eval({"bind", h.widget_class, "<Button-5>", binding("-120")});
  }
}

}  // namespace kestrune
