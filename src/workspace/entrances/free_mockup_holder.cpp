/*
 * Fits a template browser supplied by the host into the workspace page and switches the page area
 * over to it. The build step stores the browser's callbacks and canvas path, and showing renders
 * it, then lays it out from an idle callback. Without a browser the callbacks and path stay empty,
 * so the later steps skip it.
 */
#include "workspace/entrances/free_mockup_holder.h"

#include <algorithm>

#include "ui/tk.h"
#include "widgets/widget_support.h"
#include "workspace/shell/workspace_state.h"

namespace kestrune::workspace {

void FreeMockupHolder::build_free_mockup_home() {
  const WorkspaceNeighbours& neighbours = host.workspace_neighbours();
  // The main window always hands a browser; a host without one (a bare
  // test window) leaves the page empty.
  if (!neighbours.mockup_browser) return;
  mockup_browser = neighbours.mockup_browser(tk, s.free_mockup_home);
  tk.eval({"grid", mockup_browser.path, "-row", 0, "-column", 0, "-rowspan", 3, "-sticky", "nsew"});
  tk.eval({"grid", "rowconfigure", s.free_mockup_home, 0, "-weight", 1});
  free_mockup_canvas = mockup_browser.canvas;
}

void FreeMockupHolder::show_free_mockup_home(const std::weak_ptr<State>& self) {
  for (const auto& p : s.pages)
    if (p != s.free_mockup_home) tk.eval({"grid", "remove", p});
  if (mockup_browser.render) mockup_browser.render();
  s.show_page(s.free_mockup_home);
  if (!free_mockup_canvas.empty()) tk.eval({free_mockup_canvas, "yview", "moveto", 0});
  s.header(HeaderStep::other_page_shown);
  host.draw_mode_switch();
  timers().after_idle([self] {
    if (auto st = self.lock()) st->free_mockup.layout_free_mockup_cards();
  });
}

// A canvas Tk has not sized yet reports a width of 1, which is raised to 320 here; hence the idle
// callback when the page is shown.
void FreeMockupHolder::layout_free_mockup_cards() {
  if (!mockup_browser.layout || free_mockup_canvas.empty()) return;
  mockup_browser.layout(std::max(320, widgets::winfo_int(tk, "width", free_mockup_canvas)));
}

}  // namespace kestrune::workspace
