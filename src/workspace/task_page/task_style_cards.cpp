/*
 * Draws the style strip as Tk canvases and turns clicks and pointer moves on them into selection
 * changes and repaints. All state sits in one shared State: the Tcl commands and picture callbacks
 * hold it weakly and do nothing once it is gone. A click runs through select, which asks the style
 * rules for the outcome, stores it, refills the prompt rows, repaints and then calls the page's
 * hooks. The current style and the mode live in the host's variables, the list of selected styles
 * here. Cards exist only after rebuild; layout and painting work on what it made.
 */
#include "workspace/task_page/task_style_cards.h"

#include <algorithm>

#include "ui/photo.h"
#include "ui/tk.h"
#include "ui/variables.h"
#include "widgets/widget_support.h"
#include "workspace/task_page/task_params_rules.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune::workspace {

namespace {

using ui::Obj;

// The canvas tag of a card's picture item.
constexpr const char* kPictureTag = "picture";

}  // namespace

// The host and interpreter are held by reference and must outlive this object.
struct TaskStyleCards::State {
  WorkspaceApp& host;
  ui::Tk& tk;
  std::string frame;
  TaskStyleCardsHooks hooks;
  // Set by the constructor right after allocation; command() copies it into each callback, so it
  // has to be set before the first command is made.
  std::weak_ptr<State> self;
  std::string family;

  struct Card {
    std::string path;
    SharedPhoto photo;  // the tile last drawn on the card, alive while it shows
    unsigned serial = 0;  // paints so far; a tile for an older paint is dropped
  };
  std::vector<Card> cards;
  std::vector<std::string> card_paths;
  unsigned generation = 0;  // names each build's cards apart
  // Holds the selection order, with the current style last; the current style itself is read from
  // the style variable.
  std::vector<long long> selected{0};
  // Shared by every card; a card passes its position.
  std::string select_cmd, paint_cmd;
  std::unique_ptr<PictureCache> tiles;

  bool light() { return host.current_ui_theme() == "light"; }
  std::string background() { return light() ? "#ececec" : "#1b1b1b"; }

  // Registers a Tcl command under a unique name and returns that name for use in bindings. The
  // locked pointer keeps the state alive while the handler runs, and the command's Tcl result is
  // an empty string.
  std::string command(const std::string& stem, std::function<void(State&, const std::vector<std::string>&)> fn) {
    std::string name = tk.unique_name(stem);
    tk.create_command(name, [weak = self, fn = std::move(fn)](const std::vector<std::string>& args) {
      if (auto st = weak.lock()) fn(*st, args);
      return std::string();
    });
    return name;
  }

  StyleSelection selection() {
    // A style variable that holds no number counts as 0, the custom style.
    return {tk_integer(host.variables().get(TASK_STYLE_VAR)).value_or(0), selected};
  }
  std::string mode() {
    ui::VariableStore& vars = host.variables();
    // Before the page has created the mode variable, the strip behaves as in single mode.
    return vars.exists(TASK_STYLE_SELECT_MODE_VAR) ? vars.get(TASK_STYLE_SELECT_MODE_VAR)
                                                   : std::string(SINGLE_SELECT_MODE);
  }
  void write(const StyleSelection& s, bool style_var) {
    // The list is replaced before the variable is set, so a trace on the variable that asks for
    // the selection finds both in agreement.
    selected = s.selected;
    if (style_var) host.variables().set(TASK_STYLE_VAR, std::to_string(s.current));
  }

  // Needs count to be no larger than the list from the styles hook, because painting a card
  // without a style throws. The new paths carry the build number and the position, such as
  // ".style3_0" for the first card of build 3.
  void rebuild(size_t count) {
    // The canvases go first and their photos are released afterwards by clear(), so no picture is
    // dropped while a card still shows it.
    for (const Card& card : cards) tk.eval({"destroy", card.path});
    cards.clear();
    card_paths.clear();
    ++generation;
    const std::string bg = background();
    const Look look = current_look();
    for (size_t p = 0; p < count; ++p) {
      const std::string path = frame + ".style" + std::to_string(generation) + "_" + std::to_string(p);
      tk.eval({"canvas", path, "-width", STYLE_CARD_WIDTH, "-height", STYLE_CARD_HEIGHT, "-background", bg,
               "-highlightthickness", 0, "-borderwidth", 0, "-cursor", "hand2"});
      tk.eval({"grid", path, "-row", 0, "-column", static_cast<long long>(p), "-padx", STYLE_CARD_PADX, "-pady",
               STYLE_CARD_PADY});
      const auto n = static_cast<long long>(p);
      // Built as a Tcl list so that the command name and position arrive as separate, properly
      // quoted words.
      tk.eval({"bind", path, "<Button-1>", Obj::list({select_cmd, n})});
      tk.eval({"bind", path, "<Enter>", Obj::list({paint_cmd, n, 1})});
      tk.eval({"bind", path, "<Leave>", Obj::list({paint_cmd, n, 0})});
      if (hooks.bind_wheel) hooks.bind_wheel(path);
      // The card must be in the list before it is painted, since paint ignores positions beyond
      // the list.
      cards.push_back({path, nullptr, 0});
      card_paths.push_back(path);
      paint(look, p, false);
    }
  }

