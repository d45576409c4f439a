/*
 * Creates and shows the pages that sit beside the home page, stacked in one grid cell of the body.
 * The title writer and the batch image tool are built by functions handed in by the host, on first
 * use; before that only their paths are set. The editor pairs a scrolling settings column with a
 * results column, and its size events run editor_size(), settings_size() and scroll_region() to
 * keep the canvas, its inner frame and the scrollbar in step. show_editor() uses handles that
 * build_editor() stores, so the editor must be built first.
 */
#include "workspace/shell/other_pages.h"

#include <algorithm>

#include "ui/tk.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/rounded_button.h"
#include "widgets/widget_support.h"
#include "workspace/shell/workspace_state.h"

namespace kestrune::workspace {

void OtherPages::build_neighbour_pages() {
  // Only their places in the stack: neither shows at start-up, and building
  // them is a large part of it, so each is built when it is first needed.
  s.title_writer = s.body + ".title_writer";
  s.batch_image_tool = s.body + ".batch_image_tool";
}

// The builder is given the reserved path but may return a page under another one, so
// s.title_writer is final only after this call. The flag is set last: if building throws, the next
// call tries again.
void OtherPages::ensure_title_writer() {
  if (title_writer_built) return;
  const WorkspaceNeighbours& neighbours = host.workspace_neighbours();
  title_writer_page = place_neighbour_page(
      s.title_writer, neighbours.title_writer_page
                          ? neighbours.title_writer_page(tk, s.title_writer, host.title_api_keys())
                          : NeighbourPage{});
  title_writer_built = true;
  s.title_writer = title_writer_page.path;
}

// Works like ensure_title_writer(): s.batch_image_tool may change here, so read it afterwards.
void OtherPages::ensure_batch_image_tool() {
  if (batch_tool_built) return;
  const WorkspaceNeighbours& neighbours = host.workspace_neighbours();
  batch_tool_page = place_neighbour_page(
      s.batch_image_tool,
      neighbours.batch_image_tool_page ? neighbours.batch_image_tool_page(tk, s.batch_image_tool) : NeighbourPage{});
  batch_tool_built = true;
  s.batch_image_tool = batch_tool_page.path;
}

// A page built late takes its grid cell without showing, and the current
// look: the colour passes that ran before it could not reach it.
NeighbourPage OtherPages::place_neighbour_page(const std::string& path, NeighbourPage page) {
  // An empty path means there was no builder or it made no page; a plain frame then fills the
  // place, so switching to the page still works.
  if (page.path.empty()) {
    page.path = path;
    tk.eval({"frame", path, "-background", kWorkspaceBg});
  }
  tk.eval({"grid", page.path, "-row", 0, "-column", 0, "-sticky", "nsew"});
  // Unlike "grid forget", "grid remove" remembers the cell options, so a later plain "grid" brings
  // the page back to the same cell.
  tk.eval({"grid", "remove", page.path});
  if (page.apply_theme) page.apply_theme(light());
  return page;
}

void OtherPages::build_editor(const std::weak_ptr<State>& weak) {
  const std::string family = tk.ui_font_family();
  s.editor = s.body + ".editor";
  tk.eval({"ttk::frame", s.editor});
  tk.eval({"grid", s.editor, "-row", 0, "-column", 0, "-sticky", "nsew"});
  // Spare width is shared 3 to 2: of 100 extra pixels, 60 go to the settings and 40 to the
  // results. The minimum of 620 is only a start, as editor_size() replaces it at each size event.
  tk.eval({"grid", "columnconfigure", s.editor, 0, "-weight", 3, "-minsize", 620});
  tk.eval({"grid", "columnconfigure", s.editor, 1, "-weight", 2, "-minsize", 260});
  tk.eval({"grid", "rowconfigure", s.editor, 1, "-weight", 1});
  std::string editor_size = s.command("workspace_editor_size", [](State& st, const std::vector<std::string>& a) {
    if (a.size() == 2) st.others.editor_size(a[0], std::stoi(a[1]));
  });
  // Tk replaces %W with the widget that changed and %w with its new width; they become the two
  // arguments checked above.
  tk.eval({"bind", s.editor, "<Configure>", ui::Obj::list({editor_size, "%W", "%w"})});

  const std::string header = s.editor + ".header";
  tk.eval({"ttk::frame", header, "-padding", 8});
  tk.eval({"grid", header, "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "ew"});
  editor_back_btn.emplace(
      tk, header, "← 返回上级目录",
      [weak] {
        if (auto st = weak.lock()) st->return_from_editor();
      },
      widgets::RoundedButton::Options{.width = 152, .height = 36, .bg = "#30343a", .active = "#414851",
                                      .radius = 9});
  tk.eval({"pack", editor_back_btn->path(), "-side", "left"});
  method_label = header + ".method";
  tk.eval({"ttk::label", method_label, "-text", "配置任务", "-font", ui::Obj::list({family, 16, "bold"})});
  tk.eval({"pack", method_label, "-side", "left", "-padx", 20});

  const std::string column = s.editor + ".settings_column";
  tk.eval({"ttk::frame", column});
  tk.eval({"grid", column, "-row", 1, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", column, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", column, 0, "-weight", 1});
  canvas = column + ".canvas";
  tk.eval({"canvas", canvas, "-highlightthickness", 0, "-background", "#292929"});
  tk.eval({"grid", canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
  widgets::AutoScrollbar vscroll(tk, column, {"-orient", "vertical", "-command", ui::Obj::list({canvas, "yview"})});
  // Kept because scroll_region() shows and hides this scrollbar itself.
  settings_vscroll = vscroll.path();
  tk.eval({"grid", settings_vscroll, "-row", 0, "-column", 1, "-sticky", "ns"});
  tk.eval({canvas, "configure", "-yscrollcommand", vscroll.set_command()});
  // A window narrower than the settings ask for scrolls them sideways
  // rather than cutting off their right-hand column.
  widgets::AutoScrollbar hscroll(tk, column, {"-orient", "horizontal", "-command", ui::Obj::list({canvas, "xview"})});
  tk.eval({"grid", hscroll.path(), "-row", 1, "-column", 0, "-sticky", "ew"});
  tk.eval({canvas, "configure", "-xscrollcommand", hscroll.set_command()});
  settings = canvas + ".settings";
  tk.eval({"ttk::frame", settings});
  tk.eval({"grid", "columnconfigure", settings, 0, "-weight", 1});
  // The canvas returns the id of the new item, which the geometry functions use to move and resize
  // the settings frame.
  settings_window = tk.eval(
      {canvas, "create", "window", 0, 0, "-window", settings, "-anchor", "nw", "-state", "hidden"});
  // Stored because settings_size() and show_editor() also queue it to run when Tk is idle.
  scroll_region_command =
      s.command("workspace_scroll_region", [](State& st, const std::vector<std::string>&) { st.others.scroll_region(); });
  // Catches changes in the content's own size, while the canvas binding below catches changes in
  // the visible area.
  tk.eval({"bind", settings, "<Configure>", scroll_region_command});
  std::string settings_size = s.command("workspace_settings_size", [](State& st, const std::vector<std::string>& a) {
    if (a.size() == 1) st.others.settings_size(std::stoi(a[0]));
  });
  tk.eval({"bind", canvas, "<Configure>", ui::Obj::list({settings_size, "%w"})});

  results = s.editor + ".results";
  tk.eval({"ttk::frame", results});
  tk.eval({"grid", results, "-row", 1, "-column", 1, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", results, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", results, 0, "-weight", 1});
}

// The collector page; the main window fills it each time it opens it.
void OtherPages::build_collector() {
  s.collector = s.body + ".collector";
  tk.eval({"ttk::frame", s.collector});
  tk.eval({"grid", s.collector, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", s.collector, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.collector, 1, "-weight", 1});
}

void OtherPages::editor_size(const std::string& event_widget, int width) {
  // Sizes of other widgets must not set the column's minimum.
  if (event_widget != s.editor) return;
  tk.eval({"grid", "columnconfigure", s.editor, 0, "-minsize", workspace::editor_column_minimum(width)});
}

void OtherPages::settings_size(int width) {
  tk.eval({canvas, "coords", settings_window, 0, 0});
  const int wanted = widgets::winfo_int(tk, "reqwidth", settings);
  // The frame fills the canvas but never gets narrower than its content asks for. With 640
  // requested, a canvas of 900 gives 900, and one of 500 gives 640 and scrolls sideways.
  tk.eval({canvas, "itemconfigure", settings_window, "-width", std::max({1, width, wanted})});
  // Run when idle, so the heights are read after Tk has laid the content out at the new width.
  tk.eval({"after", "idle", scroll_region_command});
}

void OtherPages::scroll_region() {
  tk.eval({canvas, "coords", settings_window, 0, 0});
  const int requested = widgets::winfo_int(tk, "reqheight", settings);
  const int visible = widgets::winfo_int(tk, "height", canvas);
  const int width = std::max(widgets::winfo_int(tk, "width", canvas), widgets::winfo_int(tk, "reqwidth", settings));
  // Written only on a change: a new width resizes the settings frame, whose <Configure> runs this
  // function again, and the comparison lets that settle.
  if (tk.eval({canvas, "itemcget", settings_window, "-width"}) != std::to_string(width))
    tk.eval({canvas, "itemconfigure", settings_window, "-width", width});
  // At least as tall as the visible area, so short content cannot be scrolled out of place.
  tk.eval({canvas, "configure", "-scrollregion", ui::Obj::list({0, 0, width, std::max(visible, requested)})});
  // Three pixels of slack: with 400 visible, 403 requested hides the scrollbar and 404 shows it.
  if (requested > visible + 3) {
    tk.eval({"grid", settings_vscroll});
  } else {
    // Without a scrollbar the user could not get back to the top, so the view is returned there
    // first.
    tk.eval({canvas, "yview", "moveto", 0});
    tk.eval({"grid", "remove", settings_vscroll});
  }
}

// ---- page switches ----
void OtherPages::show_batch_image_tool() {
  // Must come first, since it may replace the path passed on the next line.
  ensure_batch_image_tool();
  s.show_other_page(s.batch_image_tool);
}

void OtherPages::show_editor() {
  // The editor's folder fields are the main window's own photos and outputs.
  s.enter_main_folder_roles();
  host.ensure_editor_content();
  s.last_task_view = "editor";
  s.show_page(s.editor);
  // Each visit starts at the top of the settings. The scroll region waits for idle time because
  // the page has only just been put on screen and its sizes may not be settled.
  tk.eval({canvas, "coords", settings_window, 0, 0});
  tk.eval({canvas, "yview", "moveto", 0});
  tk.eval({"after", "idle", scroll_region_command});
  s.header(HeaderStep::other_page_shown);
  host.draw_mode_switch();
}

void OtherPages::show_title_writer() {
  ensure_title_writer();
  // Runs at each visit, not just the first, so the model list is refreshed on a page that was
  // built earlier.
  if (title_writer_page.reload_models) title_writer_page.reload_models();
  s.show_other_page(s.title_writer);
}

}  // namespace kestrune::workspace
