#include "titles/page/title_writer_page.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/text.h"
#include "titles/page/title_page_rules.h"
#include "titles/engine/title_run.h"
#include "titles/engine/title_tables.h"
#include "titles/engine/title_writer.h"
#include "widgets/rounded_button.h"
#include "widgets/rounded_panel.h"
#include "widgets/widget_support.h"

namespace kestrune::titles {

using ui::Obj;
using ui::Words;

namespace {

constexpr const char* COMBO_STYLE = "Title.Dark.TCombobox";

// The colours of one look.
struct Palette {
  std::string bg, page_text, muted, panel, field, border, cursor, combo_field, combo_text, disabled_combo,
      disabled_text, locked_bg, locked_text;
};

Palette palette(bool light) {
  if (light) {
    return {"#ececec", "#20252b", "#68717a", "#f7f7f7", "#ffffff", "#c8cfd6", "#20252b",
            "#ffffff", "#20252b", "#e3e5e8", "#767d85", "#e3e5e8", "#767d85"};
  }
  return {"#1b1b1b", "#eeeeee", "#929292", "#292929", "#232323", "#414141", "#ffffff",
          "#232323", "#eeeeee", "#3a3a3a", "#888888", "#3a3a3a", "#8d939a"};
}

// The scrollbars of this page hide the moment their view shows everything
// and come back into their remembered grid cell the moment it does not.
void page_scrollbar_set(ui::Tk& tk, const std::string& bar, const std::string& first, const std::string& last) {
  const double top = std::stod(first);
  const double bottom = std::stod(last);
  if (page_scrollbar_hides(top, bottom)) {
    const std::string manager = tk.eval({"winfo", "manager", bar});
    if (manager == "grid") tk.eval({"grid", "remove", bar});
    else if (manager == "pack") tk.eval({"pack", "forget", bar});
  } else {
    tk.eval({"grid", bar});
  }
  tk.eval({bar, "set", first, last});
}

// The scripts of one binding, one a line as "+" joins them.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A wheel event's fields as Tk substitutes them (%b, %D); "??" where the
// event has none.
WheelTurn wheel_turn(const std::vector<std::string>& args, size_t at) {
  WheelTurn turn;
  if (args.size() > at && (args[at] == "4" || args[at] == "5")) turn.num = std::stoi(args[at]);
  if (args.size() > at + 1) {
    try {
      turn.delta = std::stoi(args[at + 1]);
    } catch (const std::exception&) {
      turn.delta = 0;
    }
  }
  return turn;
}

}  // namespace

// A wheel handler's Tcl command on `widget`: "break" when the handler took
// the turn, nothing when the turn goes on to the next binding.
std::string wheel_command(ui::Tk& tk, const std::weak_ptr<TitleWriterPage::State>& self, const std::string& widget,
                          const std::string& stem,
                          std::function<bool(TitleWriterPage::State&, const std::vector<std::string>&)> fn);

// The page's side of a run; it outlives the page safely, doing nothing once
// the page is gone.
class PageRunSink : public TitleRunSink {
 public:
  explicit PageRunSink(std::weak_ptr<TitleWriterPage::State> page) : page_(std::move(page)) {}
  void set_status(const std::string& text) override;
  void reset_progress(std::size_t maximum) override;
  void set_progress(std::size_t value) override;
  void append_log(const std::string& line) override;
  void set_start_enabled(bool enabled) override;

 private:
  std::weak_ptr<TitleWriterPage::State> page_;
};

struct FolderCard {
  widgets::RoundedPanel card;
  std::string title, hint, buttons;
};

struct TitleWriterPage::State {
  ui::Tk& tk;
  std::string path;
  std::map<std::string, std::string> api_keys;
  TitleWriterServices services;
  std::string bg = "#1b1b1b";
  bool light = false;
  ojson models = ojson::array();
  std::map<std::string, std::string> builtin_title_prompts;
  std::string custom_prompt_buffer;
  std::string family;
  TitleWriterWidgets w;
  TitleWriterVariables v;
  std::vector<FolderCard> theme_widgets;
  std::optional<widgets::RoundedPanel> prompt_panel, settings_panel, log_frame;
  std::optional<widgets::RoundedButton> start_btn, stop_btn;
  std::optional<TitleRunner> runner;
  std::string open_command;  // takes the Tcl variable whose folder to open
  // The prompt pop-up of the last opening and its editor; empty once closed.
  // A path may name a window already gone with the page: ask before use.
  std::string prompt_popup, prompt_popup_editor;
  int popup_openings = 0;

