/*
 * Builds the template browser page in Tk and connects it to its State. Buttons, tiles and resize
 * events all run one Tcl command, which picks the State method by its first word. A refresh runs
 * on a worker thread and comes back through the mailbox to refresh_done, which renders the tiles
 * again. The Tcl command, the timers and the worker hold the State weakly, so that none of them
 * keeps a closed page alive. The public methods at the end forward to the State or read from it.
 */
#include "mockups/mockup_browser.h"

#include "mockups/mockup_browser_state.h"

namespace kestrune::mockups {

// A missing theme service and an empty answer both count as dark, so the result is never empty.
std::string MockupBrowser::State::theme_name() const {
  const std::string t = services.theme ? services.theme() : std::string();
  return t.empty() ? "dark" : t;
}

// The first colour that is not empty wins: the workspace's own, the palette's root, then a fixed
// one for the light or dark look.
std::string MockupBrowser::State::bg() const {
  if (services.workspace_background) {
    const std::string colour = services.workspace_background();
    if (!colour.empty()) return colour;
  }
  const std::string root = services.palette ? services.palette("root") : std::string();
  return root.empty() ? (light() ? "#ececec" : "#1b1b1b") : root;
}

// One refresh at a time: `loading` turns further calls away until refresh_done clears it. The
// status line is left alone while a host is open.
void MockupBrowser::State::refresh() {
  if (loading) return;
  loading = true;
  if (host_frame.empty()) set_status(STATUS_REFRESHING);
  // The worker gets copies of the functions and a mailbox sender, and touches no State itself;
  // only the handed-over closure does.
  platform::spawn_daemon("mockup-catalog", [base = service_base(), fetch = catalog_fn(), root = template_root_fn(),
                                            sender = mailbox.sender(), weak = self] {
    RefreshResult result = refresh_catalog(base, fetch, root);
    arrive(sender, weak, [result = std::move(result)](State& st) mutable { st.refresh_done(std::move(result)); });
  });
}

// Takes in a refresh's result. A fetched catalogue replaces `items` even when it is empty, while a
// failed refresh fills them only if there were none.
void MockupBrowser::State::refresh_done(RefreshResult result) {
  loading = false;
  const bool failed = result.outcome != RefreshOutcome::fetched;
  // Without an answer the catalogue last fetched in this session stays;
  // before any, the installed templates are offered.
  if (!failed || items.empty()) items = std::move(result.items);
  art_loading.clear();
  // With a template open, only the data is updated; back() renders the tiles when the host is
  // closed.
  if (!host_frame.empty()) return;
  if (failed) {
    set_status(refresh_failure_status(result.outcome));
  } else {
    bool skipped = false;
    // Called only for the `skipped` flag, and its tiles are dropped. The flag depends on `items`
    // alone, so the tables and custom templates are passed empty.
    tile_entries(items, {}, {}, {}, std::nullopt, &skipped);
    std::string text = group ? STATUS_CHOOSE_TEMPLATE : STATUS_CHOOSE_PRODUCT;
    if (skipped) text += std::string("（") + STATUS_SKIPPED_ENTRIES + "）";
    // Set before render, so that its note about an empty list can replace this text.
    set_status(text);
  }
  render();
}

// Brings the page to the current theme, and returns at once when nothing changed. Colours inside a
// canvas are not ttk styles, so each tile is painted again, in its state without hover.
void MockupBrowser::State::watch_theme() {
  const std::string now = theme_name();
  if (theme == now) return;
  theme = now;
  tk.eval({canvas, "configure", "-background", bg()});
  if (!host_frame.empty() && exists(host_frame)) tk.eval({host_frame, "configure", "-background", bg()});
  if (page && exists(page->label))
    tk.eval({page->label, "configure", "-background", bg(), "-foreground", text_colour()});
  for (size_t i = 0; i < tiles.size(); ++i) paint_tile(i, false);
  // Last, so that a file that cannot be written leaves the page in the new look.
  if (theme_path) atomic_write_bytes(*theme_path, now);
}

// Each timer fires once, so the callback arms the next one itself. Without a timer service the
// page does not follow theme changes by itself.
void MockupBrowser::State::arm_theme_watch() {
  if (!services.timers) return;
  theme_job = services.timers->after(THEME_CHECK_PERIOD, [weak = self] {
    auto st = weak.lock();
    if (!st) return;
    // This timer has fired, so its id must no longer be cancelled; arming again stores the new
    // one.
    st->theme_job = 0;
    // Re-armed first: one failed pass (a theme file that cannot be written)
    // must not end the page's following of the look.
    st->arm_theme_watch();
    st->watch_theme();
  });
}

// Reached through the page's <Destroy> binding as well as the public close(), so it may run more
// than once for the same page.
void MockupBrowser::State::close() {
  stop_host();
  hide_preview();
}

MockupBrowser::MockupBrowser(ui::Tk& tk, const std::string& parent, Services services)
    : state_(std::make_shared<State>(tk, std::move(services))) {
  State& s = *state_;
  // Set before the timers and any refresh, which copy `self` to find the State later.
  s.self = state_;
  s.path = parent + ".browser";
  // Chosen before the buttons are made, since their commands contain this name. The command itself
  // is created further down, before any event can be handled.
  s.command = tk.unique_name("mockup_browser");
  tk.eval({"ttk::frame", s.path, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", "columnconfigure", s.path, 0, "-weight", 1});
  // Row 2 holds the tile area and takes all spare height; the header and the status line keep
  // their own.
  tk.eval({"grid", "rowconfigure", s.path, 2, "-weight", 1});

  s.header = s.path + ".header";
  tk.eval({"ttk::frame", s.header, "-style", "PS.Workspace.TFrame", "-padding", 16});
  tk.eval({"grid", s.header, "-row", 0, "-column", 0, "-sticky", "ew"});
  auto button = [&](const std::string& name, const char* text, const char* action) {
    const std::string b = s.header + "." + name;
    // The command is built as a Tcl list, so the name and the action stay separate words whatever
    // characters they hold.
    tk.eval({"ttk::button", b, "-style", "Accent.TButton", "-text", text, "-command", ui::Obj::list({s.command, action})});
    s.buttons.push_back(b);
    return b;
  };
  s.back_button = button("back", "← 返回上级", "back");
  tk.eval({"pack", s.back_button, "-side", "left"});
  s.local_button = button("local", "导入本地模板包", "import_local");
  // Widgets packed to the right fill from the edge inwards, so the order of these calls counts:
  // local import is outermost, then custom import, then refresh.
  tk.eval({"pack", s.local_button, "-side", "right", "-padx", 10});
  s.custom_button = button("custom", "导入定制模版包", "import_personal");
  tk.eval({"pack", s.custom_button, "-side", "right", "-padx", 8});
  s.heading = s.header + ".heading";
  tk.eval({"ttk::label", s.heading, "-text", PAGE_TITLE, "-style", "PS.WorkspaceTitle.TLabel"});
  tk.eval({"pack", s.heading, "-side", "left", "-padx", 18});
  s.refresh_button = button("refresh", "刷新模板", "refresh");
  tk.eval({"pack", s.refresh_button, "-side", "right"});

  s.status_var = tk.unique_name("mockup_browser_status");
  // Tcl cannot set a variable in a namespace that does not exist. On an existing namespace this
  // changes nothing.
  tk.eval({"namespace", "eval", "::kestrune", ""});
  tk.eval({"set", s.status_var, STATUS_CHOOSE_PRODUCT});
  s.status_label = s.path + ".status";
  tk.eval({"ttk::label", s.status_label, "-textvariable", s.status_var, "-style", "PS.Workspace.TLabel"});
  tk.eval({"grid", s.status_label, "-row", 1, "-column", 0, "-sticky", "w", "-padx", 20, "-pady", 8});

  s.area = s.path + ".area";
  tk.eval({"ttk::frame", s.area, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", s.area, "-row", 2, "-column", 0, "-sticky", "nsew", "-padx", 16, "-pady", 10});
  tk.eval({"grid", "columnconfigure", s.area, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.area, 0, "-weight", 1});

  s.canvas = s.area + ".canvas";
  tk.eval({"canvas", s.canvas, "-highlightthickness", 0, "-borderwidth", 0, "-background", s.bg()});
  tk.eval({"grid", s.canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
  widgets::AutoScrollbar scroll(tk, s.area, {"-orient", "vertical", "-command", ui::Obj::list({s.canvas, "yview"})});
  s.scroll = scroll.path();
  tk.eval({"grid", s.scroll, "-row", 0, "-column", 1, "-sticky", "ns"});
  tk.eval({s.canvas, "configure", "-yscrollcommand", scroll.set_command()});
  s.cards = s.canvas + ".cards";
  tk.eval({"ttk::frame", s.cards, "-style", "PS.Workspace.TFrame"});
  // A canvas scrolls its items, not child widgets, so the card frame is embedded as a window item.
  // Its id is kept because layout sets the frame's width through it.
  s.cards_window = tk.eval({s.canvas, "create", "window", 0, 0, "-window", s.cards, "-anchor", "nw"});

  std::weak_ptr<State> weak = state_;
  // Handles every event of the page. `st` holds the State for the whole call, even if the action
  // ends the page; once the State is gone, the command just returns an empty string.
  tk.create_command(s.command, [weak](const std::vector<std::string>& a) {
    auto st = weak.lock();
    if (!st || a.empty()) return std::string();
    const std::string& what = a[0];
    // Reads the tile position from the second word. One past the current `tiles` gives nothing, so
    // an event from a tile of a longer, earlier list is ignored.
    auto index = [&]() -> std::optional<size_t> {
      if (a.size() < 2) return std::nullopt;
      const size_t i = std::stoul(a[1]);
      return i < st->tiles.size() ? std::optional<size_t>(i) : std::nullopt;
    };
    if (what == "layout" && a.size() == 2) st->layout(std::stoi(a[1]));
    else if (what == "scrollregion") st->tk.eval({st->canvas, "configure", "-scrollregion", st->tk.eval({st->canvas, "bbox", "all"})});
    else if (what == "back") st->back();
    else if (what == "refresh") st->refresh();
    else if (what == "import_local") st->import_local(std::nullopt);
    else if (what == "import_personal") st->import_personal();
    else if (what == "page" && a.size() == 3) st->page_command(a[1], a[2]);
    else if (what == "destroy" && a.size() == 2 && a[1] == st->path) st->close();
    else if (what == "unpreview") st->hide_preview();
    else if (what == "surface") st->layout_host_surface();
    else if (auto i = index()) {
      if (what == "click") st->click_tile(*i);
      else if (what == "enter") st->hover_tile(*i);
      else if (what == "leave") st->leave_tile(*i);
      else if (what == "right") st->choose_personal_cover(st->tiles[*i].item);
    }
    return std::string();
  });
  // The host frame follows the area's size and comes back when it is shown again.
  tk.eval({"bind", s.area, "<Configure>", "+" + ui::Obj::list({s.command, "surface"}).str()});
  // Put off until Tk is idle, when the area has its size. `catch` covers the case that the command
  // was removed in the meantime.
  tk.eval({"bind", s.area, "<Map>", "+" + ui::Obj::list({"after", "idle", ui::Obj::list({"catch", ui::Obj::list({s.command, "surface"})})}).str()});
  // The frame's size follows its tiles, so the scroll range is measured again whenever it changes.
  tk.eval({"bind", s.cards, "<Configure>", ui::Obj::list({s.command, "scrollregion"})});
  // `%w` is the canvas's new width, from which layout works out the columns. layout resizes the
  // card frame and not the canvas, so this does not trigger itself.
  tk.eval({"bind", s.canvas, "<Configure>", ui::Obj::list({s.command, "layout", "%w"})});
  // Only the page's own destruction, not a child's, ends it.
  tk.eval({"bind", s.path, "<Destroy>", "+" + ui::Obj::list({s.command, "destroy"}).str() + " %W"});

  // Shows at once what needs no service, the entrance tables and custom templates; the catalogue
  // follows with the first refresh.
  s.render();
  if (s.services.timers) {
    s.refresh_job = s.services.timers->after(FIRST_REFRESH_DELAY, [weak] {
      if (auto st = weak.lock()) {
        // Cleared before refreshing, as the fired timer is no longer there to cancel.
        st->refresh_job = 0;
        st->refresh();
      }
    });
  }
  s.arm_theme_watch();
}

MockupBrowser::~MockupBrowser() {
  State& s = *state_;
  // Closed first, so that a worker finishing late has nowhere to deliver during the teardown.
  s.mailbox.close();
  try {
    s.hide_preview();
    if (s.services.timers) {
      // An id of 0 means that no timer is pending.
      for (ui::TimerId id : {s.theme_job, s.refresh_job, s.preview_job})
        if (id) s.services.timers->cancel(id);
    }
    // The widgets may already be gone with their window. If they are still there, their bindings
    // are removed before the command is, or a later resize would call a command that no longer
    // exists.
    if (s.tk.eval({"winfo", "exists", s.path}) == "1") {
      s.tk.eval({"bind", s.canvas, "<Configure>", ""});
      s.tk.eval({"bind", s.cards, "<Configure>", ""});
      s.tk.eval({"bind", s.area, "<Configure>", ""});
      s.tk.eval({"bind", s.area, "<Map>", ""});
    }
    if (s.tk.command_exists(s.command)) s.tk.eval({"rename", s.command, ""});
  } catch (...) {
    // Nothing of a page that goes may stop the window's end.
  }
}

// These references point into the State, so they are good only while the browser exists.
const std::string& MockupBrowser::path() const { return state_->path; }
const std::string& MockupBrowser::canvas() const { return state_->canvas; }
const std::string& MockupBrowser::scroll() const { return state_->scroll; }
const std::string& MockupBrowser::cards() const { return state_->cards; }
const std::string& MockupBrowser::heading() const { return state_->heading; }
const std::string& MockupBrowser::status_label() const { return state_->status_label; }
const std::vector<std::string>& MockupBrowser::buttons() const { return state_->buttons; }
void MockupBrowser::refresh() { state_->refresh(); }
void MockupBrowser::render() { state_->render(); }
void MockupBrowser::layout(int width) { state_->layout(width); }
void MockupBrowser::enter_group(const std::string& name) { state_->enter_group(name); }
void MockupBrowser::back() { state_->back(); }
void MockupBrowser::launch(const ojson& item, const fs::path& root, const fs::path& target) {
  state_->launch(item, root, target);
}
bool MockupBrowser::layout_host_surface() { return state_->layout_host_surface(); }
void MockupBrowser::check_host() { state_->check_host(nullptr); }
void MockupBrowser::stop_host() { state_->stop_host(); }
std::string MockupBrowser::host_frame() const { return state_->host_frame; }
const platform::Process& MockupBrowser::host_process() const { return state_->process; }
bool MockupBrowser::host_ready() const { return state_->host_ready; }
size_t MockupBrowser::pending_host_events() const {
  // Counts reports not yet handled; 0 also when there is no queue.
  return state_->host_events ? state_->host_events->size() : 0;
}
std::optional<fs::path> MockupBrowser::host_status_path() const { return state_->host_status_path; }
void MockupBrowser::close() { state_->close(); }
void MockupBrowser::watch_theme() { state_->watch_theme(); }
std::string MockupBrowser::workspace_bg() const { return state_->bg(); }
// Nothing is written here: the file gets the theme's name when watch_theme next finds a change.
void MockupBrowser::set_theme_file(const fs::path& file) { state_->theme_path = file; }
// Same order as the tile positions that tile_item, tile_photo and paint_tile take; render rebuilds
// both lists together.
const std::vector<std::string>& MockupBrowser::tiles() const { return state_->tile_paths; }
// The reference is good until the next render, which clears the tiles. A position outside the list
// throws std::out_of_range.
const ojson& MockupBrowser::tile_item(size_t index) const { return state_->tiles.at(index).item; }
// Empty while the tile has no picture.
std::string MockupBrowser::tile_photo(size_t index) const {
  const auto& photo = state_->tiles.at(index).photo;
  return photo ? photo->name() : std::string();
}
void MockupBrowser::paint_tile(size_t index, bool hover) { state_->paint_tile(index, hover); }
void MockupBrowser::hover_tile(size_t index) { state_->hover_tile(index); }
void MockupBrowser::schedule_preview(const ojson& item) { state_->schedule_preview(item); }
void MockupBrowser::preview(const ojson& item) { state_->preview(item); }
void MockupBrowser::hide_preview() { state_->hide_preview(); }
std::string MockupBrowser::preview_window() const { return state_->preview_toplevel; }
std::string MockupBrowser::status() const { return state_->status(); }
std::optional<std::string> MockupBrowser::group() const { return state_->group; }
// The column count of the last layout, not one worked out from the present width.
int MockupBrowser::columns() const { return state_->last_columns; }
bool MockupBrowser::loading() const { return state_->loading; }
void MockupBrowser::open_template(const ojson& item, bool auto_download) { state_->open_template(item, auto_download); }
void MockupBrowser::pending_page(const ojson& item) { state_->pending_page(item); }
void MockupBrowser::download_page(const ojson& item, const fs::path& root, bool auto_start) {
  state_->download_page(item, root, auto_start);
}
// The page's widget names are empty strings when no such page is held.
std::string MockupBrowser::page_label() const { return state_->page ? state_->page->label : std::string(); }
std::string MockupBrowser::page_button() const { return state_->page ? state_->page->button : std::string(); }
std::string MockupBrowser::page_import_button() const {
  return state_->page ? state_->page->import_button : std::string();
}
void MockupBrowser::import_local(const std::optional<ojson>& item) { state_->import_local(item); }
void MockupBrowser::import_personal() { state_->import_personal(); }
void MockupBrowser::choose_personal_cover(const ojson& item) { state_->choose_personal_cover(item); }
bool MockupBrowser::opening() const { return state_->opening; }
bool MockupBrowser::transferring() const { return state_->transferring; }
bool MockupBrowser::importing() const { return state_->importing; }
bool MockupBrowser::personal_importing() const { return state_->personal_importing; }
// The catalogue records alone, without the entrances and custom templates that render adds. A
// refresh may replace the contents.
const std::vector<ojson>& MockupBrowser::items() const { return state_->items; }

}  // namespace kestrune::mockups
