// The preview box under the action row: the latest results of the live
// preview, drawn again (debounced) when they or the box's width change.
#include "workspace/task_page/task_page_parts.h"

#include "widgets/widget_support.h"

namespace kestrune::workspace {

using ui::Obj;
using State = TaskPage::State;

// Fills grid row 5 of the left panel with a heading over a frame for the pictures. The three paths
// are kept by name; render_task_preview finds the frame again as "task_preview_frame".
void State::build_preview() {
  const std::string box = at("task_left_panel") + ".preview";
  tk.eval({"ttk::frame", box, "-style", "PS.Workspace.TFrame", "-padding", Obj::list({14, 12})});
  tk.eval({"grid", box, "-row", 5, "-column", 0, "-sticky", "nsew", "-pady", Obj::list({6, 0})});
  tk.eval({"grid", "columnconfigure", box, 0, "-weight", 1});
  // Takes the box's spare height and holds at least 250 px, so the picture area keeps its place
  // while it has only the label to show.
  tk.eval({"grid", "rowconfigure", box, 1, "-weight", 1, "-minsize", 250});
  keep("task_preview_box", box);
  const std::string heading = box + ".heading";
  tk.eval({"ttk::label", heading, "-text", "▦  图片预览", "-style", "PS.Workspace.TLabel", "-font", font(12, true)});
  tk.eval({"grid", heading, "-row", 0, "-column", 0, "-sticky", "w", "-pady", Obj::list({0, 7})});
  const std::string frame = box + ".frame";
  tk.eval({"ttk::frame", frame, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", frame, "-row", 1, "-column", 0, "-sticky", "nsew", "-padx", 4, "-pady", 4});
  // Tk sends <Configure> when the frame first gets its size as well as on later changes, so the
  // first render needs no call here.
  tk.eval({"bind", frame, "<Configure>", action("task_page_preview", [](State& st) { st.schedule_task_preview(); })});
  keep("task_preview_frame", frame);
  const std::string empty = frame + ".empty";
  tk.eval({"ttk::label", empty, "-text", "生成后的图片将在这里显示", "-style", "PS.Workspace.TLabel"});
  tk.eval({"grid", empty, "-row", 0, "-column", 0, "-sticky", "w", "-padx", 12, "-pady", 36});
  keep("task_empty_preview", empty);
}

// A burst of size events gives one render, 140 ms after the last.
void State::schedule_task_preview() {
  // At most one timer is pending: size events at 0, 50 and 100 ms each replace the last one, and
  // the render comes at about 240 ms.
  cancel_task_preview();
  preview_job = host.timers().after(gallery::TASK_PREVIEW.debounce, callback([](State& st) {
                                      // The timer has fired, so its id is dropped before the
                                      // render, whose own cancel would otherwise be handed a spent
                                      // id.
                                      st.preview_job = 0;
                                      st.render_task_preview();
                                    }));
}

void State::cancel_task_preview() {
  // An id of 0 stands for no pending timer, which makes a repeated cancel harmless.
  if (preview_job) host.timers().cancel(preview_job);
  preview_job = 0;
}

void State::render_task_preview() {
  // A timer still pending from an earlier request would find nothing new.
  cancel_task_preview();
  const std::string& frame = at("task_preview_frame");
  // The timer can fire after the frame has been destroyed while the state still exists; asking for
  // the width would then be a Tcl error.
  if (tk.eval({"winfo", "exists", frame}) != "1") return;
  const int width = widgets::winfo_int(tk, "width", frame);
  gallery::TaskPreviewSnapshot snapshot =
      gallery::task_preview_snapshot(host.gallery_preview_paths(), host.gallery_preview_revision(), width);
  // An equal snapshot ends the render before anything is cleared, so a size event that changes
  // nothing leaves the pictures alone.
  if (preview_snapshot && *preview_snapshot == snapshot) return;
  preview_snapshot = snapshot;
  // Made at the first draw and reused after it. The viewer hook holds the page weakly, because the
  // grid belongs to the page and a strong pointer would keep both alive for good.
  if (!preview_grid)
    preview_grid = std::make_unique<GalleryGrid>(
        tk, frame, gallery::TASK_PREVIEW, GalleryTileStyle{.card = false, .pad_x = 7, .pad_y = 7},
        GalleryGridHooks{[&host = host](std::function<void()> fn) { host.queue_ui_call(std::move(fn)); },
                         [weak = self](const std::string& path) {
                           if (auto st = weak.lock()) st->host.open_gallery_viewer(path);
                         },
                         {}});
  preview_grid->clear();
  if (snapshot.paths.empty()) {
    // This is the path build_preview used. Tk refuses to create a widget at a path that exists, so
    // the clear above has to come first.
    const std::string empty = frame + ".empty";
    tk.eval({"ttk::label", empty, "-text", std::string(gallery::TASK_PREVIEW.empty_text), "-style",
             "PS.Workspace.TLabel"});
    tk.eval({"grid", empty, "-row", 0, "-column", 0, "-padx", 12, "-pady", 36, "-sticky", "w"});
    return;
  }
  // The columns follow the width measured above and share it by equal weights; place gets the same
  // count.
  const int columns = gallery::task_preview_columns(width);
  for (int c = 0; c < columns; ++c) tk.eval({"grid", "columnconfigure", frame, c, "-weight", 1});
  preview_grid->place(snapshot.paths, columns);
}

}  // namespace kestrune::workspace
