#include "titles/page/title_writer_page_state.h"

#include "titles/page/title_page_rules.h"
#include "widgets/widget_support.h"

namespace kestrune::titles {

using ui::Obj;

// --- Prompt pop-up editor ---------------------------------------------------------

void TitleWriterPage::State::show_prompt_popup(const std::weak_ptr<State>& self) {
  if (!prompt_editable()) return;
  // One pop-up at a time, also while its placement is still pending.
  if (exists(prompt_popup)) return;
  // A name of its own per opening: a placement timer of an earlier opening
  // must never find a later pop-up under its window's name.
  const std::string popup = path + ".prompt_popup" + std::to_string(++popup_openings);
  tk.eval({"toplevel", popup, "-bg", "#1473e6"});
  tk.eval({"wm", "overrideredirect", popup, 1});
  tk.eval({"wm", "transient", popup, tk.eval({"winfo", "toplevel", path})});
  tk.eval({"wm", "withdraw", popup});
  const std::string panel = light ? "#f7f7f7" : "#292929";
  const std::string field = light ? "#ffffff" : "#232323";
  const std::string text = light ? "#20252b" : "#f2f2f2";
  const std::string cursor = light ? "#20252b" : "#ffffff";
  const std::string surface = popup + ".surface";
  const std::string heading = surface + ".heading";
  const std::string frame = surface + ".editor_frame";
  const std::string editor = frame + ".editor";
  const std::string scroll = frame + ".scroll";
  tk.eval({"frame", surface, "-bg", panel, "-padx", 10, "-pady", 9});
  tk.eval({"pack", surface, "-fill", "both", "-expand", 1, "-padx", 1, "-pady", 1});
  tk.eval({"label", heading, "-text", "提示词与交互要求（可直接修改）", "-bg", panel, "-fg", text, "-font",
           font(10, true)});
  tk.eval({"pack", heading, "-anchor", "w", "-pady", Obj::list({0, 7})});
  tk.eval({"frame", frame, "-bg", panel});
  tk.eval({"pack", frame, "-fill", "both", "-expand", 1});
  tk.eval({"text", editor, "-wrap", "word", "-undo", 1, "-bg", field, "-fg", text, "-insertbackground", cursor,
           "-relief", "flat", "-padx", 10, "-pady", 8, "-font", font(10)});
  tk.eval({"ttk::scrollbar", scroll, "-orient", "vertical", "-command", Obj::list({editor, "yview"})});
  tk.eval({editor, "configure", "-yscrollcommand", Obj::list({scroll, "set"})});
  tk.eval({"pack", editor, "-side", "left", "-fill", "both", "-expand", 1});
  tk.eval({"pack", scroll, "-side", "right", "-fill", "y"});
  tk.eval({editor, "insert", "1.0", prompt_text()});

  prompt_popup = popup;
  prompt_popup_editor = editor;
  // One command per opening, gone with its editor: "sync" at every key
  // release copies the editor's whole text back (the page's instruction stays
  // the one store; closing copies nothing), "place" puts the pop-up beside
  // the instruction panel.
  const std::string act =
      widgets::widget_command(tk, editor, "title_prompt_popup", [self, popup, editor](const auto& a) {
        auto st = self.lock();
        if (!st || a.empty()) return std::string();
        if (a[0] == "place") {
          st->place_prompt_popup_window(popup, editor);
        } else if (st->exists(editor)) {
          const std::string typed = st->tk.eval({editor, "get", "1.0", "end-1c"});
          st->tk.eval({st->w.prompt, "delete", "1.0", "end"});
          st->tk.eval({st->w.prompt, "insert", "1.0", typed});
        }
        return std::string();
      });
  tk.eval({"bind", editor, "<KeyRelease>", act + " sync"});
  // Placed once the layout is idle and again a moment later, when a window
  // manager has settled the main window; each run acts on its own pop-up,
  // which may be gone (and its command with it) by then.
  tk.eval({"after", "idle", Obj::list({"catch", Obj::list({act, "place"})})});
  tk.eval({"after", 80, Obj::list({"catch", Obj::list({act, "place"})})});
}

void TitleWriterPage::State::place_prompt_popup_window(const std::string& popup, const std::string& editor) {
  if (!exists(popup) || !exists(w.prompt_panel)) return;
  tk.eval({"update", "idletasks"});
  const PopupPlace place = place_prompt_popup(
      widgets::winfo_int(tk, "rootx", w.prompt_panel), widgets::winfo_int(tk, "rooty", w.prompt_panel),
      widgets::winfo_int(tk, "width", w.prompt_panel), widgets::winfo_int(tk, "screenwidth", path),
      widgets::winfo_int(tk, "screenheight", path));
  tk.eval({"wm", "geometry", popup, popup_geometry(place)});
  tk.eval({"wm", "deiconify", popup});
  tk.eval({"raise", popup});
  tk.eval({"focus", editor});
}

void TitleWriterPage::State::close_prompt_popup() {
  const std::string popup = prompt_popup;
  prompt_popup.clear();
  prompt_popup_editor.clear();
  if (exists(popup)) tk.eval({"destroy", popup});
}

void TitleWriterPage::State::dismiss_prompt_popup_on_click(const std::string& widget) {
  if (!exists(prompt_popup)) return;
  // The pop-up's own widgets and the instruction text keep it open; any
  // other click, on the panel around the text included, closes it.
  if (widget_inside(widget, prompt_popup) || widget_inside(widget, w.prompt)) return;
  close_prompt_popup();
}

}  // namespace kestrune::titles
