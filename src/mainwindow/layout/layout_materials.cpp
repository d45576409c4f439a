// The "素材与提示词" panel: the prompt editor with its count column, the
// input, output and reference folder rows; the provider variables that have
// no widget; and the parameter container below the panel.
#include "core/app_identity.h"
#include "core/builtin_service.h"
#include "core/image_tables.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "widgets/auto_scrollbar.h"

namespace kestrune {

namespace names = window_names;
using layout::pad;

// Builds on one six-column grid: captions in column 0, fields from column 1, the choose buttons in
// column 4 and extras in column 5. workspace_ must already be set, since its settings frame is the
// parent of all that is made here.
void WindowPages::build_materials_panel() {
  ui::Tk& tk = this->tk();
  auto& vars = variables();
  const std::string field(UI_FIELD);

  const std::string top = workspace_->settings() + ".top";
  tk.eval({"ttk::labelframe", top, "-text", "素材与提示词"});
  tk.eval({"grid", top, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", 12, "-pady", pad(4, 6)});
  // Columns 1 and 3 share the spare width, so the fields that span them grow with the window while
  // captions and buttons keep their size.
  tk.eval({"grid", "columnconfigure", top, 1, "-weight", 1});
  tk.eval({"grid", "columnconfigure", top, 3, "-weight", 1});
  tk.eval({"grid", "columnconfigure", top, 5, "-weight", 0});

  const std::string prompt_label = top + ".prompt_label";
  tk.eval({"ttk::label", prompt_label, "-textvariable", vars.tcl_name(names::MAIN_PROMPT_LABEL_VAR)});
  tk.eval({"grid", prompt_label, "-row", 0, "-column", 0, "-sticky", "nw", "-padx", 8, "-pady", 6});

  const widgets::RoundedPanel& prompt_panel = make_panel(Panel::prompt_editor, top, 112);
  tk.eval({"grid", prompt_panel.path(), "-row", 0, "-column", 1, "-columnspan", 4, "-sticky", "nsew", "-padx", 8,
           "-pady", 6});
  set_widget(names::PROMPT_EDITOR_PANEL, prompt_panel.path());
  // The outer path is what gets placed in the grid; the text box and its scrollbar are children of
  // the inner frame. Its single weighted cell makes the text box fill the panel.
  const std::string editor = prompt_panel.inner();
  tk.eval({"grid", "columnconfigure", editor, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", editor, 0, "-weight", 1});
  set_widget(names::PROMPT_EDITOR, editor);

  const std::string text = editor + ".text";
  tk.eval({"text", text, "-height", 4, "-wrap", "word", "-undo", 1, "-background", field, "-foreground", UI_TEXT,
           "-insertbackground", "#ffffff", "-selectbackground", "#145d91", "-selectforeground", "#ffffff", "-relief",
           "flat", "-borderwidth", 0});
  tk.eval({"grid", text, "-row", 0, "-column", 0, "-sticky", "nsew"});
  set_widget(names::TEXT_PROMPT_TEXT, text);

  // One command serves the count box's arrows, typing in the count box and typing in the prompt
  // box, so all three refresh the summary the same way.
  const std::string summary = handler("update_text_prompt_summary", [this](const auto&) {
    app_.update_text_prompt_summary();
  });
  const std::string controls = top + ".prompt_controls";
  tk.eval({"ttk::frame", controls});
  tk.eval({"grid", controls, "-row", 0, "-column", 5, "-sticky", "nw", "-padx", pad(6, 10), "-pady", 6});
  set_widget(names::TEXT_PROMPT_CONTROLS, controls);
  tk.eval({"ttk::label", controls + ".count_label", "-text", "提示词数量"});
  tk.eval({"pack", controls + ".count_label", "-anchor", "w"});
  const std::string count = controls + ".count";
  // The range 1 to 10000 limits only the arrows. Typed text is not held to it, so whoever reads
  // the variable can meet an empty or larger value.
  tk.eval({"ttk::spinbox", count, "-from", 1, "-to", 10000, "-width", 10, "-textvariable",
           vars.tcl_name(names::TEXT_PROMPT_COUNT_VAR), "-command", summary});
  tk.eval({"pack", count, "-anchor", "w", "-pady", pad(3, 8)});
  // The spinbox runs its -command for the arrows only, so typing needs this binding too. On key
  // release the new character is already in the box.
  tk.eval({"bind", count, "<KeyRelease>", layout::script(summary)});
  set_widget(names::TEXT_PROMPT_COUNT_SPIN, count);
  tk.eval({"ttk::label", controls + ".detected", "-textvariable", vars.tcl_name(names::TEXT_PROMPT_DETECTED_VAR),
           "-foreground", UI_ACCENT});
  tk.eval({"pack", controls + ".detected", "-anchor", "w"});

  // Tk appends the scroll arguments to this list, giving for example "text yview moveto 0.5". The
  // other direction, from text to scrollbar, is joined below by -yscrollcommand.
  widgets::AutoScrollbar scroll(tk, editor, {"-orient", "vertical", "-command", ui::Obj::list({text, "yview"})});
  tk.eval({"grid", scroll.path(), "-row", 0, "-column", 1, "-sticky", "ns"});
  set_widget(names::TEXT_PROMPT_SCROLL, scroll.path());
  // Read-only until the work mode is applied.
  tk.eval({text, "configure", "-yscrollcommand", scroll.set_command(), "-state", "disabled"});
  tk.eval({"bind", text, "<KeyRelease>", layout::script(summary)});

  // One folder row: caption, entry on its variable (columns 1 to 3), the
  // "选择" button, and what column 5 holds.
  auto folder_row = [&](int row, const char* key, const char* caption, std::string_view var,
                        std::function<void()> choose) {
    // The key names the row's widgets and its handler: "input" gives input_label, input_entry,
    // input_btn and the handler choose_input. Each row therefore needs a key of its own.
    const std::string label = top + "." + key + "_label";
    tk.eval({"ttk::label", label, "-text", caption});
    tk.eval({"grid", label, "-row", row, "-column", 0, "-sticky", "w", "-padx", 8, "-pady", 6});
    const std::string entry = top + "." + key + "_entry";
    tk.eval({"ttk::entry", entry, "-textvariable", vars.tcl_name(var)});
    tk.eval({"grid", entry, "-row", row, "-column", 1, "-columnspan", 3, "-sticky", "ew", "-padx", 8, "-pady", 6});
    const std::string button = top + "." + key + "_btn";
    tk.eval({"ttk::button", button, "-text", "选择", "-command",
             handler(std::string("choose_") + key, [choose = std::move(choose)](const auto&) { choose(); })});
    tk.eval({"grid", button, "-row", row, "-column", 4, "-padx", 4});
    return std::pair{entry, button};
  };
  auto column5_button = [&](int row, const char* key, const char* text_, std::function<void()> fn, bool accent) {
    const std::string button = top + "." + key;
    // The words are gathered first so that the accent style can be added before the button is
    // created in a single command.
    ui::Words words{"ttk::button", button, "-text", text_, "-command",
                    handler(key, [fn = std::move(fn)](const auto&) { fn(); })};
    if (accent) words.insert(words.end(), {"-style", "Accent.TButton"});
    tk.eval(words);
    tk.eval({"grid", button, "-row", row, "-column", 5, "-sticky", "w", "-padx", 8});
    return button;
  };

  auto [input_entry, input_button] = folder_row(1, "input", "输入文件夹", names::INPUT_DIR_VAR,
                                                [this] { app_.choose_input_dir(); });
  set_widget(names::INPUT_DIR_ENTRY, input_entry);
  set_widget(names::INPUT_DIR_BTN, input_button);
  set_widget(names::COLLECTOR_QUICK_BTN,
             column5_button(1, "collector_quick", "网站图片采集", [this] { open_page_image_collector(); }, true));

  // The returned paths are dropped here: the output row's entry and button are not registered, so
  // they cannot be looked up by a window name as those of the other two rows can.
  folder_row(2, "output", "输出文件夹", names::OUTPUT_DIR_VAR, [this] { app_.choose_output_dir(); });
  column5_button(2, "open_output", "打开输出", [this] { app_.open_output_dir(); }, false);

  auto [reference_entry, reference_button] = folder_row(3, "reference", "参考图文件夹", names::REFERENCE_DIR_VAR,
                                                        [this] { app_.choose_reference_dir(); });
  // The reference row starts disabled, so nobody can type a folder or open the chooser until other
  // code enables it. The entry still shows what is written to its variable.
  tk.eval({reference_entry, "configure", "-state", "disabled"});
  tk.eval({reference_button, "configure", "-state", "disabled"});
  set_widget(names::REFERENCE_DIR_ENTRY, reference_entry);
  set_widget(names::REFERENCE_DIR_BTN, reference_button);

  // The parameter container takes what its panels need, whatever its
  // requested height.
  layout_.mid = workspace_->settings() + ".mid";
  // The path is set here, so whatever builds inside layout_.mid must run after this method.
  tk.eval({"ttk::frame", layout_.mid, "-height", 420});
  tk.eval({"grid", layout_.mid, "-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 12, "-pady", 6});
  // Equal weights make the container's two columns share extra width evenly, and the weighted row
  // gives extra height to row 0.
  tk.eval({"grid", "columnconfigure", layout_.mid, 0, "-weight", 1});
  tk.eval({"grid", "columnconfigure", layout_.mid, 1, "-weight", 1});
  tk.eval({"grid", "rowconfigure", layout_.mid, 0, "-weight", 1});
}

}  // namespace kestrune
