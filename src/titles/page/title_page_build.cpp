/*
 * Creates the title page as a tree of Tk widgets, each step a Tcl command sent through tk.eval.
 * The page is a grid: a header across the top, a scrolling canvas with folder cards, prompt and
 * settings on the left, start and stop below it, and the log on the right. Widget paths go into w
 * and Tcl variable names into v, where bindings and the theme code pick them up, so a path or
 * variable must be filled before the step that uses it. Callbacks that need the State reach it
 * through a weak pointer.
 */
#include "titles/page/title_writer_page_state.h"

#include "titles/engine/title_run.h"
#include "titles/engine/title_tables.h"
#include "titles/page/title_page_rules.h"
#include "widgets/rounded_button.h"
#include "widgets/rounded_panel.h"
#include "widgets/widget_support.h"

namespace kestrune::titles {

using ui::Obj;
using ui::Words;

namespace {

// ttk looks up what a style lacks by dropping leading parts of its name, so this one gets its
// layout from TCombobox. Renaming the last part would lose that layout.
constexpr const char* COMBO_STYLE = "Title.Dark.TCombobox";

// The scrollbars of this page hide the moment their view shows everything
// and come back into their remembered grid cell the moment it does not.
void page_scrollbar_set(ui::Tk& tk, const std::string& bar, const std::string& first, const std::string& last) {
  // Tk reports the visible part as fractions of the whole: "0.25" and "0.75" mean that the middle
  // half is in view. std::stod throws on text that is not a number.
  const double top = std::stod(first);
  const double bottom = std::stod(last);
  if (page_scrollbar_hides(top, bottom)) {
    // A bar that is already hidden has no manager and yields an empty name, so neither branch runs
    // and repeated hiding does nothing.
    const std::string manager = tk.eval({"winfo", "manager", bar});
    // Unlike "grid forget", "grid remove" keeps the bar's row, column and padding, which is why
    // the bare "grid" call below can put it back without naming them.
    if (manager == "grid") tk.eval({"grid", "remove", bar});
    else if (manager == "pack") tk.eval({"pack", "forget", bar});
  } else {
    tk.eval({"grid", bar});
  }
  // Runs for a hidden bar too, so its thumb is already right when it comes back.
  tk.eval({bar, "set", first, last});
}

}  // namespace

// --- Construction -------------------------------------------------------------

void TitleWriterPage::State::build(const std::weak_ptr<State>& self) {
  family = tk.ui_font_family();
  tk.eval({"frame", path, "-bg", bg});
  // Weights share out spare width only: of 500 extra pixels, 300 go to the left column and 200 to
  // the log. Row 1 takes all the spare height, so the header and the action bar keep theirs.
  tk.eval({"grid", "columnconfigure", path, 0, "-weight", 3});
  tk.eval({"grid", "columnconfigure", path, 1, "-weight", 2});
  tk.eval({"grid", "rowconfigure", path, 1, "-weight", 1});

  w.header = path + ".header";
  w.header_title = w.header + ".title";
  w.header_subtitle = w.header + ".subtitle";
  tk.eval({"frame", w.header, "-bg", bg});
  tk.eval({"grid", w.header, "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-padx", 20, "-pady",
           Obj::list({18, 10})});
  tk.eval({"label", w.header_title, "-text", "全自动图片写标题", "-bg", bg, "-fg", "#eeeeee", "-font", font(20, true)});
  tk.eval({"pack", w.header_title, "-side", "left"});
  tk.eval({"label", w.header_subtitle, "-text", "  图片分析 · Excel回填 · 批量重命名", "-bg", bg, "-fg", "#929292",
           "-font", font(10)});
  tk.eval({"pack", w.header_subtitle, "-side", "left", "-pady", Obj::list({7, 0})});

  // The hooks go in last, once both halves of the page exist and their paths are stored in w.
  build_left(self);
  build_log();
  hook_application(self);
}

void TitleWriterPage::State::build_left(const std::weak_ptr<State>& self) {
  // Wraps a handler so that it locks the weak pointer on each call and does nothing once the State
  // is gone. A shared pointer here would let a registered command keep the State alive. These
  // commands hand an empty result back to Tcl; a handler whose result matters goes through
  // wheel_command instead.
  auto command = [this, self](const std::string& widget, const std::string& stem,
                              std::function<void(State&, const std::vector<std::string>&)> fn) {
    return widgets::widget_command(tk, widget, stem, [self, fn = std::move(fn)](const std::vector<std::string>& a) {
      if (auto st = self.lock()) fn(*st, a);
      return std::string();
    });
  };

  w.left_canvas = path + ".left_canvas";
  w.left_scroll = path + ".left_scroll";
  w.left = w.left_canvas + ".left";
  tk.eval({"canvas", w.left_canvas, "-bg", bg, "-highlightthickness", 0, "-bd", 0});
  tk.eval({"grid", w.left_canvas, "-row", 1, "-column", 0, "-sticky", "nsew", "-padx", Obj::list({20, 8}), "-pady",
           Obj::list({0, 4})});
  // The scrollbar appends its own words to this prefix, such as "moveto 0.5", so dragging it calls
  // the canvas's yview directly without passing through C++.
  tk.eval({"ttk::scrollbar", w.left_scroll, "-orient", "vertical", "-command", Obj::list({w.left_canvas, "yview"})});
  tk.eval({"grid", w.left_scroll, "-row", 1, "-column", 0, "-sticky", "nse", "-padx", Obj::list({0, 8}), "-pady",
           Obj::list({0, 4})});
  // The other direction: the canvas reports its view after each change. Tk appends exactly two
  // fractions, and the size check guards the indexing.
  const std::string left_set = command(w.left_scroll, "title_left_scroll_set", [](State& st, const auto& a) {
    if (a.size() == 2) page_scrollbar_set(st.tk, st.w.left_scroll, a[0], a[1]);
  });
  tk.eval({w.left_canvas, "configure", "-yscrollcommand", left_set});
  tk.eval({"frame", w.left, "-bg", bg});
  // A Tk frame cannot scroll by itself, so the column is embedded in the canvas as a window item.
  // The item is anchored at its top left corner, and its tag lets later code address it without
  // keeping the item number.
  tk.eval({w.left_canvas, "create", "window", 0, 0, "-window", w.left, "-anchor", "nw", "-tags", "left_window"});
  // One scroll unit is 28 pixels, so a turn of three units moves the column by 84.
  tk.eval({w.left_canvas, "configure", "-yscrollincrement", 28});

  const std::string update = command(w.left, "title_left_update", [](State& st, const auto&) {
    st.update_left_scroll();
  });
  // The two Configure bindings answer different changes: this one fires when the column's content
  // grows or shrinks, the one on the canvas when the window gives the canvas another size. %w
  // carries the new width in pixels.
  tk.eval({"bind", w.left, "<Configure>", update});
  const std::string resize = command(w.left_canvas, "title_left_resize", [](State& st, const auto& a) {
    if (!a.empty()) st.resize_left_canvas(std::stoi(a[0]));
  });
  tk.eval({"bind", w.left_canvas, "<Configure>", resize + " %w"});
  const std::string scroll = command(w.left_canvas, "title_left_wheel", [](State& st, const auto& a) {
    st.scroll_left(wheel_turn(a, 0));
  });
  // These bindings cover the canvas and the bare frame only, because Tk does not pass an event
  // from a child widget up to the frame around it. The closing "break" keeps later binding tags
  // from handling the same turn again.
  for (const auto& target : {w.left_canvas, w.left}) {
    tk.eval({"bind", target, "<MouseWheel>", scroll + " %b %D; break"});
  }
  tk.eval({"grid", "columnconfigure", w.left, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", w.left, 1, "-weight", 0});

  w.folders = w.left + ".folders";
  tk.eval({"frame", w.folders, "-bg", bg});
  tk.eval({"grid", w.folders, "-row", 0, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 10})});

  // Widgets that share a variable name show the same value, so each name is made unique in the
  // interpreter. The names must exist before the cards and panels below are built, since those
  // pass them to Tk as they stand.
  v.input = tk.unique_name("title_input");
  v.output = tk.unique_name("title_output");
  v.platform = tk.unique_name("title_platform");
  v.system_prompt = tk.unique_name("title_system_prompt");
  v.prompt_language = tk.unique_name("title_language");
  v.prefix = tk.unique_name("title_prefix");
  v.suffix = tk.unique_name("title_suffix");
  v.product_name = tk.unique_name("title_product_name");
  v.model = tk.unique_name("title_model");
  v.excel = tk.unique_name("title_excel");
  v.rename = tk.unique_name("title_rename");
  v.status = tk.unique_name("title_status");
  for (const auto* var : {&v.input, &v.output, &v.prefix, &v.suffix, &v.product_name}) set(*var, "");
  set(v.platform, "TEMU");
  set(v.system_prompt, "无");
  set(v.prompt_language, "English");
  // The buffer starts with the same text that build_prompt_panel inserts into the editor, so the
  // two agree from the outset.
  custom_prompt_buffer = std::string(DEFAULT_INSTRUCTION);
  set(v.model, default_title_model(models));

  // The uniform group holds both cards to the same width. With equal weights alone, the card with
  // the longer hint would come out wider.
  tk.eval({"grid", "columnconfigure", w.folders, 0, "-weight", 1, "-uniform", "title_folders"});
  tk.eval({"grid", "columnconfigure", w.folders, 1, "-weight", 1, "-uniform", "title_folders"});
  // One routine serves both browse buttons; its flag is true for the input folder and false for
  // the output folder.
  const std::string browse_input = command(w.folders, "title_choose_input", [](State& st, const auto&) {
    st.choose_folder(true);
  });
  const std::string browse_output = command(w.folders, "title_choose_output", [](State& st, const auto&) {
    st.choose_folder(false);
  });
  // Both cards share this command and tell it which variable to read. It must be set before
  // build_folder_card runs, which puts it into the button's command.
  open_command = command(w.folders, "title_open_folder", [](State& st, const auto& a) {
    // The card's text as it stands at the click.
    if (!a.empty()) st.open_folder(st.get(a[0]));
  });
  build_folder_card(w.folders, 0, "选择图片文件夹", "选择需要分析标题的原始图片文件夹", v.input, browse_input);
  build_folder_card(w.folders, 1, "保存标题结果", "Excel与重命名图片统一保存到这里", v.output, browse_output);

  // Has to precede the bindings below, which need the paths of the combobox, the editor and its
  // scrollbar that this call stores in w.
  build_prompt_panel();
  const std::string change = command(w.system_prompt_box, "title_source_change", [](State& st, const auto&) {
    st.change_system_prompt();
  });
  // Tk sends this event when the user picks an entry, not when code sets the variable, so setting
  // the variable elsewhere does not trigger change_system_prompt.
  tk.eval({"bind", w.system_prompt_box, "<<ComboboxSelected>>", change});
  const std::string prompt_set = command(w.prompt_scroll, "title_prompt_scroll_set", [](State& st, const auto& a) {
    if (a.size() == 2) page_scrollbar_set(st.tk, st.w.prompt_scroll, a[0], a[1]);
  });
  tk.eval({w.prompt, "configure", "-yscrollcommand", prompt_set});
  const std::string prompt_wheel = wheel_command(self, w.prompt, "title_prompt_wheel",
                                                 [](State& st, const std::vector<std::string>& a) {
                                                   return st.scroll_prompt_or_page(wheel_turn(a, 0));
                                                 });
  // Entering the instruction opens the editor beside it at once; a click
  // opens it too, beside the text's own click handling.
  const std::string show = command(w.prompt, "title_prompt_popup_show", [self](State& st, const auto&) {
    st.show_prompt_popup(self);
  });
  tk.eval({"bind", w.prompt, "<Enter>", show});
  // The leading "+" appends to whatever is already bound to this click on the widget; without it
  // the earlier script would be replaced.
  tk.eval({"bind", w.prompt, "<Button-1>", "+" + show});
  // Added to the text's own bindings; "break" hands the turn to the column.
  for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"}) {
    // The command's result decides who scrolls. On "break" the script breaks too, and the text's
    // class binding never sees the turn; on any other result the text scrolls as usual. X11
    // reports the wheel as buttons 4 and 5, so the button number is passed along with the delta.
    tk.eval({"bind", w.prompt, event, "+if {[" + prompt_wheel + " %b %D] eq \"break\"} break"});
  }

