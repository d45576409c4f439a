/*
 * Builds the Tk widgets below the header, switches between the home and editor pages, and keeps
 * the settings column's width and scroll range in step with the window. The constructor creates
 * everything and registers the resize handlers, the main window then fills the frames, and
 * finish() picks the first page. A resize of the canvas sets the settings width first and measures
 * the height later, when Tk is idle. Handlers and public methods work on one shared State, which
 * holds the widget paths and the name of the queued scroll command.
 */
#include "workspace/visual_workspace.h"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "ui/tk.h"
#include "ui/variables.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/widget_support.h"

namespace kestrune {

namespace {

// Page colour and sidebar colour: light, dark.
constexpr const char* kWorkspaceBgLight = "#ececec";
constexpr const char* kWorkspaceBg = "#1b1b1b";
constexpr const char* kSidebarBgLight = "#e3e3e3";
constexpr const char* kSidebarBg = "#242424";
constexpr int kSidebarWidth = 178;

// The update bar's colours: light, dark.
struct UpdateBarLook {
  const char* background;
  const char* ring;
  const char* label_text;
};
constexpr UpdateBarLook kUpdateBarLight{"#f7f7f7", "#c8cfd6", "#0875d1"};
constexpr UpdateBarLook kUpdateBarDark{"#202329", "#3c4654", "#43a5ff"};

// The page colour on the workspace's frame and label styles.
void style_page_colour(ui::Tk& tk, const char* page) {
  // Themed widgets read their background from the style, so changing the style also recolours the
  // ones already on screen.
  for (const char* style : {"PS.Workspace.TFrame", "PS.Workspace.TLabel", "PS.WorkspaceTitle.TLabel"})
    tk.eval({"ttk::style", "configure", style, "-background", page});
}

}  // namespace

// Held by a shared_ptr so that Tcl handlers can keep weak references to it. `host` and `tk` are
// plain references: both must outlive the workspace.
struct VisualWorkspace::State {
  WorkspaceApp& host;
  ui::Tk& tk;
  std::string shell, nav, body, home, editor, method_label, canvas, settings_vscroll, settings, settings_window,
      results;
  std::vector<std::string> pages;  // stacked in this order, the last one on top
  std::string last_task_view = "editor";
  // Name of the Tcl command that runs scroll_region(), kept so that other steps can queue it with
  // "after idle".
  std::string scroll_region_command;

  void show_page(const std::string& page) {
    for (const auto& p : pages)
      if (p != page) tk.eval({"grid", "remove", p});
    // Without options, grid puts the page back into the cell and with the stickiness that "grid
    // remove" remembered.
    tk.eval({"grid", page});
    // A canvas maps the window of its window item even while the canvas
    // itself is not shown, and with it the whole settings column, which Tk
    // would then lay out and draw unseen: the item is shown with its page.
    tk.eval({canvas, "itemconfigure", settings_window, "-state", page == editor ? "normal" : "hidden"});
  }

  void editor_size(const std::string& event_widget, int width) {
    if (event_widget != editor) return;
    // Width 1000 gives 600; 800 gives 480, raised to 540; 1600 gives 960, cut to 900. The result
    // replaces the 620 set at construction.
    const int w = static_cast<int>(width * 0.6);
    tk.eval({"grid", "columnconfigure", editor, 0, "-minsize", std::min(900, std::max(540, w))});
  }

  void settings_size(int width) {
    tk.eval({canvas, "coords", settings_window, 0, 0});
    // A canvas takes a width of 0 as "use the window's own requested width", hence the floor of 1.
    tk.eval({canvas, "itemconfigure", settings_window, "-width", std::max(1, width)});
    // A new width can change the height the settings ask for, so the measuring waits until Tk is
    // idle and pending layout work has had its turn.
    tk.eval({"after", "idle", scroll_region_command});
  }

