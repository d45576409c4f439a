/*
 * Embeds a frame of cards in a canvas as a window item, so that scrolling the canvas moves the
 * cards, and ends a layout by fitting the scroll region and the scrollbar to the content. The rest
 * places the host's mockup browser in its page once and, at each showing, lays out its cards from
 * an idle callback.
 */
#include "workspace/entrances/card_pages.h"

#include <algorithm>

#include "ui/tk.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/widget_support.h"
#include "workspace/entrances/entrance_rules.h"
#include "workspace/entrances/free_mockup_holder.h"
#include "workspace/shell/workspace_state.h"

namespace kestrune::workspace {

CardPage::CardArea CardPage::build_card_area(const std::string& page, int row) {
  CardArea area;
  const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
  const std::string holder = page + ".holder";
  tk.eval({"frame", holder, "-background", background, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", holder, "-row", row, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", holder, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", holder, 0, "-weight", 1});
  area.canvas = holder + ".canvas";
  tk.eval({"canvas", area.canvas, "-background", background, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", area.canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
  widgets::AutoScrollbar scroll(tk, holder, {"-orient", "vertical", "-command", area.canvas + " yview"});
  area.scroll = scroll.path();
  tk.eval({"grid", area.scroll, "-row", 0, "-column", 1, "-sticky", "ns"});
  tk.eval({area.canvas, "configure", "-yscrollcommand", scroll.set_command()});
  area.frame = area.canvas + ".cards";
  tk.eval({"frame", area.frame, "-background", background, "-borderwidth", 0, "-highlightthickness", 0});
  // The item id is kept because later layouts address the embedded frame through it, to set its
  // width and position.
  area.window = tk.eval({area.canvas, "create", "window", 0, 0, "-window", area.frame, "-anchor", "nw"});
  return area;
}

void CardPage::finish_card_layout(const std::string& canvas, const std::string& scroll, int width,
                                  int content_height) {
  const int visible = widgets::winfo_int(tk, "height", canvas);
  // The region is at least as tall as the canvas, so a short page has nowhere to scroll: 260 px of
  // cards in a 300 px canvas give a region of 300.
  tk.eval({canvas, "configure", "-scrollregion", ui::Obj::list({0, 0, width, std::max(visible, content_height)})});
  tk.eval({canvas, "yview", "moveto", 0});
  if (workspace::grid_scrollbar_shown(content_height, visible)) {
    // `grid remove` keeps the scrollbar's row, column and sticky settings, so a bare `grid` puts
    // it back where it was.
    tk.eval({"grid", scroll});
  } else {
    tk.eval({"grid", "remove", scroll});
  }
}

void CardPage::bind_page_wheel(const std::string& widget, const std::string& command) {
  // The script breaks only when the command answers "break". Tk fills %b for the button events and
  // %D for <MouseWheel>, so the command gets both and has to pick the usable one.
  for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"})
    tk.eval({"bind", widget, event, "+if {[" + command + " %b %D] eq \"break\"} break"});
}

std::string CardPage::scroll_page_canvas(const std::string& canvas, const workspace::WheelTurn& turn) {
  const int units = workspace::page_wheel_units(turn);
  if (units != 0 && !canvas.empty()) tk.eval({canvas, "yview", "scroll", units, "units"});
  // Returned even when nothing was scrolled, so the event goes no further in that case either.
  return "break";
}

void FreeMockupHolder::ensure_free_mockup_home() {
  if (built) return;
  const WorkspaceNeighbours& neighbours = host.workspace_neighbours();
  // The main window always hands a browser; a host without one (a bare
  // test window) leaves the page empty.
  if (neighbours.mockup_browser) {
    mockup_browser = neighbours.mockup_browser(tk, s.free_mockup_home);
    tk.eval({"grid", mockup_browser.path, "-row", 0, "-column", 0, "-rowspan", 3, "-sticky", "nsew"});
    tk.eval({"grid", "rowconfigure", s.free_mockup_home, 0, "-weight", 1});
    free_mockup_canvas = mockup_browser.canvas;
  }
  // Set without a browser too, so the host is asked only once.
  built = true;
}

void FreeMockupHolder::show_free_mockup_home(const std::weak_ptr<State>& self) {
  ensure_free_mockup_home();
  s.hide_pages_except(s.free_mockup_home);
  if (mockup_browser.render) mockup_browser.render();
  s.show_page(s.free_mockup_home);
  if (!free_mockup_canvas.empty()) tk.eval({free_mockup_canvas, "yview", "moveto", 0});
  s.header(HeaderStep::other_page_shown);
  host.draw_mode_switch();
  // The layout needs the canvas's real width, which Tk settles after the page is shown. The weak
  // pointer lets the callback do nothing if the state has gone by then.
  timers().after_idle([self] {
    if (auto st = self.lock()) st->free_mockup.layout_free_mockup_cards();
  });
}

void FreeMockupHolder::layout_free_mockup_cards() {
  if (!mockup_browser.layout || free_mockup_canvas.empty()) return;
  // A canvas that was never mapped reports a width of 1, so 320 is the least the browser is given.
  mockup_browser.layout(std::max(320, widgets::winfo_int(tk, "width", free_mockup_canvas)));
}

}  // namespace kestrune::workspace