  State(ui::Tk& tk, std::string path, std::map<std::string, std::string> keys, TitleWriterServices services)
      : tk(tk), path(std::move(path)), api_keys(std::move(keys)), services(std::move(services)) {}

  Obj font(int size, bool bold = false) const {
    Words parts = {family, size};
    if (bold) parts.push_back("bold");
    return Obj::list(parts);
  }
  std::string get(const std::string& var) const { return tk.eval({"set", var}); }
  void set(const std::string& var, const std::string& text) { tk.eval({"set", var, text}); }

  std::string prompt_text() const { return tk.eval({w.prompt, "get", "1.0", "end-1c"}); }
  bool prompt_editable() const { return tk.eval({w.prompt, "cget", "-state"}) == "normal"; }

  void build(const std::weak_ptr<State>& self);
  void build_left(const std::weak_ptr<State>& self);
  void build_folder_card(const std::string& parent, int column, const std::string& title, const std::string& hint,
                         const std::string& variable, const std::string& browse);
  void build_prompt_panel();
  void build_settings_panel();
  void configure_combo_style(const Palette& p);
  std::string setting_label(const std::string& text, int row, int column);
  void build_action(const std::weak_ptr<State>& self);
  void build_log();

  void resize_left_canvas(int width);
  void update_left_scroll();
  void scroll_left(WheelTurn turn);
  bool scroll_prompt_or_page(WheelTurn turn);
  bool route_page_mousewheel(const std::string& widget, WheelTurn turn);
  bool text_moves(const std::string& text, WheelTurn turn) const;
  void hook_application(const std::weak_ptr<State>& self);
  bool exists(const std::string& widget) const {
    return !widget.empty() && tk.eval({"winfo", "exists", widget}) == "1";
  }
  void show_prompt_popup(const std::weak_ptr<State>& self);
  void place_prompt_popup_window(const std::string& popup, const std::string& editor);
  void close_prompt_popup();
  void dismiss_prompt_popup_on_click(const std::string& widget);
  std::string wheel_command(const std::weak_ptr<State>& self, const std::string& widget, const std::string& stem,
                            std::function<bool(State&, const std::vector<std::string>&)> fn) {
    return titles::wheel_command(tk, self, widget, stem, std::move(fn));
  }
  void apply_theme(bool light_look);
  void colour_prompt(const Palette& p);
  void reload_models();
  void change_system_prompt();
  void choose_folder(bool input);
  void open_folder(const std::string& value);
  void start();
  TitleStartFields fields() const;
};

// --- Construction -------------------------------------------------------------

void TitleWriterPage::State::build(const std::weak_ptr<State>& self) {
  family = tk.ui_font_family();
  tk.eval({"frame", path, "-bg", bg});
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

  build_left(self);
  build_log();
  hook_application(self);
}

void TitleWriterPage::State::build_left(const std::weak_ptr<State>& self) {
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
  tk.eval({"ttk::scrollbar", w.left_scroll, "-orient", "vertical", "-command", Obj::list({w.left_canvas, "yview"})});
  tk.eval({"grid", w.left_scroll, "-row", 1, "-column", 0, "-sticky", "nse", "-padx", Obj::list({0, 8}), "-pady",
           Obj::list({0, 4})});
  const std::string left_set = command(w.left_scroll, "title_left_scroll_set", [](State& st, const auto& a) {
    if (a.size() == 2) page_scrollbar_set(st.tk, st.w.left_scroll, a[0], a[1]);
  });
  tk.eval({w.left_canvas, "configure", "-yscrollcommand", left_set});
  tk.eval({"frame", w.left, "-bg", bg});
  tk.eval({w.left_canvas, "create", "window", 0, 0, "-window", w.left, "-anchor", "nw", "-tags", "left_window"});
  tk.eval({w.left_canvas, "configure", "-yscrollincrement", 28});

  const std::string update = command(w.left, "title_left_update", [](State& st, const auto&) {
    st.update_left_scroll();
  });
  tk.eval({"bind", w.left, "<Configure>", update});
  const std::string resize = command(w.left_canvas, "title_left_resize", [](State& st, const auto& a) {
    if (!a.empty()) st.resize_left_canvas(std::stoi(a[0]));
  });
  tk.eval({"bind", w.left_canvas, "<Configure>", resize + " %w"});
  const std::string scroll = command(w.left_canvas, "title_left_wheel", [](State& st, const auto& a) {
    st.scroll_left(wheel_turn(a, 0));
  });
  for (const auto& target : {w.left_canvas, w.left}) {
    tk.eval({"bind", target, "<MouseWheel>", scroll + " %b %D; break"});
  }
  tk.eval({"grid", "columnconfigure", w.left, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", w.left, 1, "-weight", 0});

  w.folders = w.left + ".folders";
  tk.eval({"frame", w.folders, "-bg", bg});
  tk.eval({"grid", w.folders, "-row", 0, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 10})});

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
  custom_prompt_buffer = std::string(DEFAULT_INSTRUCTION);
  set(v.model, default_title_model(models));

  tk.eval({"grid", "columnconfigure", w.folders, 0, "-weight", 1, "-uniform", "title_folders"});
  tk.eval({"grid", "columnconfigure", w.folders, 1, "-weight", 1, "-uniform", "title_folders"});
  const std::string browse_input = command(w.folders, "title_choose_input", [](State& st, const auto&) {
    st.choose_folder(true);
  });
  const std::string browse_output = command(w.folders, "title_choose_output", [](State& st, const auto&) {
    st.choose_folder(false);
  });
  open_command = command(w.folders, "title_open_folder", [](State& st, const auto& a) {
    // The card's text as it stands at the click.
    if (!a.empty()) st.open_folder(st.get(a[0]));
  });
  build_folder_card(w.folders, 0, "选择图片文件夹", "选择需要分析标题的原始图片文件夹", v.input, browse_input);
  build_folder_card(w.folders, 1, "保存标题结果", "Excel与重命名图片统一保存到这里", v.output, browse_output);

  build_prompt_panel();
  const std::string change = command(w.system_prompt_box, "title_source_change", [](State& st, const auto&) {
    st.change_system_prompt();
  });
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
  tk.eval({"bind", w.prompt, "<Button-1>", "+" + show});
  // Added to the text's own bindings; "break" hands the turn to the column.
  for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"}) {
    tk.eval({"bind", w.prompt, event, "+if {[" + prompt_wheel + " %b %D] eq \"break\"} break"});
  }

