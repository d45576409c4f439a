// "编辑10个图片提示词": the ten hand-written image prompts in one scrolling,
// modeless dialog; saving replaces the window's list and its summary line.
#include <fmt/format.h>

#include <memory>

#include "core/prompt_library.h"
#include "core/text.h"
#include "generation/prompts/prompt_list.h"
#include "mainwindow/child_windows/child_windows.h"
#include "mainwindow/settings/dependent_rules.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/window_settings.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace {

constexpr std::string_view kSavedLog = "已更新 10 个图片提示词。";

}  // namespace

// Builds the whole dialog and returns while it stays open. The Tcl commands made here run later,
// so they capture paths and ids by value and refer to the interpreter, which outlives this call.
void ProductImageApp::edit_prompt_dialog() {
  ui::Tk& tk = this->tk();
  const std::string top = widgets::child_path(".", "prompteditor");
  tk.eval({"toplevel", top});
  const ColourPalette palette = child_windows().prepare(top, "编辑10个图片提示词", "880x700", 720, 560);

  const std::string outer = top + ".outer";
  tk.eval({"ttk::frame", outer});
  tk.eval({"pack", outer, "-fill", "both", "-expand", 1, "-padx", 10, "-pady", 10});
  tk.eval({"grid", "rowconfigure", outer, 0, "-weight", 1});
  tk.eval({"grid", "columnconfigure", outer, 0, "-weight", 1});
  const std::string canvas = outer + ".canvas";
  tk.eval({"canvas", canvas, "-highlightthickness", 0, "-background", palette.panel});
  tk.eval({"grid", canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
  widgets::AutoScrollbar scroll(tk, outer, {"-orient", "vertical", "-command", ui::Obj::list({canvas, "yview"})});
  tk.eval({"grid", scroll.path(), "-row", 0, "-column", 1, "-sticky", "ns"});
  // The scrollbar and the canvas name each other: the bar needed the canvas's path for its
  // command, so the canvas gets its scroll command once the bar exists.
  tk.eval({canvas, "configure", "-yscrollcommand", scroll.set_command()});

  const std::string form = canvas + ".form";
  tk.eval({"ttk::frame", form});
  // The canvas returns the id of the embedded window item. It is kept because the form's width is
  // set through that item, not through the frame itself.
  const std::string form_window = tk.eval({canvas, "create", "window", 0, 0, "-window", form, "-anchor", "nw"});

  // Shared with the save command, which reads the boxes long after this function has returned.
  auto editors = std::make_shared<std::vector<std::string>>();
  const std::string cursor(insert_cursor_colour(chrome().ui_theme()));
  for (int i = 1; i <= MAX_PROMPTS; ++i) {
    const std::string frame = fmt::format("{}.prompt{}", form, i);
    tk.eval({"ttk::labelframe", frame, "-text", fmt::format("第 {} 张图片提示词", i)});
    tk.eval({"pack", frame, "-fill", "x", "-pady", layout::pad(0, 8)});
    const std::string box = frame + ".text";
    tk.eval({"text", box, "-height", 4, "-wrap", "word", "-background", palette.field, "-foreground", palette.text,
             "-insertbackground", cursor, "-selectbackground", palette.select, "-selectforeground", "#ffffff",
             "-relief", "flat", "-borderwidth", 0, "-highlightthickness", 1, "-highlightbackground", palette.border,
             "-highlightcolor", palette.select});
    tk.eval({"pack", box, "-fill", "x", "-padx", 8, "-pady", 8});
    const std::vector<std::string>& prompts = settings_->prompt_values();
    // The boxes count from 1 and the list from 0. A list shorter than MAX_PROMPTS leaves the
    // remaining boxes empty.
    if (static_cast<size_t>(i) <= prompts.size()) tk.eval({box, "insert", "1.0", prompts[i - 1]});
    editors->push_back(box);
  }

  // The scroll region follows the form; the form follows the canvas's width.
  const std::string on_form_configure =
      widgets::widget_command(tk, form, "prompt_editor_form", [&tk, canvas](const auto&) {
        // A canvas scrolls within its scroll region, so without this refresh a form that grew
        // would have a part that cannot be reached.
        tk.eval({canvas, "configure", "-scrollregion", tk.eval({canvas, "bbox", "all"})});
        return std::string();
      });
  tk.eval({"bind", form, "<Configure>", "+" + layout::script(on_form_configure)});
  const std::string on_canvas_configure =
      widgets::widget_command(tk, canvas, "prompt_editor_width", [&tk, canvas, form_window](const auto& args) {
        // The argument is the canvas's new width in pixels. Setting it on the item resizes the
        // form, whose own <Configure> then refreshes the scroll region; the prompt boxes, packed
        // to fill, widen with it.
        if (!args.empty()) tk.eval({canvas, "itemconfigure", form_window, "-width", args[0]});
        return std::string();
      });
  tk.eval({"bind", canvas, "<Configure>", "+" + layout::script(on_canvas_configure, {"%w"})});

  // Wheel turns anywhere in the dialog scroll the form one unit each. The
  // binding sits on the window's own tag, which every widget in it carries
  // after its class: a text box scrolls its own lines first, and the break
  // keeps the bindings for all widgets out of it. X11 sends the wheel as
  // buttons 4 and 5.
  const std::string scroll_prompt_editor =
      widgets::widget_command(tk, outer, "prompt_editor_wheel", [&tk, canvas](const auto& args) {
        // A missing argument counts as down.
        const bool up = !args.empty() && args[0] == "up";
        tk.eval({canvas, "yview", "scroll", up ? -1 : 1, "units"});
        return std::string();
      });
  // Tk replaces %D with the wheel's signed delta before Tcl runs the script, and a positive value
  // means up. Just the sign is used, so a large delta still moves one unit. Building the script as
  // a list keeps each branch one properly quoted word.
  const std::string wheel_script = ui::Obj::list({"if", "%D > 0",
                                                  layout::script(scroll_prompt_editor, {"up"}),
                                                  "else", layout::script(scroll_prompt_editor, {"down"})})
                                       .str();
  tk.eval({"bind", top, "<MouseWheel>", wheel_script + "; break"});
  tk.eval({"bind", top, "<Button-4>", layout::script(scroll_prompt_editor, {"up"}, true)});
  tk.eval({"bind", top, "<Button-5>", layout::script(scroll_prompt_editor, {"down"}, true)});

  // The buttons sit inside the form after the last prompt, so they scroll with it.
  const std::string buttons = form + ".buttons";
  tk.eval({"ttk::frame", buttons});
  tk.eval({"pack", buttons, "-fill", "x", "-pady", layout::pad(0, 6)});
  const std::string save = buttons + ".save";
  tk.eval({"ttk::button", save, "-text", "保存提示词"});
  // The command is made for the button's path, so the button is created first and receives its
  // command afterwards.
  const std::string save_prompts =
      widgets::widget_command(tk, save, "prompt_editor_save", [this, top, editors](const auto&) {
        ui::Tk& t = this->tk();
        std::vector<std::string> texts;
        // A Tk text ends with a newline of its own, which "end-1c" leaves out. The boxes are read
        // in order, so position in the list matches the number on the frame.
        for (const auto& box : *editors) texts.push_back(text::strip(t.eval({box, "get", "1.0", "end-1c"})));
        // The list has to be stored before the summary is rebuilt, because update_prompt_summary
        // reads it back from the settings. The dialog goes last, once its boxes have been read.
        settings_->set_prompt_values(normalize_prompt_list(texts));
        update_prompt_summary();
        log(kSavedLog);
        t.eval({"destroy", top});
        return std::string();
      });
  tk.eval({save, "configure", "-command", save_prompts});
  tk.eval({"pack", save, "-side", "left"});
  const std::string close = buttons + ".close";
  // Closing destroys the window without reading the boxes, so unsaved edits are dropped.
  tk.eval({"ttk::button", close, "-text", "关闭", "-command", ui::Obj::list({"destroy", top})});
  tk.eval({"pack", close, "-side", "left", "-padx", layout::pad(8, 0)});
}

}  // namespace kestrune
