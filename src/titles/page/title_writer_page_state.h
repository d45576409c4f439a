#pragma once
// The title writer page's own state and the helpers its files share: the
// page is built, scrolled, coloured and run from several files, one per part,
// and only they include this header.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "titles/engine/title_run.h"
#include "titles/page/title_page_rules.h"
#include "titles/page/title_writer_page.h"
#include "ui/tk.h"
#include "widgets/rounded_button.h"
#include "widgets/rounded_panel.h"

namespace kestrune::titles {

// The colours of one look.
struct Palette {
  std::string bg, page_text, muted, panel, field, border, cursor, combo_field, combo_text, disabled_combo,
      disabled_text, locked_bg, locked_text;
};

// The palette of the light look, or of the dark one.
Palette palette(bool light);

// A wheel event's fields as Tk substitutes them (%b, %D); "??" where the
// event has none.
WheelTurn wheel_turn(const std::vector<std::string>& args, size_t at);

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

  ui::Obj font(int size, bool bold = false) const {
    ui::Words parts = {family, size};
    if (bold) parts.push_back("bold");
    return ui::Obj::list(parts);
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

}  // namespace kestrune::titles