  set(v.excel, "1");
  set(v.rename, "0");
  build_settings_panel();
  set(v.status, "请选择图片文件夹。");
  build_action(self);
}

void TitleWriterPage::State::build_folder_card(const std::string& parent, int column, const std::string& title,
                                               const std::string& hint, const std::string& variable,
                                               const std::string& browse) {
  widgets::RoundedPanel card(tk, parent, {190, "#292929", "#414141", 12, 8});
  tk.eval({"grid", card.path(), "-row", 0, "-column", column, "-sticky", "nsew", "-padx",
           column == 0 ? Obj::list({0, 6}) : Obj::list({6, 0})});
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
  tk.eval({"ttk::entry", field, "-textvariable", variable});
  tk.eval({"grid", field, "-row", 2, "-column", 0, "-sticky", "ew", "-padx", 2, "-pady", Obj::list({10, 8})});
  tk.eval({"frame", buttons, "-bg", "#292929"});
  tk.eval({"grid", buttons, "-row", 3, "-column", 0, "-sticky", "w", "-padx", 2, "-pady", Obj::list({0, 2})});
  tk.eval({"ttk::button", buttons + ".browse", "-text", "浏览", "-command", browse, "-style", "Accent.TButton"});
  tk.eval({"pack", buttons + ".browse", "-side", "left"});
  tk.eval({"ttk::button", buttons + ".open", "-text", "打开文件夹", "-style", "Accent.TButton", "-command",
           Obj::list({open_command, variable})});
  tk.eval({"pack", buttons + ".open", "-side", "left", "-padx", 8});
  theme_widgets.push_back({std::move(card), title_label, hint_label, buttons});
}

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

  auto caption = [this](const std::string& name, const std::string& text) {
    const std::string label = w.prompt_options + "." + name;
    tk.eval({"label", label, "-text", text, "-bg", "#292929", "-fg", "#eeeeee", "-font", font(10)});
    return label;
  };
  // Two lines: the choices, then the product name, which in one line ran
  // past the column of a small window.
  tk.eval({"grid", caption("source_caption", "使用系统内置提示词"), "-row", 0, "-column", 0, "-sticky", "w"});
  w.system_prompt_box = w.prompt_options + ".source";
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
  tk.eval({"grid", w.product_name_entry, "-row", 1, "-column", 1, "-columnspan", 3, "-sticky", "ew", "-padx",
           Obj::list({7, 7}), "-pady", Obj::list({7, 0}), "-ipady", 4});

  tk.eval({"grid", "columnconfigure", w.prompt_wrap, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", w.prompt_wrap, 0, "-weight", 1});
  w.prompt = w.prompt_wrap + ".prompt";
  w.prompt_scroll = w.prompt_wrap + ".scroll";
  tk.eval({"text", w.prompt, "-height", 8, "-wrap", "word", "-undo", 1, "-bg", "#232323", "-fg", "#eeeeee",
           "-insertbackground", "white", "-relief", "flat", "-padx", 12, "-pady", 10});
  tk.eval({"grid", w.prompt, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({w.prompt, "insert", "1.0", DEFAULT_INSTRUCTION});
  tk.eval({"ttk::scrollbar", w.prompt_scroll, "-command", Obj::list({w.prompt, "yview"})});
  tk.eval({"grid", w.prompt_scroll, "-row", 0, "-column", 1, "-sticky", "ns"});
}

void TitleWriterPage::State::configure_combo_style(const Palette& p) {
  tk.eval({"ttk::style", "configure", COMBO_STYLE, "-fieldbackground", p.combo_field, "-background", p.combo_field,
           "-foreground", p.combo_text, "-arrowcolor", p.combo_text, "-insertcolor", p.combo_text, "-font",
           font(11)});
  tk.eval({"ttk::style", "map", COMBO_STYLE, "-fieldbackground",
           Obj::list({"disabled", p.disabled_combo, "readonly", p.combo_field}), "-background",
           Obj::list({"disabled", p.disabled_combo}), "-foreground",
           Obj::list({"disabled", p.disabled_text, "readonly", p.combo_text}), "-selectbackground",
           Obj::list({"disabled", p.disabled_combo, "readonly", p.combo_field}), "-selectforeground",
           Obj::list({"disabled", p.disabled_text})});
}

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
  for (int col : {1, 3}) tk.eval({"grid", "columnconfigure", w.settings_host, col, "-weight", 1});

  w.params_title = w.settings_host + ".title";
  tk.eval({"label", w.params_title, "-text", "标题生成参数", "-bg", "#292929", "-fg", "#f1f1f1", "-font",
           font(12, true)});
  tk.eval({"grid", w.params_title, "-row", 0, "-column", 0, "-columnspan", 4, "-sticky", "w", "-padx", 14, "-pady",
           Obj::list({5, 2})});

  w.platform_label = setting_label("标题平台", 0, 0);
  w.platform_box = w.settings_host + ".platform";
  tk.eval({"ttk::combobox", w.platform_box, "-textvariable", v.platform, "-values", Obj::list({"亚马逊", "TEMU"}),
           "-state", "readonly", "-style", COMBO_STYLE});
  tk.eval({"grid", w.platform_box, "-row", 1, "-column", 1, "-sticky", "ew", "-padx", 6, "-pady", 7});
  w.model_label = setting_label("标题模型", 0, 2);
  w.model_box = w.settings_host + ".model";
  Words names;
  for (const auto& record : models) names.emplace_back(record_text(record, "name"));
  tk.eval({"ttk::combobox", w.model_box, "-textvariable", v.model, "-values", Obj::list(names), "-state", "readonly",
           "-style", COMBO_STYLE});
  tk.eval({"grid", w.model_box, "-row", 1, "-column", 3, "-sticky", "ew", "-padx", Obj::list({6, 14}), "-pady", 7});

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
  auto check = [this](const std::string& name, const std::string& text, const std::string& variable) {
    const std::string path_name = w.settings_host + "." + name;
    tk.eval({"checkbutton", path_name, "-text", text, "-variable", variable, "-bg", "#292929", "-fg", "#1473e6",
             "-activebackground", "#292929", "-activeforeground", "#2b8cff", "-selectcolor", "#171b20", "-font",
             font(11, true)});
    return path_name;
  };
  w.excel_check = check("excel", "生成Excel表格", v.excel);
  tk.eval({"grid", w.excel_check, "-row", 4, "-column", 1, "-sticky", "w", "-padx", 6, "-pady", 7});
  w.rename_check = check("rename", "按标题复制并重命名图片", v.rename);
  tk.eval({"grid", w.rename_check, "-row", 4, "-column", 2, "-columnspan", 2, "-sticky", "w", "-padx", 6, "-pady",
           7});
  configure_combo_style(palette(false));

  // The captions join their controls' rows once the panel is complete.
  tk.eval({"grid", "configure", w.platform_label, "-row", 1});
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
  tk.eval({"grid", w.action, "-row", 2, "-column", 0, "-sticky", "ew", "-padx", Obj::list({20, 8}), "-pady",
           Obj::list({0, 14})});
  widgets::RoundedButton::Options start_look{124, 42, "#1473e6", "#0d66d0"};
  start_look.radius = 10;
  start_btn.emplace(tk, w.action, "开始写标题", [self] {
    if (auto st = self.lock()) st->start();
  }, start_look);
  w.start_btn = start_btn->path();
  tk.eval({"pack", w.start_btn, "-side", "left"});
  widgets::RoundedButton::Options stop_look{124, 42, "#353a40", "#484f57"};
  stop_look.radius = 10;
  stop_btn.emplace(tk, w.action, "停止", [self] {
    if (auto st = self.lock(); st && st->runner) st->runner->stop();
  }, stop_look);
  w.stop_btn = stop_btn->path();
  tk.eval({"pack", w.stop_btn, "-side", "left", "-padx", 8});
  w.status_label = w.action + ".status";
  tk.eval({"label", w.status_label, "-textvariable", v.status, "-bg", bg, "-fg", "#d0d0d0", "-font", font(10)});
  tk.eval({"pack", w.status_label, "-side", "left", "-padx", 14});
  w.progress = w.action + ".progress";
  tk.eval({"ttk::progressbar", w.progress, "-mode", "determinate", "-length", 260});
  tk.eval({"pack", w.progress, "-side", "right"});
}

void TitleWriterPage::State::build_log() {
  log_frame.emplace(tk, path, widgets::RoundedPanel::Options{700, "#292929", "#414141", 12, 10});
  w.log_frame = log_frame->path();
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
  tk.eval({"text", w.log, "-state", "disabled", "-wrap", "word", "-bg", "#232323", "-fg", "#d6d6d6",
           "-insertbackground", "white", "-relief", "flat", "-padx", 12, "-pady", 10});
  tk.eval({"grid", w.log, "-row", 1, "-column", 0, "-sticky", "nsew", "-padx", Obj::list({12, 0}), "-pady",
           Obj::list({0, 12})});
  tk.eval({"ttk::scrollbar", w.log_scroll, "-command", Obj::list({w.log, "yview"})});
  tk.eval({"grid", w.log_scroll, "-row", 1, "-column", 1, "-sticky", "ns", "-padx", Obj::list({0, 12}), "-pady",
           Obj::list({0, 12})});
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

// --- Scrolling ------------------------------------------------------------------

void TitleWriterPage::State::resize_left_canvas(int width) {
  tk.eval({w.left_canvas, "itemconfigure", "left_window", "-width", std::max(1, width)});
  const std::string update = tk.eval({"bind", w.left, "<Configure>"});
  // The page may be gone by then, and its command with it.
  if (!update.empty()) tk.eval({"after", "idle", Obj::list({"catch", update})});
}

void TitleWriterPage::State::update_left_scroll() {
  const auto region = widgets::split_words(tk.eval({w.left_canvas, "bbox", "all"}));
  if (region.size() < 4) return;
  const int x2 = std::max(1, static_cast<int>(std::stod(region[2])));
  const int y2 = std::max(1, static_cast<int>(std::stod(region[3])));
  tk.eval({w.left_canvas, "configure", "-scrollregion", Obj::list({0, 0, x2, y2})});
  const auto view = widgets::split_words(tk.eval({w.left_canvas, "yview"}));
  if (!view.empty() && std::stod(view[0]) < 0) tk.eval({w.left_canvas, "yview", "moveto", 0.0});
}

void TitleWriterPage::State::scroll_left(WheelTurn turn) {
  const int units = page_wheel_units(turn);
  tk.eval({w.left_canvas, "yview", "scroll", units, "units"});
  if (units < 0) {
    const auto view = widgets::split_words(tk.eval({w.left_canvas, "yview"}));
    if (!view.empty() && std::stod(view[0]) <= 0.002) tk.eval({w.left_canvas, "yview", "moveto", 0.0});
  }
}

std::string wheel_command(ui::Tk& tk, const std::weak_ptr<TitleWriterPage::State>& self, const std::string& widget,
                          const std::string& stem,
                          std::function<bool(TitleWriterPage::State&, const std::vector<std::string>&)> fn) {
  return widgets::widget_command(tk, widget, stem, [self, fn = std::move(fn)](const std::vector<std::string>& a) {
    auto st = self.lock();
    return st && fn(*st, a) ? std::string("break") : std::string();
  });
}

bool TitleWriterPage::State::text_moves(const std::string& text, WheelTurn turn) const {
  const auto view = widgets::split_words(tk.eval({text, "yview"}));
  return view.size() == 2 && text_scrolls_itself(std::stod(view[0]), std::stod(view[1]), turn);
}

bool TitleWriterPage::State::scroll_prompt_or_page(WheelTurn turn) {
  if (text_moves(w.prompt, turn)) return false;
  scroll_left(turn);
  return true;
}

bool TitleWriterPage::State::route_page_mousewheel(const std::string& widget, WheelTurn turn) {
  if (tk.eval({"winfo", "ismapped", path}) != "1") return false;
  if (!widget_inside(widget, path)) return false;
  if (tk.eval({"winfo", "exists", widget}) != "1") return false;
  if (tk.eval({"winfo", "class", widget}) == "Text" && text_moves(widget, turn)) return false;
  scroll_left(turn);
  return true;
}

// The page scrolls from anywhere on it and a click anywhere outside the
// prompt pop-up closes it: hooks for the whole application, added beside the
// others and taken out when the page goes, so no hook outlives its page.
void TitleWriterPage::State::hook_application(const std::weak_ptr<State>& self) {
  const std::string route = wheel_command(self, path, "title_route_wheel",
                                          [](State& st, const std::vector<std::string>& a) {
                                            return a.size() == 3 && st.route_page_mousewheel(a[0], wheel_turn(a, 1));
                                          });
  const std::string dismiss = widgets::widget_command(tk, path, "title_popup_dismiss", [self](const auto& a) {
    if (auto st = self.lock(); st && !a.empty()) st->dismiss_prompt_popup_on_click(a[0]);
    return std::string();
  });
  const std::string wheel_line = "if {[" + route + " %W %b %D] eq \"break\"} break";
  std::vector<std::pair<std::string, std::string>> hooks = {{"<Button-1>", dismiss + " %W"}};
  for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"}) hooks.emplace_back(event, wheel_line);
  for (const auto& [event, line] : hooks) tk.eval({"bind", "all", event, "+" + line});
  const std::string page = path;
  const std::string unhook =
      widgets::widget_command(tk, path, "title_unhook", [&tk = tk, page, hooks](const auto& a) {
        if (a.empty() || a[0] != page) return std::string();
        for (const auto& [event, line] : hooks) {
          std::string kept;
          for (const auto& script : split_lines(tk.eval({"bind", "all", event}))) {
            if (script == line) continue;
            if (!kept.empty()) kept += "\n";
            kept += script;
          }
          tk.eval({"bind", "all", event, kept});
        }
        return std::string();
      });
  tk.eval({"bind", path, "<Destroy>", "+" + unhook + " %W"});
}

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

// --- Looks ----------------------------------------------------------------------

void TitleWriterPage::State::colour_prompt(const Palette& p) {
  const bool editable = prompt_editable();
  tk.eval({w.prompt, "configure", "-bg", editable ? p.field : p.locked_bg, "-fg",
           editable ? p.page_text : p.locked_text});
}

void TitleWriterPage::State::apply_theme(bool light_look) {
  light = light_look;
  const Palette p = palette(light_look);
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
    tk.eval({card.title, "configure", "-bg", p.panel});
    tk.eval({card.hint, "configure", "-bg", p.panel, "-fg", p.muted});
    tk.eval({card.buttons, "configure", "-bg", p.panel});
  }
  for (const auto& frame : plain_children(w.left, "Frame")) tk.eval({frame, "configure", "-bg", bg});
  tk.eval({w.action, "configure", "-bg", bg});
  start_btn->set_palette("#1473e6", "#0d66d0", bg, "#ffffff");
  if (light_look) stop_btn->set_palette("#e1e6eb", "#cfd6dd", bg, "#20252b");
  else stop_btn->set_palette("#353a40", "#484f57", bg, "#ffffff");
  for (const auto& label : plain_children(w.action, "Label")) {
    tk.eval({label, "configure", "-bg", bg, "-fg", p.page_text});
  }
}

// --- Instruction source and models --------------------------------------------

void TitleWriterPage::State::reload_models() {
  models = load_title_models(services.program_dir);
  builtin_title_prompts = load_builtin_title_prompts(services.program_dir);
  Words names;
  for (const auto& record : models) names.emplace_back(record_text(record, "name"));
  tk.eval({w.model_box, "configure", "-values", Obj::list(names)});
  set(v.model, reloaded_title_model(models, get(v.model)));
}

void TitleWriterPage::State::change_system_prompt() {
  InstructionPanel now;
  now.text = prompt_text();
  now.editable = prompt_editable();
  now.buffer = custom_prompt_buffer;
  now.platform = get(v.platform);
  const InstructionPanel next = pick_instruction_source(now, get(v.system_prompt));
  if (next.text != now.text || next.editable != now.editable) {
    widgets::replace_text(tk, w.prompt, next.text);
    tk.eval({w.prompt, "configure", "-state", next.editable ? "normal" : "disabled"});
  }
  colour_prompt(palette(light));
  custom_prompt_buffer = next.buffer;
  if (next.platform != now.platform) set(v.platform, next.platform);
  tk.eval({w.platform_box, "configure", "-state", next.platform_choosable ? "readonly" : "disabled"});
  close_prompt_popup();
}

void TitleWriterPage::State::choose_folder(bool input) {
  if (!services.dialogs) return;
  const auto chosen =
      services.dialogs->choose_folder(input ? "选择待写标题的图片文件夹" : "选择标题结果保存文件夹");
  if (!chosen || chosen->empty()) return;
  const std::string folder = chosen->string();
  if (input) {
    set(v.input, folder);
    if (get(v.output).empty()) set(v.output, folder);
  } else {
    set(v.output, folder);
  }
}

void TitleWriterPage::State::open_folder(const std::string& value) {
  ui::Dialogs* dialogs = services.dialogs;
  ui::open_folder_reporting(
      fs::u8path(text::strip(value)), services.post,
      [dialogs](const std::string& message) {
        if (dialogs) dialogs->error("打开失败", message);
      },
      services.open_folder);
}

// --- The run ----------------------------------------------------------------------

TitleStartFields TitleWriterPage::State::fields() const {
  TitleStartFields f;
  f.input_folder = get(v.input);
  f.output_folder = get(v.output);
  f.platform = get(v.platform);
  f.instruction_source = get(v.system_prompt);
  f.prompt_text = prompt_text();
  f.language = get(v.prompt_language);
  f.product_name = get(v.product_name);
  f.excel = get(v.excel) == "1";
  f.rename = get(v.rename) == "1";
  f.prefix = get(v.prefix);
  f.suffix = get(v.suffix);
  f.model_name = get(v.model);
  return f;
}

void TitleWriterPage::State::start() {
  if (!runner) return;
  if (services.current_keys) runner->set_api_keys(services.current_keys());
  const auto refusal = runner->start(fields(), models, builtin_title_prompts);
  if (!refusal || !services.dialogs) return;
  if (refusal->kind == BoxKind::info) services.dialogs->info(refusal->title, refusal->text);
  else services.dialogs->warning(refusal->title, refusal->text);
}

void PageRunSink::set_status(const std::string& text) {
  if (auto st = page_.lock()) st->set(st->v.status, text);
}

void PageRunSink::reset_progress(std::size_t maximum) {
  if (auto st = page_.lock()) {
    st->tk.eval({st->w.progress, "configure", "-maximum", static_cast<long long>(std::max<std::size_t>(maximum, 1)),
                 "-value", 0});
  }
}

void PageRunSink::set_progress(std::size_t value) {
  if (auto st = page_.lock()) st->tk.eval({st->w.progress, "configure", "-value", static_cast<long long>(value)});
}

void PageRunSink::append_log(const std::string& line) {
  if (auto st = page_.lock()) {
    st->tk.eval({st->w.log, "configure", "-state", "normal"});
    st->tk.eval({st->w.log, "insert", "end", line + "\n"});
    st->tk.eval({st->w.log, "see", "end"});
    st->tk.eval({st->w.log, "configure", "-state", "disabled"});
  }
}

void PageRunSink::set_start_enabled(bool enabled) {
  if (auto st = page_.lock()) st->start_btn->set_enabled(enabled);
}

// --- The page -------------------------------------------------------------------

TitleWriterPage::TitleWriterPage(ui::Tk& tk, const std::string& path,
                                 const std::map<std::string, std::string>& api_keys, TitleWriterServices services)
    : state_(std::make_shared<State>(tk, path, api_keys, std::move(services))) {
  State& s = *state_;
  s.models = load_title_models(s.services.program_dir);
  s.builtin_title_prompts = load_builtin_title_prompts(s.services.program_dir);
  s.build(state_);
  if (s.services.post) {
    s.runner.emplace(std::make_shared<PageRunSink>(state_), s.services.post, s.api_keys, s.services.program_dir);
  }
}

TitleWriterPage::~TitleWriterPage() = default;

const std::string& TitleWriterPage::path() const { return state_->path; }
const TitleWriterWidgets& TitleWriterPage::widgets() const { return state_->w; }
const TitleWriterVariables& TitleWriterPage::variables() const { return state_->v; }
std::string TitleWriterPage::value(const std::string& variable) const { return state_->get(variable); }
void TitleWriterPage::apply_theme(bool light) { state_->apply_theme(light); }
void TitleWriterPage::reload_models() { state_->reload_models(); }
void TitleWriterPage::change_system_prompt() { state_->change_system_prompt(); }
void TitleWriterPage::start() { state_->start(); }
void TitleWriterPage::stop() {
  if (state_->runner) state_->runner->stop();
}
void TitleWriterPage::open_folder(const std::string& value) { state_->open_folder(value); }
std::string TitleWriterPage::prompt_popup() const {
  return state_->exists(state_->prompt_popup) ? state_->prompt_popup : std::string();
}
std::string TitleWriterPage::prompt_popup_editor() const {
  return prompt_popup().empty() ? std::string() : state_->prompt_popup_editor;
}
void TitleWriterPage::choose_input() { state_->choose_folder(true); }
void TitleWriterPage::choose_output() { state_->choose_folder(false); }
const ojson& TitleWriterPage::models() const { return state_->models; }
const std::map<std::string, std::string>& TitleWriterPage::builtin_title_prompts() const {
  return state_->builtin_title_prompts;
}
const std::string& TitleWriterPage::custom_prompt_buffer() const { return state_->custom_prompt_buffer; }

}  // namespace kestrune::titles
