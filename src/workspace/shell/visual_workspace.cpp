/*
 * Builds the workspace below the window's header, a sidebar beside a body of stacked pages, and
 * passes the public calls on to the shared State and its parts. The constructor creates the
 * frames, the Tcl commands and the wheel binding; finish() then fills the home page, shows it and
 * starts the refresh timer, so it has to follow the constructor. Some pages are only a path or an
 * empty frame until an ensure function builds their content, and they get the current look at that
 * moment. A look change collects the paths and rounded widgets that exist into one scene and
 * layer, and the theme pass colours them in one go. Tcl handlers and picture callbacks hold the
 * State weakly, so a late one finds nothing to act on.
 */
#include "workspace/shell/visual_workspace.h"

#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "catalog/entry_catalog.h"
#include "ui/tk.h"
#include "widgets/rounded_button.h"
#include "widgets/widget_support.h"
#include "workspace/entrances/entrance_rules.h"
#include "workspace/shell/workspace_state.h"
#include "workspace/workspace_neighbours.h"
#include "workspace/workspace_pictures.h"
// Theme.
#include "workspace/workspace_theme.h"
#include "workspace/task_page/task_page.h"  // Task page.
#include "workspace/task_page/task_params_panel.h"
// Galleries.
#include "workspace/galleries/gallery_grid.h"
#include "workspace/galleries/output_index_cache.h"
// Task page filling.
#include "workspace/task_page/task_style_cards.h"

