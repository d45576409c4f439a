/*
 * Holds the light and dark colour sets and repaints an already built page with one of them.
 * apply_theme walks the widget paths stored during construction, hands the rounded panels and
 * buttons their colours through their own methods, and finds unnamed labels by asking Tk for
 * children of a class. It must run after the page is built, because it dereferences panels and
 * buttons created there.
 */
#include "titles/page/title_writer_page_state.h"

#include "widgets/widget_support.h"

namespace kestrune::titles {

// --- Looks ----------------------------------------------------------------------

Palette palette(bool light) {
  // The values are matched to the Palette fields by position alone. All are colour strings, so a
  // swapped pair still compiles; both sets must keep the same order.
  if (light) {
    return {"#ececec", "#20252b", "#68717a", "#f7f7f7", "#ffffff", "#c8cfd6", "#20252b",
            "#ffffff", "#20252b", "#e3e5e8", "#767d85", "#e3e5e8", "#767d85"};
  }
  return {"#1b1b1b", "#eeeeee", "#929292", "#292929", "#232323", "#414141", "#ffffff",
          "#232323", "#eeeeee", "#3a3a3a", "#888888", "#3a3a3a", "#8d939a"};
}

void TitleWriterPage::State::colour_prompt(const Palette& p) {
  // The colours depend on whether the prompt can be edited as well as on the theme: an editable
  // prompt gets the field colours, a locked one its own pair.
  const bool editable = prompt_editable();
  tk.eval({w.prompt, "configure", "-bg", editable ? p.field : p.locked_bg, "-fg",
           editable ? p.page_text : p.locked_text});
}

void TitleWriterPage::State::apply_theme(bool light_look) {
  light = light_look;
  const Palette p = palette(light_look);
  // The page background is kept in the State, not just in the palette, and the calls below read it
  // from there.
  bg = p.bg;
  tk.eval({path, "configure", "-bg", bg});
  configure_combo_style(p);
  for (const auto* plain : {&w.left_canvas, &w.header, &w.left}) tk.eval({*plain, "configure", "-bg", bg});
  tk.eval({w.header_title, "configure", "-bg", bg, "-fg", p.page_text});
  tk.eval({w.header_subtitle, "configure", "-bg", bg, "-fg", p.muted});
  for (auto* panel : {&*prompt_panel, &*settings_panel, &*log_frame}) panel->set_palette(bg, p.panel, p.border);

  auto on_panel = [&](const std::string& label, const std::string& fg) {
    tk.eval({label, "configure", "-bg", p.panel, "-fg", fg});
  };
  // Plain labels directly inside `parent`; themed ones and other kinds keep
  // their own looks.
  auto plain_children = [&](const std::string& parent, const std::string& kind) {
    std::vector<std::string> found;
    // Tk gives classic labels the class "Label" and ttk ones "TLabel", so an exact comparison is
    // enough to leave themed widgets out.
    for (const auto& child : widgets::split_words(tk.eval({"winfo", "children", parent}))) {
      if (tk.eval({"winfo", "class", child}) == kind) found.push_back(child);
    }
    return found;
  };
  tk.eval({w.prompt_bar, "configure", "-bg", p.panel});
  on_panel(w.prompt_title, p.page_text);
  on_panel(w.prompt_hint, p.muted);
  tk.eval({w.prompt_options, "configure", "-bg", p.panel});
  for (const auto& label : plain_children(w.prompt_options, "Label")) on_panel(label, p.page_text);
  tk.eval({w.prompt_wrap, "configure", "-bg", p.field});
  colour_prompt(p);
  tk.eval({w.prompt, "configure", "-insertbackground", p.cursor});
  for (const auto* field : {&w.prefix_entry, &w.suffix_entry, &w.product_name_entry}) {
    tk.eval({*field, "configure", "-bg", p.field, "-fg", p.page_text, "-insertbackground", p.cursor,
             "-selectbackground", "#1473e6", "-selectforeground", "#ffffff"});
  }
  // Covers the panel's title and its captions; the check boxes have a class of their own and
  // follow separately.
  for (const auto& label : plain_children(w.settings_host, "Label")) on_panel(label, p.page_text);
  for (const auto* box : {&w.excel_check, &w.rename_check}) {
    tk.eval({*box, "configure", "-bg", p.panel, "-fg", "#1473e6", "-activebackground", p.panel,
             "-activeforeground", "#2b8cff", "-selectcolor", light_look ? "#ffffff" : "#171b20"});
  }
  tk.eval({w.log_header, "configure", "-bg", p.panel});
  on_panel(w.log_title, p.page_text);
  on_panel(w.log_summary, p.muted);
  tk.eval({w.log, "configure", "-bg", p.field, "-fg", p.page_text, "-insertbackground", p.cursor});
  for (auto& card : theme_widgets) {
    card.card.set_palette(bg, p.panel, p.border);
    // Only the background changes, so a card's title keeps its orange text in both looks.
    tk.eval({card.title, "configure", "-bg", p.panel});
    tk.eval({card.hint, "configure", "-bg", p.panel, "-fg", p.muted});
    tk.eval({card.buttons, "configure", "-bg", p.panel});
  }
  // Reaches the frame that holds the folder cards, which no named path above covers.
  for (const auto& frame : plain_children(w.left, "Frame")) tk.eval({frame, "configure", "-bg", bg});
  tk.eval({w.action, "configure", "-bg", bg});
  // The start button stays blue in both looks and only the page colour behind it changes, while
  // the stop button swaps its whole set.
  start_btn->set_palette("#1473e6", "#0d66d0", bg, "#ffffff");
  if (light_look) stop_btn->set_palette("#e1e6eb", "#cfd6dd", bg, "#20252b");
  else stop_btn->set_palette("#353a40", "#484f57", bg, "#ffffff");
  for (const auto& label : plain_children(w.action, "Label")) {
    tk.eval({label, "configure", "-bg", bg, "-fg", p.page_text});
  }
}

}  // namespace kestrune::titles
