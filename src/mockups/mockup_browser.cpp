#include "mockups/mockup_browser.h"

#include <algorithm>

#include "catalog/entry_catalog.h"
#include "mockups/placeholder_texts.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/widget_support.h"

namespace kestrune::mockups {

namespace {

constexpr int kTilePitch = 310;
constexpr int kMaxColumns = 7;
constexpr int kLineTop = 40;

}  // namespace

int browser_columns(int width) { return std::max(1, std::min(kMaxColumns, width / kTilePitch)); }

struct MockupBrowser::State {
  ui::Tk& tk;
  Services services;
  std::string path, canvas, scroll, cards, window, line, resize_command;
  int columns = 0;
  bool shown_light = false;
  ui::TimerId theme_job = 0;

  bool light() const { return services.light && services.light(); }

  void colour() {
    shown_light = light();
    const char* page = shown_light ? "#ececec" : "#1b1b1b";
    for (const std::string& w : {path, canvas, cards}) tk.eval({w, "configure", "-background", page});
    if (!line.empty()) tk.eval({canvas, "itemconfigure", line, "-fill", shown_light ? "#242424" : "#d6d6d6"});
  }

  void layout(int width) {
    const int next = browser_columns(width);
    for (int c = 0; c < std::max(next, columns); ++c) tk.eval({"grid", "columnconfigure", cards, c, "-weight", 0});
    columns = next;
    const int span = std::max(kTilePitch, width);
    tk.eval({canvas, "itemconfigure", window, "-width", span});
    if (!line.empty()) tk.eval({canvas, "coords", line, span / 2, kLineTop});
    tk.eval({canvas, "configure", "-scrollregion", tk.eval({canvas, "bbox", "all"})});
  }

  void render() {
    if (services.catalog) services.catalog->reload_entry_catalog_if_changed();
    if (!line.empty()) tk.eval({canvas, "delete", line});
    line = tk.eval({canvas, "create", "text", 0, kLineTop, "-text", MOCKUP_BROWSER_PLACEHOLDER, "-anchor", "n",
                    "-font", ui::Obj::list({tk.ui_font_family(), 12})});
    colour();
    layout(std::max(1, widgets::winfo_int(tk, "width", canvas)));
  }

  void arm_theme_check(const std::weak_ptr<State>& self) {
    if (!services.timers) return;
    theme_job = services.timers->after(THEME_CHECK_PERIOD, [self] {
      auto st = self.lock();
      if (!st) return;
      st->theme_job = 0;
      if (st->light() != st->shown_light) st->colour();
      st->arm_theme_check(self);
    });
  }
};

MockupBrowser::MockupBrowser(ui::Tk& tk, const std::string& parent, Services services)
    : state_(std::make_shared<State>(State{.tk = tk, .services = std::move(services)})) {
  State& s = *state_;
  s.path = parent + ".browser";
  tk.eval({"frame", s.path, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", "columnconfigure", s.path, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.path, 0, "-weight", 1});
  s.canvas = s.path + ".canvas";
  tk.eval({"canvas", s.canvas, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", s.canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
  widgets::AutoScrollbar scroll(tk, s.path, {"-orient", "vertical", "-command", ui::Obj::list({s.canvas, "yview"})});
  s.scroll = scroll.path();
  tk.eval({"grid", s.scroll, "-row", 0, "-column", 1, "-sticky", "ns"});
  tk.eval({s.canvas, "configure", "-yscrollcommand", scroll.set_command()});
  s.cards = s.canvas + ".cards";
  tk.eval({"frame", s.cards, "-borderwidth", 0, "-highlightthickness", 0});
  s.window = tk.eval({s.canvas, "create", "window", 0, 0, "-window", s.cards, "-anchor", "nw"});

  std::weak_ptr<State> weak = state_;
  s.resize_command = tk.unique_name("mockup_browser_resize");
  tk.create_command(s.resize_command, [weak](const std::vector<std::string>& a) {
    if (auto st = weak.lock(); st && a.size() == 1) st->layout(std::stoi(a[0]));
    return std::string();
  });
  tk.eval({"bind", s.canvas, "<Configure>", ui::Obj::list({s.resize_command, "%w"})});
  s.render();
  s.arm_theme_check(weak);
}

MockupBrowser::~MockupBrowser() {
  State& s = *state_;
  try {
    if (s.theme_job && s.services.timers) s.services.timers->cancel(s.theme_job);
    if (s.tk.eval({"winfo", "exists", s.canvas}) == "1") s.tk.eval({"bind", s.canvas, "<Configure>", ""});
    if (s.tk.command_exists(s.resize_command)) s.tk.eval({"rename", s.resize_command, ""});
  } catch (...) {
    // Nothing of a browser that goes may stop the window's end.
  }
}

const std::string& MockupBrowser::path() const { return state_->path; }
const std::string& MockupBrowser::canvas() const { return state_->canvas; }
const std::string& MockupBrowser::scroll() const { return state_->scroll; }
const std::string& MockupBrowser::cards() const { return state_->cards; }
void MockupBrowser::render() { state_->render(); }
void MockupBrowser::layout(int width) { state_->layout(width); }
int MockupBrowser::columns() const { return state_->columns; }
const std::string& MockupBrowser::placeholder_item() const { return state_->line; }

}  // namespace kestrune::mockups
