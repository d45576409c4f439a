#include "mainwindow/layout/look.h"

#include "core/app_identity.h"
#include "core/text.h"
#include "ui/tk.h"

namespace kestrune {

namespace {

std::string dark_base(std::string_view key) {
  for (const auto& e : DARK_PALETTE_BASE)
    if (e.key == key) return std::string(e.colour);
  return {};
}

ColourPalette dark_palette() {
  ColourPalette p;
  p.root = dark_base("root");
  p.panel = dark_base("panel");
  p.field = dark_base("field");
  p.text = dark_base("text");
  p.muted = dark_base("muted");
  p.disabled = dark_base("disabled");
  p.border = dark_base("border");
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

// Steps a choice box through its values, or a spin box by one increment, on a
// wheel turn. Fixed script: no outside text in it.
constexpr std::string_view kWheelScript = R"tcl(
namespace eval ::kestrune::wheel {}
proc ::kestrune::wheel::combobox {w up} {
    if {[$w instate disabled]} return
    set count [llength [$w cget -values]]
    set index [$w current]
    if {$up} {incr index -1} else {incr index}
    if {$index < 0 || $index >= $count} return
    $w current $index
    event generate $w <<ComboboxSelected>>
}
proc ::kestrune::wheel::spinbox {w up} {
    if {[$w instate disabled]} return
    event generate $w [expr {$up ? "<<Increment>>" : "<<Decrement>>"}]
}
foreach {class handler} {TCombobox combobox TSpinbox spinbox} {
    bind $class <MouseWheel> "::kestrune::wheel::$handler %W \[expr {%D > 0}\]; break"
    bind $class <Button-4> "::kestrune::wheel::$handler %W 1; break"
    bind $class <Button-5> "::kestrune::wheel::$handler %W 0; break"
}
)tcl";

}  // namespace

std::vector<std::pair<std::string_view, std::string>> ColourPalette::entries() const {
  return {{"root", root},     {"panel", panel},       {"field", field},       {"text", text},
          {"muted", muted},   {"disabled", disabled}, {"border", border},     {"button", button},
          {"button_active", button_active},           {"track", track},       {"thumb", thumb},
          {"thumb_active", thumb_active},             {"title", title},       {"title_text", title_text},
          {"select", select}};
}

std::optional<std::string> ColourPalette::get(std::string_view key) const {
  for (auto& [k, v] : entries())
    if (k == key) return v;
  return std::nullopt;
}

ColourPalette theme_palette(std::string_view mode) { return mode == "light" ? light_palette() : dark_palette(); }

std::string normalize_colour_mode(std::string_view mode) { return text::lower(mode) == "light" ? "light" : "dark"; }

void configure_widget_theme(ui::Tk& tk) {
  tk.eval({"ttk::style", "theme", "use", "clam"});
  const std::string family = tk.ui_font_family();
  for (const char* font : {"TkDefaultFont", "TkTextFont", "TkMenuFont", "TkCaptionFont", "TkSmallCaptionFont",
                           "TkIconFont", "TkTooltipFont"})
    tk.eval({"font", "configure", font, "-family", family});
  for (const char* font : {"TkDefaultFont", "TkTextFont", "TkMenuFont"}) tk.eval({"font", "configure", font, "-size", 10});
  tk.eval({"font", "configure", "TkHeadingFont", "-family", family, "-size", 10, "-weight", "bold"});
  tk.eval({"ttk::style", "configure", ".", "-font", "TkDefaultFont"});
  tk.eval({"ttk::style", "configure", "Accent.TButton", "-foreground", "#ffffff", "-background",
           std::string(UI_ACCENT_ACTIVE), "-bordercolor", std::string(UI_ACCENT_ACTIVE)});
  tk.eval({"ttk::style", "map", "Accent.TButton", "-background",
           ui::Obj::list({"pressed", std::string(UI_ACCENT_ACTIVE), "active", std::string(UI_ACCENT)})});
  // The workspace's plain buttons ("查看全部作品 →"): clam's own button.
  tk.eval({"ttk::style", "configure", "Workspace.TButton", "-padding", ui::Obj::list({10, 4})});
}

void apply_palette_to_styles(ui::Tk& tk, const ColourPalette& p) {
  auto style = [&tk](std::string_view name, ui::Words options) {
    ui::Words w = {"ttk::style", "configure", name};
    w.insert(w.end(), options.begin(), options.end());
    tk.eval(w);
  };
  auto map = [&tk](std::string_view name, std::string_view option, std::vector<ui::Obj> states) {
    tk.eval({"ttk::style", "map", name, option, ui::Obj::list(states)});
  };
  tk.eval({".", "configure", "-background", p.root});
  style(".", {"-background", p.panel, "-foreground", p.text, "-fieldbackground", p.field, "-bordercolor", p.border,
              "-lightcolor", p.panel, "-darkcolor", p.panel, "-troughcolor", p.track, "-selectbackground", p.select,
              "-insertcolor", p.text});
  style("TFrame", {"-background", p.panel});
  style("TLabel", {"-background", p.panel, "-foreground", p.text});
  style("TButton", {"-background", p.button, "-foreground", p.text, "-bordercolor", p.border});
  map("TButton", "-background", {"pressed", p.button_active, "active", p.button_active, "disabled", p.panel});
  map("TButton", "-foreground", {"disabled", p.disabled});
  for (std::string_view field : {"TEntry", "TCombobox", "TSpinbox"}) {
    style(field, {"-fieldbackground", p.field, "-foreground", p.text, "-arrowcolor", p.muted});
    map(field, "-fieldbackground", {"readonly", p.field, "disabled", p.button});
    map(field, "-foreground", {"disabled", p.disabled});
  }
  style("TScrollbar", {"-background", p.thumb, "-troughcolor", p.track, "-arrowcolor", p.muted});
  map("TScrollbar", "-background", {"pressed", p.thumb_active, "active", p.thumb_active});
  style("Horizontal.TProgressbar", {"-background", std::string(UI_ACCENT), "-troughcolor", p.track});
  style("Treeview", {"-background", p.field, "-fieldbackground", p.field, "-foreground", p.text, "-bordercolor",
                     p.border});
  style("Treeview.Heading", {"-background", p.button, "-foreground", p.text});
}

void install_mousewheel_bindings(ui::Tk& tk) { tk.eval_script(kWheelScript); }

}  // namespace kestrune