  void layout(std::optional<int> event_width) {
    if (cards.empty()) return;
    const int columns = style_card_columns(event_width, widgets::winfo_int(tk, "width", frame));
    for (size_t i = 0; i < cards.size(); ++i) {
      tk.eval({cards[i].path, "configure", "-background", background()});
      const auto n = static_cast<long long>(i);
      // Fills row by row: with 3 columns, card 4 goes to row 1, column 1.
      tk.eval({"grid", "configure", cards[i].path, "-row", n / columns, "-column", n % columns, "-padx",
               STYLE_CARD_PADX, "-pady", STYLE_CARD_PADY});
    }
  }

  // The old rows must be read before anything is refilled. For example, in single mode with style
  // 0 current and ten rows shown, a click on card 4 puts the ten texts into the cache, makes 4 the
  // sole selection and then empties the boxes; a later click on card 0 brings the texts back from
  // the cache.
  void select(long long index) {
    hooks.hide_prompt_popup();
    std::vector<std::string>& cache = hooks.custom_prompt_cache();
    const StyleSelection now = selection();
    const std::vector<std::string> values = now.current == 0 ? hooks.custom_prompt_values() : std::vector<std::string>{};
    // Takes the cache size from before the texts are kept; the rule uses the page's row count
    // instead when the custom style was current.
    const StyleClick click = workspace::select_task_style(now, mode(), index, cache.size(), values.size());
    if (click.keep_rows) cache = values;
    write(click.selection, true);
    switch (click.rows) {
      // Passes a copy, because cache refers to the page's own list and could change while the
      // boxes are being filled.
      case StyleRowsSource::custom_cache: hooks.set_prompt_boxes(std::vector<std::string>(cache)); break;
      case StyleRowsSource::saved_prompts: hooks.set_prompt_boxes(hooks.saved_prompts_for_current()); break;
      case StyleRowsSource::empty: hooks.set_prompt_boxes({}); break;
    }
    paint_all();
    hooks.update_custom_prompt_state();
    hooks.update_one_click_prompt_mode_state();
    hooks.update_task_prompt_summary();
    hooks.schedule_layout_task_params();
  }

  void change_mode() {
    // Only the list starts over; the style variable already holds the current style, so it is not
    // written and its traces do not run.
    write(workspace::change_task_style_select_mode(selection()), false);
    paint_all();
    hooks.update_task_prompt_summary();
  }

  // What every card of one paint pass reads.
  struct Look {
    std::vector<catalog::TaskStyleDefinition> styles;
    std::string entrance_id;
    StyleSelection selection;
    std::string mode;
    bool light = false;
    bool first_is_custom = true;
  };
  // Collected once per pass, so the hooks and variables are not read again for every card and all
  // cards are drawn from the same selection.
  Look current_look() {
    return {hooks.styles(), hooks.entrance_id(), selection(), mode(), light(),
            !hooks.first_style_is_custom || hooks.first_style_is_custom()};
  }

  void paint_all() {
    const Look look = current_look();
    for (size_t i = 0; i < cards.size(); ++i) paint(look, i, false);
  }

  void paint(const Look& look, size_t index, bool hover) {
    if (index >= cards.size()) return;
    // Worked out before the canvas is cleared, so an exception here leaves the old drawing in
    // place.
    const StyleCardPaint p = style_card_paint(look.styles, static_cast<long long>(index), look.entrance_id,
                                              look.selection, look.mode, look.light, hover, look.first_is_custom);
    Card& card = cards[index];
    const std::string& c = card.path;
    tk.eval({c, "delete", "all"});
    // Every repaint makes tiles still on their way for the previous drawing out of date, as their
    // item has just been deleted.
    const unsigned serial = ++card.serial;
    const CanvasBox& outer = STYLE_FRAME_OUTER;
    const CanvasBox& inner = STYLE_FRAME_INNER;
    host.canvas_round_rect(c, outer.x1, outer.y1, outer.x2, outer.y2, STYLE_FRAME_OUTER_RADIUS, p.look.border, "");
    host.canvas_round_rect(c, inner.x1, inner.y1, inner.x2, inner.y2, STYLE_FRAME_INNER_RADIUS, p.look.fill, "");
    if (p.plus) {
      const CanvasBox& d = STYLE_PLUS_DISC;
      tk.eval({c, "create", "oval", d.x1, d.y1, d.x2, d.y2, "-fill", std::string(STYLE_PLUS_DISC_FILL), "-outline",
               ""});
      tk.eval({c, "create", "text", STYLE_PLUS_SIGN.x, STYLE_PLUS_SIGN.y, "-text", "+", "-fill",
               std::string(STYLE_PLUS_SIGN_FILL), "-font", Obj::list({family, STYLE_PLUS_SIGN_SIZE})});
    } else if (p.picture) {
      picture(card, index, serial, *p.picture);
    }
    tk.eval({c, "create", "text", STYLE_NAME_AT.x, STYLE_NAME_AT.y, "-text", p.name, "-width", STYLE_NAME_WRAP,
             "-justify", "center", "-fill", p.look.text, "-font", Obj::list({family, STYLE_NAME_SIZE, "bold"})});
    const CanvasBox& m = STYLE_MARK;
    tk.eval({c, "create", "oval", m.x1, m.y1, m.x2, m.y2, "-width", STYLE_MARK_WIDTH, "-fill", p.look.mark_fill,
             "-outline", p.look.mark_outline});
  }