namespace kestrune {

namespace {

using namespace std::chrono_literals;
using workspace::HeaderStep;
using workspace::kWorkspaceBg;
using workspace::kWorkspaceBgLight;

// The content pages: field, padding (x, y) and the row that stretches.
struct ContentPage {
  const char* name;
  int pad_x;
  int pad_y;
  int stretch_row;
};

}  // namespace

// The workspace state and what its parts share.
namespace {

// A Tcl command whose handler runs while the workspace exists and does nothing
// once it is gone.
std::string workspace_command(ui::Tk& tk, const std::string& stem,
                              std::function<std::string(VisualWorkspace::State&, const std::vector<std::string>&)> fn,
                              std::weak_ptr<VisualWorkspace::State> weak) {
  // The stem is made unique, so two workspaces in one interpreter do not overwrite each other's
  // commands.
  std::string name = tk.unique_name(stem);
  tk.create_command(name, [weak = std::move(weak), fn = std::move(fn)](const std::vector<std::string>& args) {
    // The lock holds the State for the whole call, so a handler that leads to the workspace being
    // dropped still finishes on live data. Once the State is gone the command still exists but
    // returns an empty string, which a binding treats as no wish to end the event.
    if (auto st = weak.lock()) return fn(*st, args);
    return std::string();
  });
  return name;
}

// Adapts a handler without a result to the string-returning form that workspace_command wants. The
// empty string is never equal to the "break" that the wheel binding tests for.
std::string no_result(const std::function<void(VisualWorkspace::State&, const std::vector<std::string>&)>& fn,
                      VisualWorkspace::State& st, const std::vector<std::string>& args) {
  fn(st, args);
  return {};
}

}  // namespace

// The parts receive `*this` while the State is still being built. WorkspacePart's constructor
// reads `host` and `tk` from it, so those two members have to be initialised before any part, and
// that order is set by the member declarations, not by this list.
VisualWorkspace::State::State(WorkspaceApp& app)
    : host(app),
      tk(app.tk()),
      others(*this),
      home_page(*this),
      entrance(*this),
      playbook(*this),
      free_mockup(*this),
      all_works_page(*this) {}

// For handlers whose result matters to the binding, such as the wheel's. The caller supplies the
// weak pointer, whereas command() takes it from `self`.
std::string VisualWorkspace::State::workspace_command_of(
    const std::string& stem, std::function<std::string(State&, const std::vector<std::string>&)> fn,
    const std::weak_ptr<State>& weak) {
  return workspace_command(tk, stem, std::move(fn), weak);
}

// Wraps a handler with no result and binds it to `self`. The weak pointer is copied at this
// moment, so `self` has to be set first: a command made earlier would hold an empty pointer and do
// nothing for good.
std::string VisualWorkspace::State::command(const std::string& stem,
                                            std::function<void(State&, const std::vector<std::string>&)> fn) {
  return workspace_command(
      tk, stem, [fn = std::move(fn)](State& st, const std::vector<std::string>& a) { return no_result(fn, st, a); },
      self);
}

namespace workspace {

// Keeps references to the State and to its host and Tk, so a part must not be used after its State
// is gone.
WorkspacePart::WorkspacePart(State& state) : s(state), host(state.host), tk(state.tk) {}

ui::Timers& WorkspacePart::timers() { return s.timers(); }
bool WorkspacePart::light() { return s.light(); }
std::string WorkspacePart::family() { return tk.ui_font_family(); }
// Dereferences the cache that VisualWorkspace's constructor creates after the State. A part must
// therefore not ask for it in its own constructor.
PictureCache& WorkspacePart::pictures() { return *s.pictures; }

}  // namespace workspace

VisualWorkspace::VisualWorkspace(WorkspaceApp& host, int offset) : state_(std::make_shared<State>(host)) {
  State& s = *state_;
  ui::Tk& tk = s.tk;
  std::weak_ptr<State> weak = state_;
  // Set here because a weak pointer to the State can exist only once make_shared has returned. It
  // comes before the first widget is built, since the commands made through command() copy it.
  s.self = weak;
  // The cache hands its callbacks to the host's UI queue, which lets their Tk calls run there. The
  // lambda holds the host by reference, so the host has to outlive the cache.
  s.pictures = std::make_unique<workspace::PictureCache>(
      tk, [&host](std::function<void()> fn) { host.queue_ui_call(std::move(fn)); });

  // Clears the weight of four root rows and then lets only the first of them stretch. With an
  // offset of 2, rows 3 to 6 drop to weight 0 and row 3, which holds the shell, takes the spare
  // height.
  for (int r = offset + 1; r <= offset + 4; ++r) tk.eval({"grid", "rowconfigure", ".", r, "-weight", 0});
  tk.eval({"grid", "rowconfigure", ".", offset + 1, "-weight", 1});

  const std::string family = tk.ui_font_family();
  // These named styles start in the dark look's colours. apply_theme recolours the workspace
  // later, so a widget made now is dark until a theme pass has run.
  tk.eval({"ttk::style", "configure", "PS.Workspace.TFrame", "-background", kWorkspaceBg});
  tk.eval({"ttk::style", "configure", "PS.Workspace.TLabel", "-background", kWorkspaceBg, "-foreground", "#d6d6d6",
           "-font", ui::Obj::list({family, 11})});
  tk.eval({"ttk::style", "configure", "PS.WorkspaceTitle.TLabel", "-background", kWorkspaceBg, "-foreground",
           "#e8e8e8", "-font", ui::Obj::list({family, 20, "bold"})});
  tk.eval({"ttk::style", "configure", "PS.Works.TLabelframe", "-background", kWorkspaceBg, "-foreground", "#d8d8d8",
           "-bordercolor", "#333333", "-lightcolor", "#333333", "-darkcolor", "#333333"});

  // The shell, the body and the home page cover the whole window below the
  // header. As plain frames the X server paints only what shows of them; a
  // themed frame repaints its whole area off screen on every exposure,
  // which on a software-rendered display (Xvfb) costs a large part of the
  // start-up. apply_theme gives them the page colour of each look.
  s.shell = widgets::child_path(".", "workspace");
  tk.eval({"frame", s.shell, "-background", kWorkspaceBg, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", s.shell, "-row", offset + 1, "-column", 0, "-sticky", "nsew"});
  // Only column 1, where the body stands, has a weight, so the spare width goes to the pages.
  tk.eval({"grid", "columnconfigure", s.shell, 1, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.shell, 0, "-weight", 1});

  s.build_sidebar(weak);

  // The body and its pages, stacked in this order.
  s.body = s.shell + ".body";
  tk.eval({"frame", s.body, "-background", kWorkspaceBg, "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"grid", s.body, "-row", 0, "-column", 1, "-sticky", "nsew"});
  tk.eval({"grid", "columnconfigure", s.body, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.body, 0, "-weight", 1});
  // The body takes the size the shell gives it. Were it to follow its pages'
  // requests, leaving the home page (whose cards stand in one wide row until
  // they are laid out) would change the body's request but not its size,
  // and Tk would never lay out the page shown next: it would stay 1 x 1.
  tk.eval({"grid", "propagate", s.body, 0});

  s.others.build_neighbour_pages();

  // Each entry gives the frame's name, its padding and the grid row that takes the spare height.
  // The home page stretches row 3, for example, and the playbook category page row 1. The contents
  // are gridded into these frames later and have to use the same row for the part that should
  // grow.
  for (const ContentPage& page : {ContentPage{"free_mockup_home", 16, 10, 2}, ContentPage{"home", 16, 16, 3},
                                  ContentPage{"img2img_home", 16, 10, 2}, ContentPage{"img2img_category", 16, 10, 1},
                                  ContentPage{"img2img_task", 16, 10, 1}}) {
    const std::string path = s.body + "." + page.name;
    // The plain frame takes its padding as -padx and -pady, while the themed one takes a single
    // -padding list of both numbers.
    if (std::string_view(page.name) == "home") {
      // A plain frame, like the shell (see above).
      tk.eval({"frame", path, "-background", kWorkspaceBg, "-borderwidth", 0, "-highlightthickness", 0, "-padx",
               page.pad_x, "-pady", page.pad_y});
    } else {
      tk.eval({"ttk::frame", path, "-style", "PS.Workspace.TFrame", "-padding",
               ui::Obj::list({page.pad_x, page.pad_y})});
    }
    // The pages share one grid cell, so each fills the body and a page is shown by which one stays
    // gridded. Until finish() shows the home page they are all managed at once, which
    // current_page() allows for.
    tk.eval({"grid", path, "-row", 0, "-column", 0, "-sticky", "nsew"});
    tk.eval({"grid", "columnconfigure", path, 0, "-weight", 1});
    tk.eval({"grid", "rowconfigure", path, page.stretch_row, "-weight", 1});
  }
  s.free_mockup_home = s.body + ".free_mockup_home";
  s.home = s.body + ".home";
  s.img2img_home = s.body + ".img2img_home";
  s.img2img_category = s.body + ".img2img_category";
  s.img2img_task = s.body + ".img2img_task";

  // The wheel, window-wide. Event fields enter only as %-substitutions; the
  // "break" of our handler ends the event for every handler after it, which
  // it gives only on the pages it scrolls itself: the title writer adds its
  // own handler when its page is built, after this one.
  const std::string router = s.workspace_command_of(
      "workspace_route_wheel",
      [](State& st, const std::vector<std::string>& a) {
        if (a.size() != 3) return std::string();
        return st.route_wheel(a[0], {workspace::event_int(a[1]), workspace::event_int(a[2])});
      },
      weak);
  // The leading "+" adds to the bindings already on "all" instead of replacing them. A string
  // returned by a command does not stop an event by itself, so the script compares the result and
  // runs Tcl's own break when it matches.
  for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"})
    tk.eval({"bind", "all", event, "+if {[" + router + " %W %b %D] eq \"break\"} break"});

  s.others.build_editor(weak);
  s.others.build_collector();
  // Only the path is fixed here. The widget appears when ensure_all_works() runs, so code that
  // walks `pages` has to check that a page is built before asking Tk about it.
  s.all_works = s.body + ".all_works";

  // The paths are copied into the list, so this must come after the build calls above have filled
  // them in. A path changed later would not reach current_page(), which goes through this list.
  s.pages = {s.title_writer,     s.batch_image_tool, s.free_mockup_home, s.home,      s.img2img_home,
             s.img2img_category, s.img2img_task,     s.editor,           s.collector, s.all_works};

  // Tcl passes the card's index as text. The command ignores a call with the wrong number of
  // arguments, and "home" is recorded as the place to return to, because the click came from a
  // home card.
  s.home_page.select_command = s.command("workspace_select_card", [](State& st, const std::vector<std::string>& a) {
    if (a.size() == 1) st.select(std::stoul(a[0]), "home");
  });
  s.entrance.img2img_select_command =
      s.command("workspace_select_entrance", [](State& st, const std::vector<std::string>& a) {
        if (a.size() == 1) st.select_img2img(std::stoul(a[0]));
      });
  // The second argument is the hover state, "1" for hovered and anything else for not. The weak
  // pointer goes along as well, because the painter takes it as an argument of its own.
  s.entrance.img2img_paint_command =
      s.command("workspace_paint_entrance", [weak](State& st, const std::vector<std::string>& a) {
        if (a.size() == 2) st.entrance.paint_img2img_card(std::stoul(a[0]), a[1] == "1", weak);
      });
  s.playbook.playbook_open_command =
      s.command("workspace_open_playbook", [](State& st, const std::vector<std::string>& a) {
        if (a.size() != 1) return;
        // The command carries only a position in the card list, and the list is read at the time
        // of the click. A position left over from a longer list is past the end and is ignored.
        const size_t p = std::stoul(a[0]);
        if (p >= st.playbook.playbook_cards.size()) return;
        // Copied out of the list, so that the values passed on stay valid even if opening the
        // playbook changes `playbook_cards`.
        const auto card = st.playbook.playbook_cards[p];
        st.open_img2img_playbook(card.entrance, card.position, card.name);
      });
  s.playbook.playbook_paint_command =
      s.command("workspace_paint_playbook", [weak](State& st, const std::vector<std::string>& a) {
        if (a.size() == 2) st.playbook.paint_playbook_card(std::stoul(a[0]), a[1] == "1", weak);
      });
  // Returns a string, unlike the click and paint commands, because the binding uses the result to
  // decide whether the event ends here. A call with the wrong number of arguments also answers
  // "break".
  s.playbook.playbook_wheel_command = s.workspace_command_of(
      "workspace_playbook_wheel",
      [](State& st, const std::vector<std::string>& a) {
        if (a.size() != 2) return std::string("break");
        return st.playbook.scroll_playbook_canvas({workspace::event_int(a[0]), workspace::event_int(a[1])});
      },
      weak);
  // Same protocol as the playbook wheel. The canvas path is read when the event arrives, not when
  // the command is made, because the entrance page is built later and the path is not known yet.
  s.entrance.img2img_wheel_command = s.workspace_command_of(
      "workspace_entrance_wheel",
      [](State& st, const std::vector<std::string>& a) {
        if (a.size() != 2) return std::string("break");
        return st.entrance.scroll_page_canvas(st.entrance.img2img_canvas,
                                              {workspace::event_int(a[0]), workspace::event_int(a[1])});
      },
      weak);
  s.home_page.paint_command = s.command("workspace_paint_card", [weak](State& st, const std::vector<std::string>& a) {
    if (a.size() == 1) st.home_page.paint_card(std::stoul(a[0]), weak);
  });
}

// Releases this object's hold on the State. Commands still registered in Tcl have only weak
// pointers, so they turn into no-ops when the last owner lets go.
VisualWorkspace::~VisualWorkspace() = default;

const std::string& VisualWorkspace::shell() const { return state_->shell; }
const std::string& VisualWorkspace::nav() const { return state_->nav; }
const std::string& VisualWorkspace::body() const { return state_->body; }
const std::vector<std::string>& VisualWorkspace::pages() const { return state_->pages; }
const std::string& VisualWorkspace::home() const { return state_->home; }
const std::string& VisualWorkspace::editor() const { return state_->editor; }
const std::string& VisualWorkspace::collector() const { return state_->collector; }
// Asking for the path builds the page if needed, so the returned path names a real widget. This
// accessor is const but can create widgets and run a theme pass; the other accessors that call an
// ensure function first follow the same pattern.
const std::string& VisualWorkspace::all_works() const {
  state_->ensure_all_works();
  return state_->all_works;
}
const std::string& VisualWorkspace::img2img_home() const { return state_->img2img_home; }
const std::string& VisualWorkspace::img2img_category() const { return state_->img2img_category; }
const std::string& VisualWorkspace::img2img_task() const { return state_->img2img_task; }
const std::string& VisualWorkspace::free_mockup_home() const { return state_->free_mockup_home; }
const std::string& VisualWorkspace::title_writer() const {
  state_->others.ensure_title_writer();
  return state_->title_writer;
}
const std::string& VisualWorkspace::batch_image_tool() const {
  state_->others.ensure_batch_image_tool();
  return state_->batch_image_tool;
}
const std::string& VisualWorkspace::method_label() const { return state_->others.method_label; }
const std::string& VisualWorkspace::canvas() const { return state_->others.canvas; }
const std::string& VisualWorkspace::settings_vscroll() const { return state_->others.settings_vscroll; }
const std::string& VisualWorkspace::settings() const { return state_->others.settings; }
const std::string& VisualWorkspace::settings_window() const { return state_->others.settings_window; }
const std::string& VisualWorkspace::results() const { return state_->others.results; }
const std::string& VisualWorkspace::all_works_canvas() const {
  state_->ensure_all_works();
  return state_->all_works_page.all_works_canvas;
}
const std::string& VisualWorkspace::all_works_inner() const {
  state_->ensure_all_works();
  return state_->all_works_page.all_works_inner;
}
const std::string& VisualWorkspace::all_works_scroll() const {
  state_->ensure_all_works();
  return state_->all_works_page.all_works_scroll;
}
const widgets::RoundedButton& VisualWorkspace::new_task_button() const { return *state_->new_task_button; }
const std::vector<widgets::RoundedButton>& VisualWorkspace::nav_buttons() const { return state_->nav_buttons; }
// There is no slogan when its path was never set, and callers get nullopt rather than an empty
// path.
std::optional<std::string> VisualWorkspace::sidebar_slogan() const {
  if (state_->sidebar_slogan.empty()) return std::nullopt;
  return state_->sidebar_slogan;
}
const std::string& VisualWorkspace::cards_frame() const { return state_->home_page.cards_frame; }
std::vector<std::string> VisualWorkspace::cards() const {
  std::vector<std::string> out;
  for (const auto& card : state_->home_page.cards) out.push_back(card.path);
  return out;
}
const std::string& VisualWorkspace::works() const { return state_->home_page.works; }
// An empty string stands both for an index past the last card and for a card whose picture has not
// arrived.
std::string VisualWorkspace::card_photo(size_t index) const {
  if (index >= state_->home_page.cards.size() || !state_->home_page.cards[index].photo) return "";
  return state_->home_page.cards[index].photo->name();
}
workspace::PictureCache& VisualWorkspace::pictures() { return *state_->pictures; }
const std::string& VisualWorkspace::last_task_view() const { return state_->last_task_view; }
const std::string& VisualWorkspace::editor_return_target() const { return state_->editor_return_target; }
const std::string& VisualWorkspace::current_playbook_name() const { return state_->current_playbook_name; }
int VisualWorkspace::all_works_limit() const { return state_->all_works_page.all_works_limit; }
// The task preview's job is kept elsewhere, so it is copied into `jobs` first. Reading
// `state_->jobs` directly could show an outdated value.
const VisualWorkspace::Jobs& VisualWorkspace::jobs() const {
  state_->sync_task_preview_job();  // Task launch and preview.
  return state_->jobs;
}

void VisualWorkspace::refresh_now() { state_->refresh(); }

void VisualWorkspace::add_home_notice(const std::string& line) { state_->home_page.add_notice(line); }

// Completes what the constructor laid out. The home sections have to exist before show_home()
// displays them, and the refresh timer starts only after the page is up, so its first tick finds
// finished widgets.
void VisualWorkspace::finish() {
  State& s = *state_;
  ui::Tk& tk = s.tk;
  std::weak_ptr<State> weak = state_;
  const std::string family = tk.ui_font_family();

  s.home_page.build_cards_section(weak);

  s.home_page.build_works_strip(weak);

  const ui::Obj font = ui::Obj::list({family, 8});
  // The host may not have created all of these text widgets. The ones it does not know are
  // skipped, because configuring a missing path would be a Tcl error.
  for (auto name : {workspace_names::TEXT_PROMPT_TEXT, workspace_names::LOG_TEXT, workspace_names::VIDEO_LOG_TEXT})
    if (auto w = s.host.widget(name)) tk.eval({*w, "configure", "-font", font});

  s.home_page.show_home();
  s.arm_refresh(1000ms, weak);
  const std::string destroy = s.workspace_command_of(
      "workspace_destroy",
      [](State& st, const std::vector<std::string>& a) {
        if (a.size() == 1) st.destroy(a[0]);
        return std::string();
      },
      weak);
  // A binding on a toplevel also fires for the widgets inside it, because the toplevel is among
  // their binding tags. The destroyed widget's path is therefore passed on, so that State::destroy
  // can tell the window itself from a child. The "+" keeps other Destroy handlers on the root.
  tk.eval({"bind", ".", "<Destroy>", "+" + destroy + " %W"});
}

void VisualWorkspace::show_home() { state_->home_page.show_home(); }
void VisualWorkspace::show_editor() { state_->others.show_editor(); }
void VisualWorkspace::show_img2img_home() { state_->entrance.show_img2img_home(state_); }
void VisualWorkspace::show_img2img_category() { state_->playbook.show_img2img_category(state_); }
void VisualWorkspace::show_img2img_task() { state_->show_img2img_task(); }
void VisualWorkspace::show_free_mockup_home() { state_->free_mockup.show_free_mockup_home(state_); }
void VisualWorkspace::layout_free_mockup_cards() { state_->free_mockup.layout_free_mockup_cards(); }
void VisualWorkspace::stop_mockup_host() {
  const auto& browser = state_->free_mockup.mockup_browser;
  // The hook is an empty function until something sets it, and calling an empty std::function
  // would throw. Stopping before that point does nothing.
  if (browser.stop_host) browser.stop_host();
}
const std::string& VisualWorkspace::free_mockup_canvas() const {
  state_->free_mockup.ensure_free_mockup_home();
  return state_->free_mockup.free_mockup_canvas;
}
void VisualWorkspace::show_all_works() { state_->all_works_page.show_all_works(); }
// Results and all works are the same page, so both calls end in the same place.
void VisualWorkspace::show_results() { state_->all_works_page.show_all_works(); }
void VisualWorkspace::show_title_writer() { state_->others.show_title_writer(); }
void VisualWorkspace::reload_title_models() {
  if (state_->others.title_writer_page.reload_models) state_->others.title_writer_page.reload_models();
}
void VisualWorkspace::show_batch_image_tool() { state_->others.show_batch_image_tool(); }
void VisualWorkspace::show_collector() { state_->show_other_page(state_->collector); }
void VisualWorkspace::show_current_task() { state_->show_current_task(); }
// The editor is shown before the host is asked to confirm, so the question appears over the page
// the run belongs to.
void VisualWorkspace::resume() {
  state_->others.show_editor();
  state_->host.confirm_resume_generation();
}
void VisualWorkspace::return_from_editor() { state_->return_from_editor(); }
void VisualWorkspace::select_img2img(size_t index) { state_->select_img2img(index); }
void VisualWorkspace::open_img2img_playbook(size_t category_index, size_t playbook_index, const std::string& name) {
  state_->open_img2img_playbook(category_index, playbook_index, name);
}
void VisualWorkspace::remember_folders(ojson& settings) {
  state_->folder_carry.remember(settings, state_->folder_texts());
}
void VisualWorkspace::restore_folders(const ojson& settings) { state_->folder_carry.restore(settings); }
// Without a task page the key counts as empty. An empty `origin` therefore matches when no task
// page exists, and any other origin does not.
bool VisualWorkspace::task_page_shows(const std::string& origin) const {
  return (state_->task_page ? state_->task_page->task_key() : std::string()) == origin;
}
void VisualWorkspace::layout_img2img_cards(std::optional<int> event_width) {
  state_->entrance.layout_img2img_cards(event_width, state_);
}
void VisualWorkspace::layout_playbook_cards(std::optional<int> event_width) {
  state_->playbook.layout_playbook_cards(event_width);
}
void VisualWorkspace::paint_playbook_card(size_t position, bool hover) {
  state_->playbook.paint_playbook_card(position, hover, state_);
}
const std::string& VisualWorkspace::playbook_canvas() const {
  state_->ensure_img2img_category();
  return state_->playbook.playbook_canvas;
}
const std::string& VisualWorkspace::playbook_scroll() const {
  state_->ensure_img2img_category();
  return state_->playbook.playbook_scroll;
}
const std::string& VisualWorkspace::playbook_title() const {
  state_->ensure_img2img_category();
  return state_->playbook.playbook_title;
}
// Returns copies of the paths, building the category page first if needed. The list reflects this
// moment only and does not follow later changes to the cards.
std::vector<std::string> VisualWorkspace::playbook_cards() const {
  state_->ensure_img2img_category();
  std::vector<std::string> out;
  for (const auto& card : state_->playbook.playbook_cards) out.push_back(card.path);
  return out;
}
void VisualWorkspace::paint_img2img_card(size_t index, bool hover) {
  state_->entrance.paint_img2img_card(index, hover, state_);
}
const std::string& VisualWorkspace::img2img_canvas() const {
  state_->ensure_img2img_home();
  return state_->entrance.img2img_canvas;
}
const std::string& VisualWorkspace::img2img_scroll() const {
  state_->ensure_img2img_home();
  return state_->entrance.img2img_scroll;
}
std::vector<std::string> VisualWorkspace::img2img_cards() const {
  state_->ensure_img2img_home();
  std::vector<std::string> out;
  for (const auto& card : state_->entrance.img2img_cards) out.push_back(card.path);
  return out;
}
size_t VisualWorkspace::current_img2img_category() const { return state_->current_img2img_category; }
size_t VisualWorkspace::current_playbook_index() const { return state_->current_playbook_index; }
void VisualWorkspace::select(size_t index, const std::string& return_target) { state_->select(index, return_target); }
void VisualWorkspace::nav_action(size_t index) { state_->nav_action(index); }

// Finds the shown page by asking Tk which one is managed, so there is no separate record to keep
// in step. The answer is empty when no page is managed and also when more than one is.
std::string VisualWorkspace::current_page() const {
  State& s = *state_;
  std::string shown;
  for (const auto& p : s.pages) {
    // The built() test has to come first: "winfo manager" raises an error for a path that has no
    // window. An empty manager means the page exists but has been taken out of the grid.
    if (!s.built(p) || s.tk.eval({"winfo", "manager", p}).empty()) continue;
    // Before finish() every page is gridded: none counts as the one shown.
    if (!shown.empty()) return "";
    shown = p;
  }
  return shown;
}

// The same routing as the window-wide binding uses, with the turn already parsed. A result of
// "break" means the event was used up here.
std::string VisualWorkspace::route_workspace_mousewheel(const std::string& widget, const workspace::WheelTurn& turn) {
  return state_->route_wheel(widget, turn);
}

bool VisualWorkspace::widget_inside(const std::string& widget, const std::string& ancestor) const {
  return state_->inside(widget, ancestor);
}

void VisualWorkspace::layout_cards() { state_->home_page.layout_cards(state_); }
void VisualWorkspace::paint_card(size_t index) { state_->home_page.paint_card(index, state_); }

// Reads the host's current theme at each call, so the result follows a change at once. Any theme
// other than "light" gives the dark colour.
std::string VisualWorkspace::workspace_background() const {
  return state_->host.current_ui_theme() == "light" ? kWorkspaceBgLight : kWorkspaceBg;
}

// Theme: the task page's widgets in the scene, its rounded ones in the layer.
namespace {
// Collects the task page's widgets by name. Plain paths go into the scene, and rounded widgets are
// also added to the layer, which needs the objects themselves to recolour them. A name the page
// does not have becomes an empty path instead of ending the pass.
void fill_task_theme_scene(const workspace::TaskPage& page, workspace::ThemeScene& scene,
                           workspace::TkThemeLayer& layer) {
  auto path = [&page](std::string_view name) {
    try {
      return page.path(name);
    } catch (const std::out_of_range&) {
      return std::string();
    }
  };
  // Does two things: registers the button with the layer and returns its path for the scene. If
  // the lookup throws, neither the layer nor the scene receives the button. `entry` below works
  // the same way for rounded entries.
  auto button = [&page, &layer](std::string_view name) {
    try {
      const widgets::RoundedButton& b = page.button(name);
      layer.add(b);
      return b.path();
    } catch (const std::out_of_range&) {
      return std::string();
    }
  };
  auto entry = [&page, &layer](std::string_view name) {
    try {
      const widgets::RoundedEntry& e = page.entry(name);
      layer.add(e);
      return e.path();
    } catch (const std::out_of_range&) {
      return std::string();
    }
  };
  scene.task_params_panel = path("task_params_panel");
  // The panel object is fetched only when its path was found, because params_panel() has no catch
  // around it here.
  if (!scene.task_params_panel.empty()) layer.add(page.params_panel().panel());
  workspace::TaskThemeScene task;
  task.task_holder = path("task_holder");
  task.task_canvas = path("task_canvas");
  task.task_style_frame = path("task_style_frame");
  task.task_prompt_texts = page.task_prompt_texts();
  layer.add(page.task_prompt_panel());
  task.task_prompt_panel = page.task_prompt_panel().path();
  task.task_prompt_scroll_wrap = path("task_prompt_scroll_wrap");
  task.task_prompt_list = path("task_prompt_list");
  task.task_prompt_header = path("task_prompt_header");
  task.task_prompt_footer = path("task_prompt_footer");
  task.task_prompt_title_label = path("task_prompt_title_label");
  task.task_prompt_limit_label = path("task_prompt_limit_label");
  task.task_prompt_hint_label = path("task_prompt_hint_label");
  // Each row contributes its rounded card to the layer, and the card's path paired with its number
  // label to the scene, so the two can be coloured together.
  for (const auto& row : page.task_prompt_rows()) {
    layer.add(row.card);
    task.task_prompt_rows.emplace_back(row.card.path(), row.number_label);
  }
  task.task_prompt_save_btn = button("task_prompt_save_btn");
  task.task_prompt_add_btn = button("task_prompt_add_btn");
  task.task_prompt_delete_btn = button("task_prompt_delete_btn");
  for (const auto& panel : page.task_folder_panels()) {
    layer.add(panel);
    task.task_folder_panels.push_back(panel.path());
  }
  // Each card lists its title, hint, browse button, entry and open button in that order. The last
  // field is empty for the input and document cards, which have no open button. The initialisers
  // run in the order written, so the buttons and entries also reach the layer in that order.
  task.folder_cards = {
      {path("task_input_title_label"), path("task_input_hint_label"), button("task_input_browse_btn"),
       entry("task_input_entry"), ""},
      {path("task_output_title_label"), path("task_output_hint_label"), button("task_output_browse_btn"),
       entry("task_output_entry"), button("task_output_open_btn")},
      {path("custom_name_document_title"), path("custom_name_document_hint"), button("custom_name_document_button"),
       entry("custom_name_document_entry"), ""},
      {path("task_reference_title_label"), path("task_reference_hint_label"), button("task_reference_browse_btn"),
       entry("task_reference_entry"), button("task_reference_open_btn")},
  };
  task.task_back_btn = button("task_back_btn");
  for (const auto& b : page.task_action_buttons()) {
    layer.add(b);
    task.task_action_buttons.push_back(b.path());
  }
  task.task_save_btn = button("task_save_btn");
  task.task_start_btn = button("task_start_btn");
  task.task_style_cards = page.style_cards().cards();  // Task page filling.
  scene.task = std::move(task);
}
}  // namespace

namespace {

// What the theme pass reaches through the workspace: the slogan picture, the
// neighbour pages and the card painters.
workspace::TkThemeLayer::Hooks theme_hooks(const std::weak_ptr<VisualWorkspace::State>& weak) {
  // Each hook takes its own copy of the weak pointer and locks it when called. A hook that
  // outlives the workspace does nothing, and the layer does not keep the State alive.
  workspace::TkThemeLayer::Hooks hooks;
  hooks.slogan = [weak](const std::string& label, const std::string& file) {
    auto st = weak.lock();
    if (!st) return;
    // Numbers the slogan requests so that only the newest may change the label. If the dark look
    // asks as 1 and the light look as 2 before the first picture arrives, picture 1 finds the
    // serial at 2 and is dropped.
    const unsigned serial = ++st->theme_slogan_serial;
    auto show = [weak, label, serial](workspace::SharedPhoto photo) {
      auto st = weak.lock();
      if (!st || !photo || serial != st->theme_slogan_serial) return;
      // The label may have been destroyed while the picture was loading, and configuring a missing
      // widget would be an error.
      if (st->tk.eval({"winfo", "exists", label}) != "1") return;
      // The label refers to the image only by name. The State therefore holds the photo, so that
      // it lives on after this callback returns, and the next slogan replaces it.
      st->sidebar_slogan_photo = photo;
      st->tk.eval({label, "configure", "-image", photo->name()});
    };
    // The picture is fitted into the slogan box, and the light trim is off whatever the look.
    // `show` goes along as the callback for a picture that is not there yet; one that is ready
    // comes back in the result and is shown below.
    auto found = st->pictures->request(st->host.entrance_catalog()->asset_path(file), {workspace::SLOGAN_BOX, false},
                                       show);
    if (found.status == workspace::PictureCache::Status::ready) show(found.photo);
  };
  hooks.neighbour_theme = [weak](const std::string& page, bool light) {
    auto st = weak.lock();
    // Any page name other than "title_writer" selects the batch image tool. The pointer is null
    // when the workspace is gone, and a page without an apply_theme function is skipped.
    const NeighbourPage* p = !st                     ? nullptr
                             : page == "title_writer" ? &st->others.title_writer_page
                                                      : &st->others.batch_tool_page;
    if (p && p->apply_theme) p->apply_theme(light);
  };
  // The painter is chosen by name, and an unknown name paints nothing. The style cards also need
  // the task page, which may not have been built.
  hooks.paint = [weak](const std::string& painter, size_t index) {
    auto st = weak.lock();
    if (st && painter == "card") st->home_page.paint_card(index, weak);
    if (st && painter == "img2img_card") st->entrance.repaint_img2img_card(index, weak);
    // Task page filling.
    if (st && painter == "task_style_card" && st->task_page) st->task_page->style_cards().paint_task_style_card(index);
  };
  // Only the position is used; the other arguments are part of the hook's signature. The card is
  // painted without hover, so a card under the pointer looks plain after a theme change until it
  // is painted again.
  hooks.paint_playbook_card = [weak](const std::string&, size_t, size_t position, const std::string&) {
    if (auto st = weak.lock()) st->playbook.paint_playbook_card(position, false, weak);
  };
  // Theme: the task page's read-only rows get their look back last.
  hooks.update_custom_prompt_state = [weak] {
    if (auto st = weak.lock(); st && st->task_page) st->task_page->restore_read_only_prompt_looks();
  };
  return hooks;
}

// A colour the host's palette does not have is passed on as an empty string, so theme_colours has
// to cope with that.
workspace::ThemeColours theme_colours_of(VisualWorkspace::State& s, bool light) {
  return workspace::theme_colours(light, s.host.theme_palette_colour("root").value_or(""),
                                  s.host.theme_palette_colour("panel").value_or(""), s.tk.ui_font_family());
}

}  // namespace

// A narrower pass than apply_look(): the scene holds nothing but the task page, so the sidebar and
// the other pages are not touched. It does nothing until the task page exists.
void VisualWorkspace::State::theme_task_page() {
  if (!task_page) return;
  workspace::TkThemeLayer layer(tk, theme_hooks(self));
  workspace::ThemeScene scene;
  fill_task_theme_scene(*task_page, scene, layer);
  workspace::apply_task_page_theme(scene, layer, theme_colours_of(*this, light()));
}

// Builds the entrance page's content on first use. The flag is set before the build, so a nested
// call through one of the accessors returns at once instead of building the page twice. The look
// is applied last, because the earlier theme passes ran before these widgets existed.
void VisualWorkspace::State::ensure_img2img_home() {
  if (entrance.img2img_built) return;
  entrance.img2img_built = true;
  entrance.build_img2img_home(self);
  apply_look_to_late_page();
}

// The same order as for the entrance page: flag, build, then look. The accessors for the playbook
// canvas, scrollbar, title and cards depend on this having run.
void VisualWorkspace::State::ensure_img2img_category() {
  if (playbook.category_built) return;
  playbook.category_built = true;
  playbook.build_img2img_category(self);
  apply_look_to_late_page();
}

void VisualWorkspace::State::ensure_all_works() {
  if (all_works_page.all_works_built) return;
  all_works_page.all_works_built = true;
  // The page's frame is created here as well, whereas the entrance and category pages already have
  // theirs from the constructor. Its path was fixed there, so `pages` needs no update.
  all_works_page.build_all_works(self);
  // Out of sight until it is shown: a caller may only have asked for a path.
  tk.eval({"grid", "remove", all_works});
  apply_look_to_late_page();
}

// The sidebar keeps the selection of its entries, which the pass would set
// from whether the home page shows: it may, while the page built is on its
// way to showing.
void VisualWorkspace::State::apply_look_to_late_page() {
  std::vector<bool> selected;
  // Selection is read back from the button's colours: an entry counts as selected when its normal
  // background equals its selected one. This has to happen before apply_look() below, which may
  // change both.
  for (const auto& b : nav_buttons) selected.push_back(b.look().normal_bg == b.look().selected_bg);
  apply_look(light());
  // Restores each entry by position. The size check covers the case where the list of buttons
  // changed during the pass.
  for (size_t i = 0; i < nav_buttons.size() && i < selected.size(); ++i) nav_buttons[i].set_selected(selected[i]);
}

// Only the exact word "light" gives the light look; any other text gives the dark one.
void VisualWorkspace::apply_theme(std::string_view look) { state_->apply_look(look == "light"); }

// Gathers the widgets into a scene of paths and a layer of rounded widget objects, then runs the
// pass once at the end. It can run at any stage after the constructor, so pages not yet built are
// left out or go in with empty paths. A new widget is recoloured on a theme change only if it is
// added here or to the task page's scene.
void VisualWorkspace::State::apply_look(bool light_look) {
  // Theme: this workspace's widgets handed to the theme pass.
  State& s = *this;
  workspace::TkThemeLayer layer(s.tk, theme_hooks(self));
  workspace::ThemeScene scene;
  // The update status frame belongs to the host and may not exist, in which case the scene keeps
  // its default for it.
  if (auto frame = s.host.widget(workspace_names::UPDATE_STATUS_FRAME)) scene.update_status_frame = *frame;
  scene.nav = s.nav;
  scene.nav_open_label = s.nav + ".open";
  scene.nav_separator = s.nav + ".separator";
  scene.sidebar_slogan = s.sidebar_slogan;
  scene.new_task_button = s.new_task_button->path();
  layer.add(*s.new_task_button);
  for (const auto& b : s.nav_buttons) {
    scene.nav_buttons.push_back(b.path());
    layer.add(b);
  }
  scene.home = s.home;
  scene.classic_frames = {s.editor, s.others.settings, s.others.results, s.collector};
  scene.workspace_frames = {s.shell,        s.body,     s.home,      s.free_mockup_home, s.img2img_home,
                            s.img2img_category, s.img2img_task, s.all_works, s.all_works_page.all_works_inner};
  scene.works = s.home_page.works;
  scene.canvas = s.others.canvas;
  scene.all_works_canvas = s.all_works_page.all_works_canvas;
  // These two are flags, not paths. They tell the pass whether the neighbour page has a theme
  // function to call, and the call itself goes through the neighbour_theme hook.
  scene.title_writer = static_cast<bool>(s.others.title_writer_page.apply_theme);
  scene.batch_image_tool = static_cast<bool>(s.others.batch_tool_page.apply_theme);
  scene.img2img_canvas = s.entrance.img2img_canvas;
  // The holder is the canvas's parent widget. Before the page is built the canvas path is empty
  // and has no parent to look up, so the holder stays empty too.
  scene.img2img_holder = s.entrance.img2img_canvas.empty() ? "" : widgets::path_parent(s.entrance.img2img_canvas);
  scene.img2img_cards_frame = s.entrance.img2img_cards_frame;
  for (const auto& card : s.entrance.img2img_cards) scene.img2img_cards.push_back(card.path);
  scene.playbook_canvas = s.playbook.playbook_canvas;
  scene.playbook_holder = s.playbook.playbook_canvas.empty() ? "" : widgets::path_parent(s.playbook.playbook_canvas);
  scene.playbook_frame = s.playbook.playbook_frame;
  for (const auto& card : s.playbook.playbook_cards) scene.playbook_cards.push_back(card.path);
  scene.current_img2img_category = s.current_img2img_category;
  auto tables = s.host.entrance_catalog()->tables();
  // The remembered category may lie past the end of the current tables, for example when they hold
  // fewer entrances than before. The playbook names are then left empty rather than read out of
  // range.
  if (s.current_img2img_category < tables->img2img_methods.size())
    scene.playbook_names = workspace::playbook_list(*tables, tables->img2img_methods[s.current_img2img_category].title);
  // The back buttons are created together with their pages. A page that has not been built has no
  // button object, so it is left out of both the scene and the layer.
  if (s.all_works_page.works_back_btn) {
    scene.works_back_btn = s.all_works_page.works_back_btn->path();
    layer.add(*s.all_works_page.works_back_btn);
  }
  if (s.others.editor_back_btn) {
    scene.editor_back_btn = s.others.editor_back_btn->path();
    layer.add(*s.others.editor_back_btn);
  }
  if (s.playbook.category_back_btn) {
    scene.category_back_btn = s.playbook.category_back_btn->path();
    layer.add(*s.playbook.category_back_btn);
  }
  scene.cards.reserve(s.home_page.cards.size());
  for (const auto& card : s.home_page.cards) scene.cards.push_back(card.path);
  // The task page joins the same scene when it exists, so a full look change covers it without a
  // separate theme_task_page() call.
  if (s.task_page) fill_task_theme_scene(*s.task_page, scene, layer);  // Theme.
  // Runs after everything has been collected, since the pass works only on what the scene and
  // layer hold by now. The layer and scene are local, so each look change starts again from the
  // widgets that exist at that time.
  workspace::apply_workspace_theme(scene, layer, theme_colours_of(s, light_look));
}

void VisualWorkspace::editor_size(const std::string& event_widget, int width) {
  state_->others.editor_size(event_widget, width);
}
void VisualWorkspace::settings_size(int width) { state_->others.settings_size(width); }
void VisualWorkspace::scroll_region() { state_->others.scroll_region(); }
void VisualWorkspace::update_all_works_scroll() { state_->all_works_page.update_all_works_scroll(); }
void VisualWorkspace::destroy(const std::string& widget) { state_->destroy(widget); }

// Task page.
workspace::TaskPage& VisualWorkspace::task_page() { return state_->task(); }

// Galleries.
void VisualWorkspace::render_gallery() { state_->home_page.render_gallery(); }
void VisualWorkspace::render_all_works() { state_->all_works_page.render_all_works(); }
void VisualWorkspace::load_more_works() { state_->all_works_page.load_more_works(); }
// Returns a copy, and an empty list when the State has no paths to give, so callers need not tell
// a missing list from an empty one.
std::vector<std::string> VisualWorkspace::all_output_paths() {
  const workspace::OutputPaths paths = state_->all_output_paths();
  return paths ? *paths : std::vector<std::string>();
}
// A grid that has not been created counts as 0 cached photos, so this can be asked at any time.
size_t VisualWorkspace::home_photo_cache_size() const {
  return state_->home_page.home_grid ? state_->home_page.home_grid->cache_size() : 0;
}
size_t VisualWorkspace::all_works_photo_cache_size() const {
  return state_->all_works_page.all_works_grid ? state_->all_works_page.all_works_grid->cache_size() : 0;
}
// Adds the thumbnails still waiting in both galleries, with a missing grid counting as 0. A total
// of 0 therefore also covers the time before either gallery was created.
size_t VisualWorkspace::gallery_thumbnails_pending() const {
  return (state_->home_page.home_grid ? state_->home_page.home_grid->pending() : 0) +
         (state_->all_works_page.all_works_grid ? state_->all_works_page.all_works_grid->pending() : 0);
}
// An empty string means that the home grid does not exist; otherwise the grid itself answers for
// the index.
std::string VisualWorkspace::home_thumbnail(size_t index) const {
  return state_->home_page.home_grid ? state_->home_page.home_grid->label(index) : std::string();
}
std::string VisualWorkspace::all_works_thumbnail(size_t index) const {
  return state_->all_works_page.all_works_grid ? state_->all_works_page.all_works_grid->label(index) : std::string();
}

}  // namespace kestrune
