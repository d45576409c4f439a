// The results preview pane with its ring state, the run bar under the
// editor page, and the update bar that the update checks place over the
// window's bottom edge.
#include "core/app_identity.h"
#include "mainwindow/layout/layout_support.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "widgets/auto_scrollbar.h"

namespace kestrune {

namespace names = window_names;
using layout::pad;

// Puts a card frame inside a canvas, as a frame cannot scroll by itself, and routes size and wheel
// events to results_previews(), which does the scrolling work. workspace_ must already exist,
// since the pane is created under its results column.
void WindowPages::build_results_pane() {
  ui::Tk& tk = this->tk();

  const std::string pane = workspace_->results() + ".preview";
  tk.eval({"ttk::labelframe", pane, "-text", "生成结果 · 点击查看大图"});
  tk.eval({"grid", pane, "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 12, "-pady", pad(2, 4)});
  tk.eval({"grid", "columnconfigure", pane, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", pane, 0, "-weight", 1});

  const std::string canvas = pane + ".canvas";
  tk.eval({"canvas", canvas, "-height", 185, "-highlightthickness", 0, "-background", UI_FIELD});
  tk.eval({"grid", canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
  set_widget(names::MAIN_PREVIEW_CANVAS, canvas);
  widgets::AutoScrollbar scroll(tk, pane, {"-orient", "vertical", "-command", ui::Obj::list({canvas, "yview"})});
  tk.eval({"grid", scroll.path(), "-row", 0, "-column", 1, "-sticky", "ns"});
  set_widget(names::MAIN_PREVIEW_SCROLL, scroll.path());
  tk.eval({canvas, "configure", "-yscrollcommand", scroll.set_command()});

  // The frame is a child of the canvas, which lets the canvas embed it as a window item and clip
  // it to its own area.
  const std::string cards = canvas + ".cards";
  tk.eval({"ttk::frame", cards});
  // Canvas create returns the new item's id, and results_previews() is given it here so that it
  // can address the item later. With "nw" the frame's top left corner sits at 0,0; the default
  // anchor would centre it on that point.
  app_.results_previews().set_cards_item(tk.eval({canvas, "create", "window", 0, 0, "-window", cards, "-anchor", "nw"}));
  set_widget(names::MAIN_PREVIEW_FRAME, cards);

  const std::string scroll_region =
      handler("update_main_preview_scroll", [this](const auto&) { app_.results_previews().update_scroll(); });
  // The card frame changes size as cards come and go, and each change runs update_scroll().
  tk.eval({"bind", cards, "<Configure>", layout::script(scroll_region)});
  // a[0] is the canvas width in pixels, filled in by Tk from %w. A call without arguments is
  // ignored, since there would be nothing to convert.
  const std::string resize = handler("resize_main_preview", [this](const auto& a) {
    if (!a.empty()) app_.results_previews().resize(std::stoi(a[0]));
  });
  tk.eval({"bind", canvas, "<Configure>", layout::script(resize, {"%w"})});
  // The wheel over the pane scrolls the pane and goes no further; X11 sends
  // it as buttons 4 (up) and 5 (down).
  const std::string wheel = handler("scroll_main_preview", [this](const auto& a) {
    // Only the sign counts: a %D of 120 gives true for up and -120 gives false for down, however
    // large the step. The X11 buttons pass 1 and -1 to fit the same test.
    if (!a.empty()) app_.results_previews().scroll(std::stoi(a[0]) > 0);
  });
  // A Tk binding is not inherited by child widgets, so canvas and frame each need their own.
  // Widgets placed inside the card frame are not covered by this loop.
  for (const std::string& w : {canvas, cards}) {
    // The last argument appends "; break" to the script, which keeps the class, window and "all"
    // bindings from handling the same turn of the wheel.
    tk.eval({"bind", w, "<MouseWheel>", layout::script(wheel, {"%D"}, true)});
    tk.eval({"bind", w, "<Button-4>", layout::script(wheel, {1}, true)});
    tk.eval({"bind", w, "<Button-5>", layout::script(wheel, {-1}, true)});
  }

}

// Lays out one grid: in row 0 the progress bar in column 0, the waiting text in 1 and buttons in 2
// to 5, with one more button in row 1. Only column 0 has weight, so the progress bar absorbs
// changes in window width and the buttons keep their size.
void WindowPages::build_run_bar() {
  ui::Tk& tk = this->tk();
  auto& vars = variables();

  // Under both the settings column and the results column.
  const std::string bar = workspace_->editor() + ".run_bar";
  tk.eval({"ttk::frame", bar});
  tk.eval({"grid", bar, "-row", 2, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-padx", 12, "-pady", pad(4, 12)});
  tk.eval({"grid", "columnconfigure", bar, 0, "-weight", 1});

  const std::string progress = bar + ".progress";
  tk.eval({"ttk::progressbar", progress, "-mode", "determinate"});
  tk.eval({"grid", progress, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", pad(0, 10)});
  set_widget(names::PROGRESS, progress);
  // Shows whatever BACKGROUND_WAITING_VAR holds; an empty value leaves the label blank without
  // removing it from the grid.
  tk.eval({"ttk::label", bar + ".waiting", "-textvariable", vars.tcl_name(names::BACKGROUND_WAITING_VAR),
           "-foreground", UI_ACCENT});
  tk.eval({"grid", bar + ".waiting", "-row", 0, "-column", 1, "-padx", pad(0, 8)});

  // One table entry describes a button completely, so adding one means adding a line below with a
  // free grid cell and a unique key.
  struct RunButton {
    const char* key;
    const char* text;
    std::function<void()> command;
    std::string_view name;
    int row, column, columnspan;
    bool accent, disabled;
  };
  // The recover button sits in row 1, column 3 and spans 2, which puts it under resume and pause.
  // Pause and stop begin disabled, so they react only after other code enables them through their
  // registered names.
  const RunButton buttons[] = {
      {"start", "开始批量生成", [this] { app_.start_generation(); }, names::START_BTN, 0, 2, 1, true, false},
      {"resume", "继续未完成", [this] { app_.confirm_resume_generation(); }, names::RESUME_BTN, 0, 3, 1, false, false},
      {"recover", "继续取回旧结果", [this] { app_.continue_pending_results(); }, names::RECOVER_RESULTS_BTN, 1, 3, 2, false,
       false},
      {"pause", "暂停", [this] { app_.toggle_pause_generation(); }, names::PAUSE_BTN, 0, 4, 1, false, true},
      {"stop", "停止", [this] { app_.stop_generation(); }, names::STOP_BTN, 0, 5, 1, false, true},
  };
  for (const auto& b : buttons) {
    const std::string button = bar + "." + b.key;
    // The command is built as a word list so that options can be appended in name-value pairs
    // before it runs. The key "stop" gives the handler name "stop_button". The callback copies
    // b.command because the table is local and ends with this method.
    ui::Words words{"ttk::button", button, "-text", b.text, "-command",
                    handler(std::string(b.key) + "_button", [fn = b.command](const auto&) { fn(); })};
    if (b.accent) words.insert(words.end(), {"-style", "Accent.TButton"});
    if (b.disabled) words.insert(words.end(), {"-state", "disabled"});
    tk.eval(words);
    ui::Words grid{"grid", button, "-row", b.row, "-column", b.column, "-padx", 4};
    // Of the five entries only recover spans more than one column, so it alone gets the span and
    // the 5 pixels that separate it from the row above.
    if (b.columnspan > 1) grid.insert(grid.end(), {"-columnspan", b.columnspan, "-pady", pad(5, 0)});
    tk.eval(grid);
    set_widget(b.name, button);
  }
  // The half-price result query: made disabled and left out of the grid, as
  // no control offers the half-price mode.
  const std::string query = bar + ".batch_query";
  tk.eval({"ttk::button", query, "-text", "查询结果", "-state", "disabled", "-command",
           handler("batch_query_button", [this](const auto&) { app_.query_batch_result_now(); })});
  // Registered although it is not placed, so a lookup by this name still finds a real widget that
  // can be configured.
  set_widget(names::BATCH_QUERY_BTN, query);
}

// Builds the bar as a direct child of the main window, independent of the page layout, and leaves
// it without a geometry manager, so it stays invisible until other code places it.
void WindowPages::build_update_bar() {
  ui::Tk& tk = this->tk();
  auto& vars = variables();
  const std::string panel(UI_PANEL);

  // Made now, placed only while an update check reports.
  const std::string frame = ".update_status";
  // A classic frame is used here, as ttk frames take no -background option. The one-pixel
  // highlight serves as a border, and giving it the same colour with and without focus keeps it
  // from changing.
  tk.eval({"frame", frame, "-background", panel, "-borderwidth", 0, "-highlightthickness", 1, "-highlightbackground",
           "#3c4654", "-highlightcolor", "#3c4654", "-padx", 12, "-pady", 7});
  tk.eval({"grid", "columnconfigure", frame, 1, "-weight", 1});
  set_widget(names::UPDATE_STATUS_FRAME, frame);
  // Set before the label is tied to it, so the bar starts with empty text.
  vars.set(names::UPDATE_STATUS_VAR, "");
  tk.eval({"label", frame + ".status", "-textvariable", vars.tcl_name(names::UPDATE_STATUS_VAR), "-foreground",
           UI_ACCENT, "-background", panel, "-anchor", "w"});
  tk.eval({"grid", frame + ".status", "-row", 0, "-column", 0, "-sticky", "w", "-padx", pad(0, 10)});
  const std::string progress = frame + ".progress";
  // The maximum is 100, so the bar's value can be read as a percentage.
  tk.eval({"ttk::progressbar", progress, "-mode", "determinate", "-maximum", 100});
  tk.eval({"grid", progress, "-row", 0, "-column", 1, "-sticky", "ew"});
  set_widget(names::UPDATE_PROGRESS, progress);
}

}  // namespace kestrune