  void scroll_region() {
    tk.eval({canvas, "coords", settings_window, 0, 0});
    const int requested = widgets::winfo_int(tk, "reqheight", settings);
    const int visible = widgets::winfo_int(tk, "height", canvas);
    const int width = widgets::winfo_int(tk, "width", canvas);
    // The region is never shorter than the canvas. With 600 px visible, content of 400 gives a
    // region of 600 and nothing to scroll; content of 900 gives 900, so 300 px can be scrolled.
    tk.eval({canvas, "configure", "-scrollregion", ui::Obj::list({0, 0, width, std::max(visible, requested)})});
    // With 600 px visible, 603 requested still hides the bar and 604 shows it. The bar has its own
    // grid column, so showing or hiding it changes the canvas width and leads back here through
    // settings_size().
    if (requested > visible + 3) {
      tk.eval({"grid", settings_vscroll});
    } else {
      // Without the bar, an offset left from longer content would keep the top of the settings out
      // of view.
      tk.eval({canvas, "yview", "moveto", 0});
      tk.eval({"grid", "remove", settings_vscroll});
    }
  }
};

// Only the Tk layer is fetched from the host here. The main window's own widgets are looked up by
// name in finish() and apply_theme(), when they may exist.
VisualWorkspace::VisualWorkspace(WorkspaceApp& host, int offset)
    : state_(std::make_shared<State>(State{.host = host, .tk = host.tk()})) {
  State& s = *state_;
  ui::Tk& tk = s.tk;
  std::weak_ptr<State> weak = state_;
  // Handlers outlive nothing: once the workspace is gone they do nothing.
  auto command = [&tk](const std::string& stem, std::function<void(State&, const std::vector<std::string>&)> fn,
                       std::weak_ptr<State> w) {
    std::string name = tk.unique_name(stem);
    // The command holds a weak reference, since a shared one would keep State alive for as long as
    // the interpreter keeps the command. lock() then holds State for the length of one call.
    tk.create_command(name, [w = std::move(w), fn = std::move(fn)](const std::vector<std::string>& args) {
      if (auto st = w.lock()) fn(*st, args);
      return std::string();
    });
    return name;
  };

  for (int r = offset + 1; r <= offset + 4; ++r) tk.eval({"grid", "rowconfigure", ".", r, "-weight", 0});
  // Must come after the loop, which also clears this row: with an offset of 2 the loop zeroes rows
  // 3 to 6, then row 3 gets its weight.
  tk.eval({"grid", "rowconfigure", ".", offset + 1, "-weight", 1});

  const std::string family = tk.ui_font_family();
  // Widgets start in the dark look; apply_theme() later replaces the backgrounds of these three
  // styles.
  tk.eval({"ttk::style", "configure", "PS.Workspace.TFrame", "-background", kWorkspaceBg});
  tk.eval({"ttk::style", "configure", "PS.Workspace.TLabel", "-background", kWorkspaceBg, "-foreground", "#d6d6d6",
           "-font", ui::Obj::list({family, 11})});
  tk.eval({"ttk::style", "configure", "PS.WorkspaceTitle.TLabel", "-background", kWorkspaceBg, "-foreground",
           "#e8e8e8", "-font", ui::Obj::list({family, 20, "bold"})});

  // The shell, the body and the home page cover the whole window below the
  // header. As plain frames the X server paints only what shows of them; a
  // themed frame repaints its whole area off screen on every exposure,
  // which on a software-rendered display (Xvfb) costs a large part of the
  // start-up. apply_theme gives them the page colour of each look.
  s.shell = widgets::child_path(".", "workspace");
  tk.eval({"frame", s.shell, "-background", kWorkspaceBg, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", s.shell, "-row", offset + 1, "-column", 0, "-sticky", "nsew"});
  // Only the body's column has weight, so extra window width goes to the pages and the sidebar
  // keeps its own.
  tk.eval({"grid", "columnconfigure", s.shell, 1, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.shell, 0, "-weight", 1});

  s.nav = s.shell + ".nav";
  tk.eval({"frame", s.nav, "-background", kSidebarBg, "-width", kSidebarWidth, "-bd", 0, "-highlightthickness", 0});
  tk.eval({"grid", s.nav, "-row", 0, "-column", 0, "-sticky", "ns"});
  // Without this the sidebar would shrink or grow to fit its children and ignore kSidebarWidth.
  tk.eval({"grid", "propagate", s.nav, 0});

  s.body = s.shell + ".body";
  tk.eval({"frame", s.body, "-background", kWorkspaceBg, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", s.body, "-row", 0, "-column", 1, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", s.body, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.body, 0, "-weight", 1});

  s.home = s.body + ".home";
  tk.eval({"frame", s.home, "-background", kWorkspaceBg, "-borderwidth", 0, "-highlightthickness", 0, "-padx", 16,
           "-pady", 16});
  tk.eval({"grid", s.home, "-row", 0, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", s.home, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.home, 3, "-weight", 1});

  // The editor page.
  s.editor = s.body + ".editor";
  tk.eval({"ttk::frame", s.editor});
  // The same cell as the home page; show_page() decides which of the two stays gridded.
  tk.eval({"grid", s.editor, "-row", 0, "-column", 0, "-sticky", "nsew"});
  // Width beyond what the columns ask for is shared 3 to 2. This minimum holds until the first
  // <Configure> event reaches editor_size().
  tk.eval({"grid", "columnconfigure", s.editor, 0, "-weight", 3, "-minsize", 620});
  tk.eval({"grid", "columnconfigure", s.editor, 1, "-weight", 2, "-minsize", 260});
  tk.eval({"grid", "rowconfigure", s.editor, 1, "-weight", 1});
  std::string editor_size = command(
      "workspace_editor_size",
      [](State& st, const std::vector<std::string>& a) {
        // The count is checked before a[1] is read and converted.
        if (a.size() == 2) st.editor_size(a[0], std::stoi(a[1]));
      },
      weak);
  // Tk replaces %W with the widget's path and %w with its new width, which arrive as the handler's
  // two arguments.
  tk.eval({"bind", s.editor, "<Configure>", ui::Obj::list({editor_size, "%W", "%w"})});

  const std::string header = s.editor + ".header";
  tk.eval({"ttk::frame", header, "-padding", 8});
  tk.eval({"grid", header, "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "ew"});
  s.method_label = header + ".method";
  tk.eval({"ttk::label", s.method_label, "-text", "配置任务", "-font", ui::Obj::list({family, 16, "bold"})});
  tk.eval({"pack", s.method_label, "-side", "left", "-padx", 20});

  const std::string column = s.editor + ".settings_column";
  tk.eval({"ttk::frame", column});
  tk.eval({"grid", column, "-row", 1, "-column", 0, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", column, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", column, 0, "-weight", 1});
  s.canvas = column + ".canvas";
  tk.eval({"canvas", s.canvas, "-highlightthickness", 0, "-background", "#292929"});
  tk.eval({"grid", s.canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
  widgets::AutoScrollbar vscroll(tk, column, {"-orient", "vertical", "-command", ui::Obj::list({s.canvas, "yview"})});
  s.settings_vscroll = vscroll.path();
  tk.eval({"grid", s.settings_vscroll, "-row", 0, "-column", 1, "-sticky", "ns"});
  // The other half of the link: the bar's -command moves the canvas, and this reports the canvas's
  // view back to the bar.
  tk.eval({s.canvas, "configure", "-yscrollcommand", vscroll.set_command()});
  s.settings = s.canvas + ".settings";
  tk.eval({"ttk::frame", s.settings});
  tk.eval({"grid", "columnconfigure", s.settings, 0, "-weight", 1});
  // Anchored by its top left corner at the origin, where the scroll region also starts. The
  // returned item id is what later coords and itemconfigure calls address.
  s.settings_window = tk.eval(
      {s.canvas, "create", "window", 0, 0, "-window", s.settings, "-anchor", "nw", "-state", "hidden"});
  // Registered before the canvas binding below, whose handler queues this command by name.
  s.scroll_region_command = command(
      "workspace_scroll_region", [](State& st, const std::vector<std::string>&) { st.scroll_region(); }, weak);
  // Content that grows or shrinks resizes this frame, which refreshes the scroll range without a
  // window resize.
  tk.eval({"bind", s.settings, "<Configure>", s.scroll_region_command});
  std::string settings_size = command(
      "workspace_settings_size",
      [](State& st, const std::vector<std::string>& a) {
        if (a.size() == 1) st.settings_size(std::stoi(a[0]));
      },
      weak);
  tk.eval({"bind", s.canvas, "<Configure>", ui::Obj::list({settings_size, "%w"})});

  s.results = s.editor + ".results";
  tk.eval({"ttk::frame", s.results});
  tk.eval({"grid", s.results, "-row", 1, "-column", 1, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", s.results, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.results, 0, "-weight", 1});

  // show_page() and current_page() know only the pages listed here; a page left out would never be
  // hidden by a switch.
  s.pages = {s.home, s.editor};
}

// Makes no Tk call. Releasing State is what turns the registered handlers into no-ops.
VisualWorkspace::~VisualWorkspace() = default;

// The accessors return references into State, valid only while the workspace lives.
const std::string& VisualWorkspace::shell() const { return state_->shell; }
const std::string& VisualWorkspace::nav() const { return state_->nav; }
const std::string& VisualWorkspace::body() const { return state_->body; }
const std::string& VisualWorkspace::home() const { return state_->home; }
const std::string& VisualWorkspace::editor() const { return state_->editor; }
const std::string& VisualWorkspace::method_label() const { return state_->method_label; }
const std::string& VisualWorkspace::canvas() const { return state_->canvas; }
const std::string& VisualWorkspace::settings_vscroll() const { return state_->settings_vscroll; }
const std::string& VisualWorkspace::settings() const { return state_->settings; }
const std::string& VisualWorkspace::settings_window() const { return state_->settings_window; }
const std::string& VisualWorkspace::results() const { return state_->results; }
const std::string& VisualWorkspace::last_task_view() const { return state_->last_task_view; }

void VisualWorkspace::finish() {
  State& s = *state_;
  const ui::Obj font = ui::Obj::list({s.tk.ui_font_family(), 8});
  // A box the host does not have is skipped.
  for (auto name : {workspace_names::TEXT_PROMPT_TEXT, workspace_names::LOG_TEXT, workspace_names::VIDEO_LOG_TEXT})
    if (auto w = s.host.widget(name)) s.tk.eval({*w, "configure", "-font", font});
  show_home();
}

void VisualWorkspace::show_home() {
  State& s = *state_;
  s.show_page(s.home);
  // The flag is set before the redraw, because the mode switch is drawn from it. last_task_view
  // stays as it was, so the way back to the task is kept.
  s.host.set_header_home_active(true);
  s.host.draw_mode_switch();
}

void VisualWorkspace::show_editor() {
  State& s = *state_;
  s.last_task_view = "editor";
  s.show_page(s.editor);
  // Each opening starts at the top of the settings. The range is measured again once idle, as the
  // settings item was hidden while another page showed.
  s.tk.eval({s.canvas, "coords", s.settings_window, 0, 0});
  s.tk.eval({s.canvas, "yview", "moveto", 0});
  s.tk.eval({"after", "idle", s.scroll_region_command});
  s.host.set_header_home_active(false);
  s.host.draw_mode_switch();
}

void VisualWorkspace::show_img2img_home() {
  State& s = *state_;
  // The entrance page is not built yet: the editor page takes its place.
  s.show_page(s.editor);
  s.host.set_header_home_active(false);
  // With the home flag off the header marks the work mode, so the mode has to be set before the
  // redraw. Unlike show_editor(), this leaves last_task_view alone.
  s.host.variables().set(workspace_names::WORK_MODE_VAR, "图生图");
  s.host.draw_mode_switch();
  s.tk.eval({s.canvas, "yview", "moveto", 0});
}

std::string VisualWorkspace::current_page() const {
  const State& s = *state_;
  std::string shown;
  for (const auto& p : s.pages) {
    // A page taken out with "grid remove" has no manager. Asking for the manager instead of
    // visibility gives the same answer while the window is minimised.
    if (s.tk.eval({"winfo", "manager", p}).empty()) continue;
    // Before finish() every page is gridded: none counts as the one shown.
    if (!shown.empty()) return "";
    shown = p;
  }
  return shown;
}

void VisualWorkspace::apply_theme(std::string_view look) {
  State& s = *state_;
  const bool light = look == "light";
  const char* page = light ? kWorkspaceBgLight : kWorkspaceBg;
  // Plain frames have no style and are recoloured one by one.
  for (const auto& frame : {s.shell, s.body, s.home}) s.tk.eval({frame, "configure", "-background", page});
  s.tk.eval({s.nav, "configure", "-background", light ? kSidebarBgLight : kSidebarBg});
  style_page_colour(s.tk, page);
  const UpdateBarLook& bar = light ? kUpdateBarLight : kUpdateBarDark;
  if (auto frame = s.host.widget(workspace_names::UPDATE_STATUS_FRAME)) {
    s.tk.eval({*frame, "configure", "-background", bar.background, "-highlightbackground", bar.ring});
    for (const auto& child : widgets::split_words(s.tk.eval({"winfo", "children", *frame}))) {
      // Plain labels have the class "Label" and themed ones "TLabel". Only direct children that
      // are plain labels are recoloured; buttons and nested widgets keep their colours.
      if (s.tk.eval({"winfo", "class", child}) != "Label") continue;
      s.tk.eval({child, "configure", "-background", bar.background, "-foreground", bar.label_text});
    }
  }
}

// Runs the same rule as the <Configure> binding, for callers that have a width at hand.
void VisualWorkspace::editor_size(const std::string& event_widget, int width) {
  state_->editor_size(event_widget, width);
}
void VisualWorkspace::settings_size(int width) { state_->settings_size(width); }
void VisualWorkspace::scroll_region() { state_->scroll_region(); }

}  // namespace kestrune
