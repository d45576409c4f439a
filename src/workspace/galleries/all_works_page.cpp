/*
 * Shows the output folder's pictures as a grid of captioned thumbnails that grows on request and
 * follows the window's width. Size events reach two bound commands: one keeps the scroll region
 * and scrollbar in step, the other waits for resizing to pause and then redraws. Each redraw
 * computes a layout and compares its snapshot with the last one drawn, so an unchanged page costs
 * no widgets. The page must be built before it is drawn, and the grid object is made at the first
 * draw and kept.
 */
#include "workspace/galleries/all_works_page.h"

#include <algorithm>
#include <vector>

#include "ui/tk.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/rounded_button.h"
#include "widgets/widget_support.h"
#include "workspace/galleries/output_index_cache.h"
#include "workspace/shell/workspace_state.h"

namespace kestrune::workspace {

namespace {
using namespace std::chrono_literals;
}  // namespace

void AllWorksPage::build_all_works(const std::weak_ptr<State>& weak) {
  s.all_works = s.body + ".all_works";
  tk.eval({"ttk::frame", s.all_works, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", s.all_works, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", s.all_works, 0, "-weight", 1});
  // Row 1 and column 0 take all spare space, so the canvas grows while the header keeps its height
  // and the scrollbar its width.
  tk.eval({"grid", "rowconfigure", s.all_works, 1, "-weight", 1});
  const std::string works_header = s.all_works + ".header";
  tk.eval({"ttk::frame", works_header, "-padding", 12, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", works_header, "-row", 0, "-column", 0, "-sticky", "ew"});
  works_back_btn.emplace(
      tk, works_header, "← 返回上级目录",
      [weak] {
        if (auto st = weak.lock()) st->home_page.show_home();
      },
      widgets::RoundedButton::Options{.width = 152, .height = 36, .bg = "#30343a", .active = "#414851",
                                      .radius = 9});
  tk.eval({"pack", works_back_btn->path(), "-side", "left"});
  const std::string works_title = works_header + ".title";
  tk.eval({"ttk::label", works_title, "-text", "我的作品", "-style", "PS.WorkspaceTitle.TLabel"});
  tk.eval({"pack", works_title, "-side", "left", "-padx", 18});
  all_works_canvas = s.all_works + ".canvas";
  tk.eval({"canvas", all_works_canvas, "-highlightthickness", 0, "-background", kWorkspaceBg});
  tk.eval({"grid", all_works_canvas, "-row", 1, "-column", 0, "-sticky", "nsew"});
  widgets::AutoScrollbar works_scroll(
      tk, s.all_works, {"-orient", "vertical", "-command", ui::Obj::list({all_works_canvas, "yview"})});
  all_works_scroll = works_scroll.path();
  tk.eval({"grid", all_works_scroll, "-row", 1, "-column", 1, "-sticky", "ns"});
  tk.eval({all_works_canvas, "configure", "-yscrollcommand", works_scroll.set_command()});
  all_works_inner = all_works_canvas + ".inner";
  tk.eval({"ttk::frame", all_works_inner, "-padding", 12, "-style", "PS.Workspace.TFrame"});
  // Tk returns the item's id, which is kept because a resize must set this item's width by hand.
  all_works_window =
      tk.eval({all_works_canvas, "create", "window", 0, 0, "-window", all_works_inner, "-anchor", "nw"});
  // Tiles arrive in batches after a draw, and each one that makes the frame taller comes through
  // here to extend the scroll region.
  tk.eval({"bind", all_works_inner, "<Configure>",
           s.command("workspace_works_scroll",
                     [](State& st, const std::vector<std::string>&) { st.all_works_page.update_all_works_scroll(); })});
  tk.eval({"bind", all_works_canvas, "<Configure>",
           ui::Obj::list({s.command("workspace_works_resize",
                                    [weak](State& st, const std::vector<std::string>& a) {
                                      if (a.size() == 1) st.all_works_page.resize_all_works_canvas(std::stoi(a[0]), weak);
                                    }),
                          "%w"})});
}

// Compares the height the inner frame asks for with the height on screen, and shows the scrollbar
// past a 3 px tolerance: in a 700 px canvas, 703 px of content hides it and 704 px shows it.
void AllWorksPage::update_all_works_scroll() {
  const int requested = widgets::winfo_int(tk, "reqheight", all_works_inner);
  const int visible = widgets::winfo_int(tk, "height", all_works_canvas);
  const int width = widgets::winfo_int(tk, "width", all_works_canvas);
  // The region is never shorter than the canvas, so short content cannot be scrolled away from the
  // top.
  tk.eval({all_works_canvas, "configure", "-scrollregion",
           ui::Obj::list({0, 0, width, std::max(visible, requested)})});
  if (requested > visible + 3) {
    // grid remove remembers the cell options, so naming the scrollbar again puts it back in its
    // old place.
    tk.eval({"grid", all_works_scroll});
  } else {
    tk.eval({all_works_canvas, "yview", "moveto", 0});
    tk.eval({"grid", "remove", all_works_scroll});
  }
}

void AllWorksPage::resize_all_works_canvas(int width, const std::weak_ptr<State>& self) {
  // Tk treats a window item width of 0 as the window's own requested width, so the value is kept
  // at 1 or more.
  tk.eval({all_works_canvas, "itemconfigure", all_works_window, "-width", std::max(1, width)});
  timers().after_idle([self] {
    if (auto st = self.lock()) st->all_works_page.update_all_works_scroll();
  });
  // Each size event replaces the waiting redraw. Events at 0, 50 and 100 ms lead to a single
  // redraw at about 240 ms, instead of three rounds of tile building.
  s.cancel(s.jobs.all_works_render_job);
  s.jobs.all_works_render_job = timers().after(140ms, [self] {
    if (auto st = self.lock()) {
      // The job has already fired, so its id is cleared before the redraw, which begins by
      // cancelling whatever id is stored.
      st->jobs.all_works_render_job = 0;
      st->all_works_page.render_all_works();
    }
  });
}

// Brings the page in line with the current output list, limit and canvas width. It may be called
// at any time: a waiting redraw is dropped because this one replaces it, and an unbuilt page is
// left alone.
void AllWorksPage::render_all_works() {
  s.cancel(s.jobs.all_works_render_job);
  // A page not built yet draws at its first showing.
  if (!all_works_built) return;
  namespace gallery = workspace::gallery;
  const workspace::OutputPaths all = s.all_output_paths();
  static const std::vector<std::string> kNone;
  gallery::AllWorksLayout layout =
      gallery::all_works_layout(all ? *all : kNone, all_works_limit, widgets::winfo_int(tk, "width", all_works_canvas));
  // Tiles are destroyed and remade on a real change alone, which also keeps the scroll position
  // and running decodes of an unchanged page.
  if (all_works_snapshot && *all_works_snapshot == layout.snapshot) return;
  all_works_snapshot = layout.snapshot;
  // The grid outlives each draw because it holds the photo cache; tiles whose key is still cached
  // then appear without being decoded again. Its constructor measures a label inside the inner
  // frame, so that frame must exist.
  if (!all_works_grid)
    all_works_grid = std::make_unique<workspace::GalleryGrid>(
        tk, all_works_inner, gallery::ALL_WORKS,
        workspace::GalleryTileStyle{.card = true, .pad_x = 7, .pad_y = 7, .sticky = "n", .failure_width = 0,
                                    .failure_pad_y = 50, .caption_pad_y = 5},
        s.gallery_hooks());
  // This destroys every child of the inner frame, including the empty-page label and the button
  // for more, so both fixed names are free to be used again below.
  all_works_grid->clear();
  if (layout.shown.empty()) {
    const std::string empty = all_works_inner + ".empty";
    tk.eval({"ttk::label", empty, "-text", std::string(gallery::ALL_WORKS.empty_text), "-style",
             "PS.Workspace.TLabel"});
    tk.eval({"grid", empty, "-row", 0, "-column", 0, "-pady", 40});
    return;
  }
  for (int c = 0; c < layout.columns; ++c)
    tk.eval({"grid", "columnconfigure", all_works_inner, c, "-weight", 1, "-uniform", "all_works_columns"});
  // Makes the first few tiles now and the rest from timers. The button below can still be placed
  // at once, because its row comes from the layout and not from the tiles.
  all_works_grid->place(layout.shown, layout.columns);
  if (layout.more_row) {
    // The command is registered once and its name reused, since the button itself is remade with
    // each draw that needs it.
    if (load_more_command.empty())
      load_more_command = s.workspace_command_of(
          "workspace_load_more_works",
          [](State& st, const std::vector<std::string>&) {
            st.all_works_page.load_more_works();
            return std::string();
          },
          s.self);
    const std::string more = all_works_inner + ".more";
    tk.eval({"ttk::button", more, "-style", "Workspace.TButton", "-text", layout.more_text, "-command",
             load_more_command});
    tk.eval({"grid", more, "-row", *layout.more_row, "-column", 0, "-columnspan", layout.columns, "-pady", 18});
  }
}

void AllWorksPage::load_more_works() {
  all_works_limit = workspace::gallery::next_all_works_limit(all_works_limit);
  // Dropping the snapshot makes the next draw go through even when the layout compares equal to
  // the one on show.
  all_works_snapshot.reset();
  render_all_works();
}

// Each showing starts again from a limit of 80. The page is built first because building sets the
// path that show_page needs. If the canvas has no final width yet, its size event brings another
// redraw.
void AllWorksPage::show_all_works() {
  s.ensure_all_works();
  s.show_page(s.all_works);
  all_works_limit = 80;
  s.header(HeaderStep::other_page_shown);
  host.draw_mode_switch();
  render_all_works();
}

}  // namespace kestrune::workspace
