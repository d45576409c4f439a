/*
 * Fills a scrolling page with one canvas per playbook of the chosen entrance and redraws or
 * re-flows those canvases as the pointer and the page width change. Building makes the header,
 * canvas and inner frame once; filling replaces the cards, and an idle callback then gives them
 * their final cells. Bound commands carry a card's position in the shared card list, so list order
 * and widget order must stay the same. Deferred callbacks hold the state weakly and do nothing
 * once it has gone.
 */
#include "workspace/entrances/playbook_page.h"

#include <algorithm>

#include "catalog/entry_catalog.h"
#include "widgets/widget_support.h"
#include "workspace/entrances/entrance_rules.h"
#include "workspace/shell/workspace_state.h"

namespace kestrune::workspace {

void PlaybookPage::build_img2img_category(const std::weak_ptr<State>& self) {
  const std::string page = s.img2img_category;
  const std::string bar = page + ".bar";
  tk.eval({"ttk::frame", bar, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", bar, "-row", 0, "-column", 0, "-sticky", "ew", "-pady", ui::Obj::list({0, 12})});
  // The callback captures the weak pointer, so the button, which the state itself owns, does not
  // keep that state alive.
  category_back_btn.emplace(
      tk, bar, "← 返回上级目录",
      [self] {
        if (auto st = self.lock()) st->entrance.show_img2img_home(self);
      },
      widgets::RoundedButton::Options{.width = 152, .height = 36, .bg = "#30343a", .active = "#414851",
                                      .radius = 9});
  tk.eval({"pack", category_back_btn->path(), "-side", "left"});
  playbook_title = bar + ".title";
  tk.eval({"ttk::label", playbook_title, "-text", "", "-style", "PS.WorkspaceTitle.TLabel"});
  tk.eval({"pack", playbook_title, "-side", "left", "-padx", 18});
  const CardArea area = build_card_area(page, 1);
  playbook_canvas = area.canvas;
  playbook_scroll = area.scroll;
  playbook_frame = area.frame;
  playbook_window = area.window;
  // The frame's size follows its cards, so each change of it resets the scroll region to the box
  // around everything on the canvas.
  tk.eval({"bind", playbook_frame, "<Configure>",
           s.workspace_command_of("workspace_playbook_region", [](State& st, const std::vector<std::string>&) {
             st.tk.eval({st.playbook.playbook_canvas, "configure", "-scrollregion",
                         st.tk.eval({st.playbook.playbook_canvas, "bbox", "all"})});
             return std::string();
           }, self)});
  // Tk replaces %w with the new canvas width, which arrives as the single argument. Any other
  // argument count is ignored before std::stoi is reached.
  tk.eval({"bind", playbook_canvas, "<Configure>",
           ui::Obj::list({s.workspace_command_of("workspace_playbook_layout",
                                                 [self](State& st, const std::vector<std::string>& a) {
                                                   if (a.size() == 1)
                                                     st.playbook.layout_playbook_cards(std::stoi(a[0]));
                                                   return std::string();
                                                 }, self),
                          "%w"})});
  // Tk sends a wheel event to the widget under the pointer, so canvas and frame are bound here and
  // each card is bound as it is made.
  for (const std::string& w : {playbook_canvas, playbook_frame}) bind_playbook_wheel(w);
}

void PlaybookPage::bind_playbook_wheel(const std::string& widget) { bind_page_wheel(widget, playbook_wheel_command); }

std::string PlaybookPage::scroll_playbook_canvas(const workspace::WheelTurn& turn) {
  return scroll_page_canvas(playbook_canvas, turn);
}

// Takes a row of the catalogue as it stands before the reload; an index past its end throws from
// at(). The page is built first because the title and frame paths are used below.
void PlaybookPage::populate_img2img_category(size_t category_index, const std::weak_ptr<State>& self) {
  s.ensure_img2img_category();
  auto catalog = host.entrance_catalog();
  // The entrance as the caller saw it, found again by its id after a reload.
  const auto before = catalog->tables();
  // The id is copied before the reload because rows can move: an entrance at row 2 may be at row 4
  // afterwards, and the old index would then fill the page with another entrance.
  const std::string id = before->img2img_methods.at(category_index).id;
  catalog->reload_entry_catalog_if_changed();
  const auto tables = catalog->tables();
  const size_t entrance = workspace::entrance_row_after_reload(*tables, id);
  s.current_img2img_category = entrance;
  // A reload can leave no entrances at all, and then even the fallback row 0 does not exist to be
  // read.
  if (tables->img2img_methods.empty()) return;
  const catalog::EntranceRow row = tables->img2img_methods[entrance];
  tk.eval({playbook_title, "configure", "-text", row.title});
  for (const auto& card : playbook_cards) tk.eval({"destroy", card.path});
  playbook_cards.clear();
  // The new number goes into every card's widget path, so the first card of fill 3 is .card3_0 and
  // shares no name with a card of fill 2.
  ++playbook_generation;
  const auto& g = workspace::PLAYBOOK_GRID;
  const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
  const std::vector<std::string> names = workspace::playbook_list(*tables, row.title);
  for (size_t p = 0; p < names.size(); ++p) {
    const std::string path =
        playbook_frame + ".card" + std::to_string(playbook_generation) + "_" + std::to_string(p);
    tk.eval({"canvas", path, "-width", g.card_width, "-height", g.card_height, "-background", background,
             "-highlightthickness", 0, "-borderwidth", 0, "-cursor", "hand2"});
    // A provisional place in one long row; the idle layout below moves each card to its real row
    // and column.
    tk.eval({"grid", path, "-row", 0, "-column", static_cast<long long>(p), "-padx", g.padding, "-pady",
             g.padding});
    // Shared commands take the card's position; the name is read from the
    // card list, so a card's command never outlives it.
    const auto n = static_cast<long long>(p);
    tk.eval({"bind", path, "<Button-1>", ui::Obj::list({playbook_open_command, n})});
    tk.eval({"bind", path, "<Enter>", ui::Obj::list({playbook_paint_command, n, 1})});
    tk.eval({"bind", path, "<Leave>", ui::Obj::list({playbook_paint_command, n, 0})});
    bind_playbook_wheel(path);
    // A canvas that changes size is drawn again in its unhovered look, since its items are placed
    // at fixed coordinates.
    tk.eval({"bind", path, "<Configure>", ui::Obj::list({playbook_paint_command, n, 0})});
    // The card joins the list before it is painted, because painting looks it up by position and
    // returns at once when the position is past the end.
    playbook_cards.push_back({path, entrance, p, names[p], nullptr, 0});
    paint_playbook_card(p, false, self);
  }
  // Waiting for idle lets Tk settle its geometry first, so the canvas width read by the layout is
  // the current one.
  timers().after_idle([self] {
    if (auto st = self.lock()) st->playbook.layout_playbook_cards(std::nullopt);
  });
}

// With no event width the canvas is asked for its own, and at least 330 is assumed. A width of
// 1220 gives (1220 - 8) / 302 = 4 columns, so ten cards take three rows of 338, or 1014 px.
void PlaybookPage::layout_playbook_cards(std::optional<int> event_width) {
  if (playbook_cards.empty()) return;
  const auto& g = workspace::PLAYBOOK_GRID;
  const int width = workspace::layout_width(g, event_width, widgets::winfo_int(tk, "width", playbook_canvas));
  const int columns = workspace::grid_columns(g, width);
  const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
  for (size_t i = 0; i < playbook_cards.size(); ++i) {
    tk.eval({playbook_cards[i].path, "configure", "-width", g.card_width, "-height", g.card_height, "-background",
             background});
    const workspace::GridCell cell = workspace::card_cell(static_cast<int>(i), columns);
    tk.eval({"grid", "configure", playbook_cards[i].path, "-row", cell.row, "-column", cell.column, "-padx",
             g.padding, "-pady", g.padding});
  }
  // The inner frame is a canvas window item and does not follow the canvas by itself, so it is
  // given the same width the columns were counted from.
  tk.eval({playbook_canvas, "itemconfigure", playbook_window, "-width", width});
  finish_card_layout(playbook_canvas, playbook_scroll, width,
                     workspace::grid_content_height(g, static_cast<int>(playbook_cards.size()), columns));
}

// Draws the whole card afresh, so hover changes need no record of the items drawn before. A
// position past the end is ignored, which covers an event that arrives after the list has shrunk.
void PlaybookPage::paint_playbook_card(size_t position, bool hover, const std::weak_ptr<State>& self) {
  if (position >= playbook_cards.size()) return;
  PlaybookCard& card = playbook_cards[position];
  const std::string& c = card.path;
  tk.eval({c, "delete", "all"});
  const auto colours = workspace::playbook_card_colours(light(), hover);
  // The second rectangle lies 1 px inside the first with a radius one smaller, which leaves an
  // even 1 px rim of the border colour.
  host.canvas_round_rect(c, 1, 1, 289, 325, 12, colours.border, "");
  host.canvas_round_rect(c, 2, 2, 288, 324, 11, colours.body, "");
  const std::string f = family();
  tk.eval({c, "create", "text", 14, 14, "-text", card.name, "-anchor", "nw", "-font",
           ui::Obj::list({f, 12, "bold"}), "-width", 260, "-fill", colours.name});
  // Position 0 is the custom playbook, which playbook_list puts first. It gets a plus sign centred
  // at x 145, half the card's 290 px, and needs no catalogue picture.
  if (card.position == 0) {
    tk.eval({c, "create", "oval", 116, 132, 174, 190, "-fill", "#d96f3f", "-outline", ""});
    tk.eval({c, "create", "text", 145, 161, "-text", "+", "-font", ui::Obj::list({f, 28}), "-fill", "#ffffff"});
    return;
  }
  auto catalog = host.entrance_catalog();
  auto tables = catalog->tables();
  // The row was stored when the card was made, and the catalogue may have shrunk since; the card
  // then keeps its name and goes without a picture.
  if (card.entrance >= tables->img2img_methods.size()) return;
  const std::string& id = tables->img2img_methods[card.entrance].id;
  request_card_picture(&PlaybookPage::playbook_cards, &PlaybookPage::playbook_generation, position,
                       catalog->asset_path(workspace::playbook_picture(*tables, id, card.name)),
                       workspace::PLAYBOOK_PICTURE_SIDE, colours.letterbox, 14, 44, self);
}

// Scrolls back to the top and lays the existing cards out again, because the width may have
// changed while another page was shown. It does not refill them.
void PlaybookPage::show_img2img_category(const std::weak_ptr<State>& self) {
  s.ensure_img2img_category();
  s.show_img2img_page(s.img2img_category);
  if (playbook_canvas.empty()) return;
  tk.eval({playbook_canvas, "yview", "moveto", 0});
  timers().after_idle([self] {
    if (auto st = self.lock()) st->playbook.layout_playbook_cards(std::nullopt);
  });
}

}  // namespace kestrune::workspace