  // The tile's item takes its place in the stacking order now; its photo
  // comes with the lookup, or later from the worker.
  void picture(Card& card, size_t index, unsigned serial, const std::string& relative) {
    const std::filesystem::path file = hooks.asset_path(relative);
    const unsigned made = generation;
    // Both numbers are needed: the serial starts again at 0 with each build, so a late tile for
    // card 2, paint 1 of the old build would otherwise match card 2, paint 1 of the new one.
    auto show = [index, serial, made](State& st, const SharedPhoto& photo) {
      if (!photo || st.generation != made || index >= st.cards.size()) return;
      Card& shown = st.cards[index];
      if (shown.serial != serial) return;
      // The canvas knows the photo by name alone; this reference is what keeps it alive while it
      // is shown.
      shown.photo = photo;
      st.tk.eval({shown.path, "itemconfigure", kPictureTag, "-image", photo->name()});
    };
    const PictureCache::Lookup lookup = tiles->request(file, style_tile_fit(), [weak = self, show](SharedPhoto photo) {
      if (auto st = weak.lock()) show(*st, photo);
    });
    // Without a picture no item is made, and the card shows just its frame, name and mark.
    if (lookup.status == PictureCache::Status::missing) return;
    tk.eval({card.path, "create", "image", STYLE_PICTURE_AT.x, STYLE_PICTURE_AT.y, "-anchor", "nw", "-tags",
             kPictureTag});
    // Must follow the creation of the item, because show finds it by its tag.
    if (lookup.status == PictureCache::Status::ready) show(*this, lookup.photo);
  }
};

TaskStyleCards::TaskStyleCards(WorkspaceApp& host, std::string frame, TaskStyleCardsHooks hooks)
    : state_(std::make_shared<State>(
          State{.host = host, .tk = host.tk(), .frame = std::move(frame), .hooks = std::move(hooks)})) {
  State& s = *state_;
  s.self = state_;
  s.family = s.tk.ui_font_family();
  // Finished lookups are handed to the host's UI queue, since cards may be touched on the Tk
  // thread only.
  s.tiles = std::make_unique<PictureCache>(
      s.tk, [&host](std::function<void()> fn) { host.queue_ui_call(std::move(fn)); }, 64, PictureRetention::pinned);
  s.select_cmd = s.command("task_style_select", [](State& st, const std::vector<std::string>& a) {
    if (a.size() == 1) st.select(std::stoll(a[0]));
  });
  s.paint_cmd = s.command("task_style_paint", [](State& st, const std::vector<std::string>& a) {
    if (a.size() != 2) return;
    const auto index = std::stoul(a[0]);
    // Checked before current_look, so a pointer event for a card that no longer exists does not
    // run the page's hooks.
    if (index < st.cards.size()) st.paint(st.current_look(), index, a[1] == "1");
  });
}

TaskStyleCards::~TaskStyleCards() {
  State& s = *state_;
  for (const std::string& cmd : {s.select_cmd, s.paint_cmd}) {
    try {
      // Renaming a Tcl command to the empty string deletes it. Tcl errors are caught because an
      // exception leaving a destructor would end the program.
      if (s.tk.command_exists(cmd)) s.tk.eval({"rename", cmd, ""});
    } catch (const ui::TclError&) {
      // The interpreter is going away with the window.
    }
  }
}

void TaskStyleCards::rebuild(size_t count) { state_->rebuild(count); }
// The returned list is the live one; the next rebuild replaces its contents.
const std::vector<std::string>& TaskStyleCards::cards() const { return state_->card_paths; }
void TaskStyleCards::layout_task_style_cards(std::optional<int> event_width) { state_->layout(event_width); }
void TaskStyleCards::select_task_style(long long index) { state_->select(index); }
void TaskStyleCards::change_task_style_select_mode() { state_->change_mode(); }
void TaskStyleCards::paint_task_style_card(size_t index, bool hover) {
  state_->paint(state_->current_look(), index, hover);
}
void TaskStyleCards::paint_all() { state_->paint_all(); }
StyleSelection TaskStyleCards::selection() const { return state_->selection(); }
const std::vector<long long>& TaskStyleCards::task_selected_style_indices() const { return state_->selected; }
// Changes the variables and the list but draws nothing, so the cards show the reset only after a
// rebuild or repaint.
void TaskStyleCards::reset_selection() {
  state_->host.variables().set(TASK_STYLE_VAR, "0");
  state_->host.variables().set(TASK_STYLE_SELECT_MODE_VAR, std::string(SINGLE_SELECT_MODE));
  state_->selected = {0};
}
PictureCache& TaskStyleCards::tiles() { return *state_->tiles; }

}  // namespace kestrune::workspace