  set(v.excel, "1");
  set(v.rename, "0");
  // The variables above are set first because a checkbutton takes its state from its variable: "1"
  // is its default on value, so the panel opens with the Excel box ticked and the rename box
  // clear.
  build_settings_panel();
  set(v.status, "请选择图片文件夹。");
  build_action(self);
}

void TitleWriterPage::State::build_folder_card(const std::string& parent, int column, const std::string& title,
                                               const std::string& hint, const std::string& variable,
                                               const std::string& browse) {
  // The panel object is a local here and moves into theme_widgets at the end, which keeps it
  // within reach of later palette changes.
  widgets::RoundedPanel card(tk, parent, {190, "#292929", "#414141", 12, 8});
  // Each card pads only its inner side, 6 pixels from either, which leaves a gap of 12 between
  // them while their outer edges line up with the panels below.
  tk.eval({"grid", card.path(), "-row", 0, "-column", column, "-sticky", "nsew", "-padx",
           column == 0 ? Obj::list({0, 6}) : Obj::list({6, 0})});
  // A reference into the card, so it must not be used after the card is moved from at the end of
  // the method.
  const std::string& host = card.inner();
  tk.eval({"grid", "columnconfigure", host, 0, "-weight", 1});
  const std::string title_label = host + ".title";
  const std::string hint_label = host + ".hint";
  const std::string field = host + ".path";
  const std::string buttons = host + ".buttons";
  tk.eval({"label", title_label, "-text", "▰  " + title, "-bg", "#292929", "-fg", "#d96f3f", "-font", font(11, true)});
  tk.eval({"grid", title_label, "-row", 0, "-column", 0, "-sticky", "w", "-padx", 14, "-pady", Obj::list({12, 3})});
  tk.eval({"label", hint_label, "-text", hint, "-bg", "#292929", "-fg", "#929292", "-font", font(9)});
  tk.eval({"grid", hint_label, "-row", 1, "-column", 0, "-sticky", "w", "-padx", 14});
  // The entry and the variable mirror each other, so a typed path and one set from code both end
  // up in the same place.
  tk.eval({"ttk::entry", field, "-textvariable", variable});
  tk.eval({"grid", field, "-row", 2, "-column", 0, "-sticky", "ew", "-padx", 2, "-pady", Obj::list({10, 8})});
  tk.eval({"frame", buttons, "-bg", "#292929"});
  tk.eval({"grid", buttons, "-row", 3, "-column", 0, "-sticky", "w", "-padx", 2, "-pady", Obj::list({0, 2})});
  tk.eval({"ttk::button", buttons + ".browse", "-text", "浏览", "-command", browse, "-style", "Accent.TButton"});
  tk.eval({"pack", buttons + ".browse", "-side", "left"});
  // Appends the variable's name, not its value, as one list element. The folder is therefore read
  // at the click, and edits made after the page was built count.
  tk.eval({"ttk::button", buttons + ".open", "-text", "打开文件夹", "-style", "Accent.TButton", "-command",
           Obj::list({open_command, variable})});
  // No pad after the last button: at 192 dpi the two buttons' text, which Tk
  // draws a little wider than twice its 96-dpi width, needed those pixels of
  // a card at the minimum window.
  tk.eval({"pack", buttons + ".open", "-side", "left", "-padx", Obj::list({8, 0})});
  theme_widgets.push_back({std::move(card), title_label, hint_label, buttons});
}

// Builds the panel in three rows: title bar, options, editor. Only the editor's row has weight, so
// it takes whatever height the other two leave. The event bindings are added afterwards by
// build_left, which holds the weak pointer they need.
void TitleWriterPage::State::build_prompt_panel() {
  prompt_panel.emplace(tk, w.left, widgets::RoundedPanel::Options{380, "#292929", "#414141", 12, 10});
  w.prompt_panel = prompt_panel->path();
  tk.eval({"grid", w.prompt_panel, "-row", 1, "-column", 0, "-sticky", "nsew", "-pady", Obj::list({0, 10})});
  const std::string& host = prompt_panel->inner();
  tk.eval({"grid", "columnconfigure", host, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", host, 2, "-weight", 1});

  w.prompt_bar = host + ".bar";
  w.prompt_options = host + ".options";
  w.prompt_wrap = host + ".wrap";
  tk.eval({"frame", w.prompt_bar, "-bg", "#292929"});
  tk.eval({"grid", w.prompt_bar, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", 14, "-pady", Obj::list({12, 7})});
  tk.eval({"frame", w.prompt_options, "-bg", "#292929"});
  tk.eval({"grid", w.prompt_options, "-row", 1, "-column", 0, "-sticky", "ew", "-padx", 14, "-pady",
           Obj::list({0, 7})});
  tk.eval({"frame", w.prompt_wrap, "-bg", "#232323"});
  tk.eval({"grid", w.prompt_wrap, "-row", 2, "-column", 0, "-sticky", "nsew", "-padx", 12, "-pady",
           Obj::list({0, 12})});

  w.prompt_title = w.prompt_bar + ".title";
  w.prompt_hint = w.prompt_bar + ".hint";
  tk.eval({"label", w.prompt_title, "-text", "提示词与交互要求", "-bg", "#292929", "-fg", "#f1f1f1", "-font",
           font(11, true)});
  tk.eval({"pack", w.prompt_title, "-side", "left"});
  tk.eval({"label", w.prompt_hint, "-text", "移入或点击可在右侧悬浮编辑", "-bg", "#292929", "-fg", "#929292", "-font",
           font(9)});
  tk.eval({"pack", w.prompt_hint, "-side", "right"});

  // Creates a caption and returns its path without placing it, so the call can sit inside a grid
  // command. The captions must stay direct children of the options frame, because apply_theme
  // finds them there by widget class.
  auto caption = [this](const std::string& name, const std::string& text) {
    const std::string label = w.prompt_options + "." + name;
    tk.eval({"label", label, "-text", text, "-bg", "#292929", "-fg", "#eeeeee", "-font", font(10)});
    return label;
  };
  // Two lines: the choices, then the product name, which in one line ran
  // past the column of a small window.
  tk.eval({"grid", caption("source_caption", "使用系统内置提示词"), "-row", 0, "-column", 0, "-sticky", "w"});
  w.system_prompt_box = w.prompt_options + ".source";
  // In the readonly state the user can only pick from the list, while code can still change the
  // value through the variable.
  tk.eval({"ttk::combobox", w.system_prompt_box, "-textvariable", v.system_prompt, "-values",
           Obj::list({"无", "亚马逊", "TEMU"}), "-state", "readonly", "-width", 10, "-style", COMBO_STYLE});
  tk.eval({"grid", w.system_prompt_box, "-row", 0, "-column", 1, "-sticky", "w", "-padx", Obj::list({7, 18})});
  tk.eval({"grid", caption("language_caption", "最终标题语言"), "-row", 0, "-column", 2, "-sticky", "w"});
  w.prompt_language_box = w.prompt_options + ".language";
  Words languages;
  for (auto language : TITLE_LANGUAGES) languages.emplace_back(language);
  tk.eval({"ttk::combobox", w.prompt_language_box, "-textvariable", v.prompt_language, "-values",
           Obj::list(languages), "-state", "readonly", "-width", 12, "-style", COMBO_STYLE});
  tk.eval({"grid", w.prompt_language_box, "-row", 0, "-column", 3, "-sticky", "w", "-padx", 7});
  w.product_name_prompt_label = caption("product_name_caption", "产品名称");
  tk.eval({"grid", w.product_name_prompt_label, "-row", 1, "-column", 0, "-sticky", "w", "-pady", Obj::list({7, 0})});
  w.product_name_entry = w.prompt_options + ".product_name";
  tk.eval({"entry", w.product_name_entry, "-textvariable", v.product_name, "-width", 18, "-relief", "flat", "-bd", 0,
           "-bg", "#232323", "-fg", "#eeeeee", "-insertbackground", "#ffffff", "-selectbackground", "#1473e6",
           "-selectforeground", "#ffffff", "-font", font(10)});
  // Spans columns 1 to 3, so the entry runs beneath both boxes of the row above and ends at the
  // same right edge.
  tk.eval({"grid", w.product_name_entry, "-row", 1, "-column", 1, "-columnspan", 3, "-sticky", "ew", "-padx",
           Obj::list({7, 7}), "-pady", Obj::list({7, 0}), "-ipady", 4});

  tk.eval({"grid", "columnconfigure", w.prompt_wrap, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", w.prompt_wrap, 0, "-weight", 1});
  w.prompt = w.prompt_wrap + ".prompt";
  w.prompt_scroll = w.prompt_wrap + ".scroll";
  // Eight lines is only the height asked for; the sticky sides and the row weight stretch the
  // editor to fill its frame.
  tk.eval({"text", w.prompt, "-height", 8, "-wrap", "word", "-undo", 1, "-bg", "#232323", "-fg", "#eeeeee",
           "-insertbackground", "white", "-relief", "flat", "-padx", 12, "-pady", 10});
  tk.eval({"grid", w.prompt, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({w.prompt, "insert", "1.0", DEFAULT_INSTRUCTION});
  // Connects only the bar to the text. The text's reports back to the bar are connected in
  // build_left.
  tk.eval({"ttk::scrollbar", w.prompt_scroll, "-command", Obj::list({w.prompt, "yview"})});
  tk.eval({"grid", w.prompt_scroll, "-row", 0, "-column", 1, "-sticky", "ns"});
}

// Restyles every combobox on the page at once, since they all name this style. The first call sets
// the defaults, the second overrides them by state.
void TitleWriterPage::State::configure_combo_style(const Palette& p) {
  tk.eval({"ttk::style", "configure", COMBO_STYLE, "-fieldbackground", p.combo_field, "-background", p.combo_field,
           "-foreground", p.combo_text, "-arrowcolor", p.combo_text, "-insertcolor", p.combo_text, "-font",
           font(11)});
  // Each list is pairs of state and colour, and the first match wins, so "disabled" stands before
  // "readonly" for a box that is both. A readonly box paints its selection in the field colour,
  // which keeps a picked entry from showing as a highlighted block.
  tk.eval({"ttk::style", "map", COMBO_STYLE, "-fieldbackground",
           Obj::list({"disabled", p.disabled_combo, "readonly", p.combo_field}), "-background",
           Obj::list({"disabled", p.disabled_combo}), "-foreground",
           Obj::list({"disabled", p.disabled_text, "readonly", p.combo_text}), "-selectbackground",
           Obj::list({"disabled", p.disabled_combo, "readonly", p.combo_field}), "-selectforeground",
           Obj::list({"disabled", p.disabled_text})});
}

// The widget's name is made from the row and column passed in, so row 0, column 2 gives
// ".label02". No two calls may use the same pair, because Tk refuses to create a path that already
// exists. The row is provisional: build_settings_panel moves the labels later, but their names
// stay.
std::string TitleWriterPage::State::setting_label(const std::string& text, int row, int column) {
  const std::string label = w.settings_host + ".label" + std::to_string(row) + std::to_string(column);
  tk.eval({"label", label, "-text", text, "-bg", "#24292f", "-fg", "#eeeeee", "-font", font(11)});
  tk.eval({"grid", label, "-row", row, "-column", column, "-sticky", "w", "-padx", Obj::list({14, 6}), "-pady", 7});
  return label;
}

void TitleWriterPage::State::build_settings_panel() {
  settings_panel.emplace(tk, w.left, widgets::RoundedPanel::Options{275, "#292929", "#414141", 8, 6});
  w.settings_panel = settings_panel->path();
  tk.eval({"grid", w.settings_panel, "-row", 2, "-column", 0, "-sticky", "ew"});
  w.settings_host = settings_panel->inner();
  // The controls sit in columns 1 and 3 and share the spare width equally; the captions in columns
  // 0 and 2 keep their natural width.
  for (int col : {1, 3}) tk.eval({"grid", "columnconfigure", w.settings_host, col, "-weight", 1});

  w.params_title = w.settings_host + ".title";
  tk.eval({"label", w.params_title, "-text", "标题生成参数", "-bg", "#292929", "-fg", "#f1f1f1", "-font",
           font(12, true)});
  tk.eval({"grid", w.params_title, "-row", 0, "-column", 0, "-columnspan", 4, "-sticky", "w", "-padx", 14, "-pady",
           Obj::list({5, 2})});

  w.platform_label = setting_label("标题平台", 0, 0);
  w.platform_box = w.settings_host + ".platform";
  // Both boxes ask for 18 average characters, not Tk's 20: at 192 dpi, where
  // the average character is drawn a pixel wider than twice its 96-dpi width,
  // the default asked more than the panel has at the minimum window.
  tk.eval({"ttk::combobox", w.platform_box, "-textvariable", v.platform, "-values", Obj::list({"亚马逊", "TEMU"}),
           "-state", "readonly", "-width", 18, "-style", COMBO_STYLE});
  tk.eval({"grid", w.platform_box, "-row", 1, "-column", 1, "-sticky", "ew", "-padx", 6, "-pady", 7});
  w.model_label = setting_label("标题模型", 0, 2);
  w.model_box = w.settings_host + ".model";
  Words names;
  // The list follows the order of the model records. The box opens on the name already stored in
  // its variable by build_left.
  for (const auto& record : models) names.emplace_back(record_text(record, "name"));
  tk.eval({"ttk::combobox", w.model_box, "-textvariable", v.model, "-values", Obj::list(names), "-state", "readonly",
           "-width", 18, "-style", COMBO_STYLE});
  tk.eval({"grid", w.model_box, "-row", 1, "-column", 3, "-sticky", "ew", "-padx", Obj::list({6, 14}), "-pady", 7});

  // Creates an entry and places it in row 2, so only the column and the side padding vary between
  // callers. The last column passes 14 on its right to match the model box above it.
  auto entry = [this](const std::string& name, const std::string& variable, int column, const Obj& padx) {
    const std::string path_name = w.settings_host + "." + name;
    tk.eval({"entry", path_name, "-textvariable", variable, "-relief", "flat", "-bd", 0, "-bg", "#232323", "-fg",
             "#eeeeee", "-insertbackground", "#ffffff", "-selectbackground", "#1473e6", "-selectforeground",
             "#ffffff", "-font", font(11)});
    tk.eval({"grid", path_name, "-row", 2, "-column", column, "-sticky", "ew", "-padx", padx, "-pady", 7, "-ipady",
             6});
    return path_name;
  };
  w.prefix_label = setting_label("标题前缀", 1, 0);
  w.prefix_entry = entry("prefix", v.prefix, 1, Obj(6));
  w.suffix_label = setting_label("标题后缀", 1, 2);
  w.suffix_entry = entry("suffix", v.suffix, 3, Obj::list({6, 14}));

  w.output_label = setting_label("结果输出", 2, 0);
  // Leaves placement to the caller, because the two boxes differ in span: the rename text is
  // longer and takes columns 2 and 3.
  auto check = [this](const std::string& name, const std::string& text, const std::string& variable) {
    const std::string path_name = w.settings_host + "." + name;
    tk.eval({"checkbutton", path_name, "-text", text, "-variable", variable, "-bg", "#292929", "-fg", "#1473e6",
             "-activebackground", "#292929", "-activeforeground", "#2b8cff", "-selectcolor", "#171b20", "-font",
             font(11, true)});
    return path_name;
  };
  w.excel_check = check("excel", "生成Excel表格", v.excel);
  // Row 3 stays empty; a grid row without content or minimum size takes no height, so this row
  // follows directly on the entries.
  tk.eval({"grid", w.excel_check, "-row", 4, "-column", 1, "-sticky", "w", "-padx", 6, "-pady", 7});
  w.rename_check = check("rename", "按标题复制并重命名图片", v.rename);
  tk.eval({"grid", w.rename_check, "-row", 4, "-column", 2, "-columnspan", 2, "-sticky", "w", "-padx", 6, "-pady",
           7});
  // Gives the boxes their dark look from the start; apply_theme runs the same method again with
  // the palette it is given.
  configure_combo_style(palette(false));

  // The captions join their controls' rows once the panel is complete.
  tk.eval({"grid", "configure", w.platform_label, "-row", 1});
  // Only the row is named, so column, padding and alignment stay as setting_label left them. The
  // prefix caption, for example, was created in row 1 and ends in row 2 beside its entry.
  tk.eval({"grid", "configure", w.model_label, "-row", 1});
  tk.eval({"grid", "configure", w.prefix_label, "-row", 2});
  tk.eval({"grid", "configure", w.suffix_label, "-row", 2});
  tk.eval({"grid", "configure", w.output_label, "-row", 4});
}

void TitleWriterPage::State::build_action(const std::weak_ptr<State>& self) {
  // Below the scrolling column, not in it: a seller reaches start and stop
  // at every window size without scrolling to them.
  w.action = path + ".action";
  tk.eval({"frame", w.action, "-bg", bg, "-padx", 8, "-pady", 7});
  // Row 2 of the page has no weight, so the bar keeps its height while the canvas above gives way.
  // The side padding equals the canvas's, which keeps their edges in line.
  tk.eval({"grid", w.action, "-row", 2, "-column", 0, "-sticky", "ew", "-padx", Obj::list({20, 8}), "-pady",
           Obj::list({0, 14})});
  widgets::RoundedButton::Options start_look{124, 42, "#1473e6", "#0d66d0"};
  start_look.radius = 10;
  // Locking yields a shared pointer that lives until start returns, so the State cannot vanish in
  // the middle of the call.
  start_btn.emplace(tk, w.action, "开始写标题", [self] {
    if (auto st = self.lock()) st->start();
  }, start_look);
  w.start_btn = start_btn->path();
  tk.eval({"pack", w.start_btn, "-side", "left"});
  widgets::RoundedButton::Options stop_look{124, 42, "#353a40", "#484f57"};
  stop_look.radius = 10;
  stop_btn.emplace(tk, w.action, "停止", [self] {
    // Without a runner the click does nothing, so the button needs no disabled state to be pressed
    // before a run.
    if (auto st = self.lock(); st && st->runner) st->runner->stop();
  }, stop_look);
  w.stop_btn = stop_btn->path();
  tk.eval({"pack", w.stop_btn, "-side", "left", "-padx", 8});
  w.status_label = w.action + ".status";
  // Bound to the variable, so setting the status text anywhere updates the label without touching
  // the widget.
  tk.eval({"label", w.status_label, "-textvariable", v.status, "-bg", bg, "-fg", "#d0d0d0", "-font", font(10)});
  tk.eval({"pack", w.status_label, "-side", "left", "-padx", 14});
  w.progress = w.action + ".progress";
  // Packed last on purpose of order: pack hands out space in packing order, so in a narrow window
  // the progress bar is cut before the buttons and the status.
  tk.eval({"ttk::progressbar", w.progress, "-mode", "determinate", "-length", 260});
  tk.eval({"pack", w.progress, "-side", "right"});
}

void TitleWriterPage::State::build_log() {
  log_frame.emplace(tk, path, widgets::RoundedPanel::Options{700, "#292929", "#414141", 12, 10});
  w.log_frame = log_frame->path();
  // Spans rows 1 and 2, so the log reaches down beside both the scrolling column and the action
  // bar.
  tk.eval({"grid", w.log_frame, "-row", 1, "-column", 1, "-rowspan", 2, "-sticky", "nsew", "-padx",
           Obj::list({8, 20}), "-pady", Obj::list({0, 18})});
  const std::string& host = log_frame->inner();
  tk.eval({"grid", "columnconfigure", host, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", host, 1, "-weight", 1});
  w.log_header = host + ".header";
  w.log_title = w.log_header + ".title";
  w.log_summary = w.log_header + ".summary";
  w.log = host + ".log";
  w.log_scroll = host + ".scroll";
  tk.eval({"frame", w.log_header, "-bg", "#292929"});
  tk.eval({"grid", w.log_header, "-row", 0, "-column", 0, "-sticky", "ew", "-padx", 2, "-pady", Obj::list({2, 8})});
  // A disabled text widget ignores inserts and deletes from code as well as from the keyboard, so
  // whoever writes to the log must switch it to normal first and back afterwards.
  tk.eval({"text", w.log, "-state", "disabled", "-wrap", "word", "-bg", "#232323", "-fg", "#d6d6d6",
           "-insertbackground", "white", "-relief", "flat", "-padx", 12, "-pady", 10});
  tk.eval({"grid", w.log, "-row", 1, "-column", 0, "-sticky", "nsew", "-padx", Obj::list({12, 0}), "-pady",
           Obj::list({0, 12})});
  tk.eval({"ttk::scrollbar", w.log_scroll, "-command", Obj::list({w.log, "yview"})});
  tk.eval({"grid", w.log_scroll, "-row", 1, "-column", 1, "-sticky", "ns", "-padx", Obj::list({0, 12}), "-pady",
           Obj::list({0, 12})});
  // The callback needs no State, only a copy of the bar's path and a reference to tk, which is why
  // build_log takes no weak pointer. The tk object must outlive the command.
  const std::string log_bar = w.log_scroll;
  const std::string log_set =
      widgets::widget_command(tk, w.log_scroll, "title_log_scroll_set", [&tk = tk, log_bar](const auto& a) {
        if (a.size() == 2) page_scrollbar_set(tk, log_bar, a[0], a[1]);
        return std::string();
      });
  tk.eval({w.log, "configure", "-yscrollcommand", log_set});
  tk.eval({"label", w.log_title, "-text", "任务列表", "-bg", "#292929", "-fg", "#f1f1f1", "-font", font(13, true)});
  tk.eval({"pack", w.log_title, "-side", "left"});
  tk.eval({"label", w.log_summary, "-text", "按模型完成顺序逐条显示", "-bg", "#292929", "-fg", "#929292", "-font",
           font(9)});
  tk.eval({"pack", w.log_summary, "-side", "right"});
}

}  // namespace kestrune::titles
