/*
 * Shows the catalogue's entrance rows as a grid of small canvases, each painted by hand. Showing
 * the page queues a layout for the idle loop; the layout matches the cards to the rows, derives
 * the columns from the width, places each card and paints it. Shapes and text are drawn at once,
 * while the picture may arrive later and is dropped if the cards were rebuilt or the card
 * repainted meanwhile. The select, paint and wheel command names are copied into the bindings, so
 * they have to be set before the page is built.
 */
#include "workspace/entrances/entrance_page.h"

#include <algorithm>

#include "catalog/entry_catalog.h"
#include "widgets/widget_support.h"
#include "workspace/entrances/entrance_rules.h"
#include "workspace/shell/workspace_state.h"

namespace kestrune::workspace {

// Replaces every card. Raising the generation makes pictures still under way for the old cards go
// unused, and the number is part of the widget path: card 0 is ".card1_0" after the first build
// and ".card2_0" after the second.
void EntrancePage::build_img2img_cards(size_t count) {
  for (const auto& card : img2img_cards) tk.eval({"destroy", card.path});
  img2img_cards.clear();
  ++img2img_generation;
  const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
  for (size_t i = 0; i < count; ++i) {
    const std::string path =
        img2img_cards_frame + ".card" + std::to_string(img2img_generation) + "_" + std::to_string(i);
    const auto& g = workspace::ENTRANCE_GRID;
    tk.eval({"canvas", path, "-width", g.card_width, "-height", g.card_height, "-background", background,
             "-highlightthickness", 0, "-borderwidth", 0, "-cursor", "hand2"});
    // Four columns are only a starting arrangement; layout_img2img_cards places the cards again by
    // the real width.
    const workspace::GridCell cell = workspace::card_cell(static_cast<int>(i), 4);
    tk.eval({"grid", path, "-row", cell.row, "-column", cell.column, "-padx", g.padding, "-pady", g.padding});
    // Shared commands: a card that goes leaves no command behind.
    const auto n = static_cast<long long>(i);
    // The binding carries the card's index, not its row, so a click after a reload refers to
    // whatever row holds that index then.
    tk.eval({"bind", path, "<Button-1>", ui::Obj::list({img2img_select_command, n})});
    tk.eval({"bind", path, "<Enter>", ui::Obj::list({img2img_paint_command, n, 1})});
    tk.eval({"bind", path, "<Leave>", ui::Obj::list({img2img_paint_command, n, 0})});
    // A long list of entrances scrolls like the playbook page.
    bind_page_wheel(path, img2img_wheel_command);
    img2img_cards.push_back({path, nullptr, 0});
  }
}

// After a reload the cards follow the number of entrances, so no card
// stands for a row that is gone.
void EntrancePage::match_img2img_cards() {
  const size_t rows = host.entrance_catalog()->tables()->img2img_methods.size();
  // An empty frame path means the page is not built yet. With an equal count the cards are kept
  // even if the rows changed, since painting reads the row afresh by index.
  if (!img2img_cards_frame.empty() && rows != img2img_cards.size()) build_img2img_cards(rows);
}

void EntrancePage::build_img2img_home(const std::weak_ptr<State>& self) {
  const std::string page = s.img2img_home;
  tk.eval({"ttk::label", page + ".title", "-text", "图生图", "-style", "PS.WorkspaceTitle.TLabel"});
  tk.eval({"grid", page + ".title", "-row", 0, "-column", 0, "-sticky", "w", "-pady", ui::Obj::list({0, 2})});
  tk.eval({"ttk::label", page + ".subtitle", "-text", "选择做法，开始创作", "-style", "PS.Workspace.TLabel",
           "-foreground", "#929292"});
  tk.eval({"grid", page + ".subtitle", "-row", 1, "-column", 0, "-sticky", "w", "-pady", ui::Obj::list({0, 12})});
  const CardArea area = build_card_area(page, 2);
  img2img_canvas = area.canvas;
  img2img_scroll = area.scroll;
  img2img_cards_frame = area.frame;
  img2img_window = area.window;
  // The cards cover only part of the area, so the canvas and the frame take the wheel as well, for
  // the gaps between and below the cards.
  for (const std::string& w : {img2img_canvas, img2img_cards_frame}) bind_page_wheel(w, img2img_wheel_command);
  build_img2img_cards(host.entrance_catalog()->tables()->img2img_methods.size());
  // The frame changes size when its cards are placed anew, and the scroll region then follows the
  // bounding box of the canvas's items.
  tk.eval({"bind", img2img_cards_frame, "<Configure>",
           s.workspace_command_of("workspace_img2img_region", [](State& st, const std::vector<std::string>&) {
             st.tk.eval({st.entrance.img2img_canvas, "configure", "-scrollregion",
                         st.tk.eval({st.entrance.img2img_canvas, "bbox", "all"})});
             return std::string();
           }, self)});
  // Tk puts the new width in place of %w, so the layout uses the width of the event instead of
  // asking the canvas.
  tk.eval({"bind", img2img_canvas, "<Configure>",
           ui::Obj::list({s.workspace_command_of("workspace_img2img_layout",
                                                 [self](State& st, const std::vector<std::string>& a) {
                                                   if (a.size() == 1)
                                                     st.entrance.layout_img2img_cards(std::stoi(a[0]), self);
                                                   return std::string();
                                                 }, self),
                          "%w"})});
  // The page is hidden at start: its cards are laid out and painted at its
  // first showing, which lays them out in any case, and a look applied
  // before then leaves them to that layout.
  img2img_layout_pending = true;
}

void EntrancePage::schedule_img2img_layout(const std::weak_ptr<State>& self) {
  // Set before the idle call is queued, so that repaint_img2img_card already leaves the cards to
  // the coming layout.
  img2img_layout_pending = true;
  timers().after_idle([self] {
    if (auto st = self.lock()) st->entrance.layout_img2img_cards(std::nullopt, self);
  });
}

void EntrancePage::repaint_img2img_card(size_t index, const std::weak_ptr<State>& self) {
  if (!img2img_layout_pending) paint_img2img_card(index, false, self);
}

// Without `event_width` the canvas is measured, with a lower bound on the result. Every card is
// painted in its plain look, so a hover look is lost until the card is painted with hover again.
void EntrancePage::layout_img2img_cards(std::optional<int> event_width, const std::weak_ptr<State>& self) {
  if (img2img_cards_frame.empty()) return;
  img2img_layout_pending = false;
  // Has to come before the loop and the content height, which both go by the number of cards.
  match_img2img_cards();
  const auto& g = workspace::ENTRANCE_GRID;
  const int width = workspace::layout_width(g, event_width, widgets::winfo_int(tk, "width", img2img_canvas));
  const int columns = workspace::grid_columns(g, width);
  const int content_width = columns * g.pitch_x();
  const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
  tk.eval({img2img_canvas, "configure", "-background", background});
  tk.eval({img2img_cards_frame, "configure", "-background", background});
  // One column is kept however narrow the page is, so the grid can be wider than the canvas; the
  // frame then takes the grid's width rather than cutting the cards.
  tk.eval({img2img_canvas, "itemconfigure", img2img_window, "-width", std::max(width, content_width)});
  tk.eval({img2img_canvas, "coords", img2img_window, 0, 0});
  for (size_t i = 0; i < img2img_cards.size(); ++i) {
    const std::string& path = img2img_cards[i].path;
    tk.eval({path, "configure", "-width", g.card_width, "-height", g.card_height, "-background", background});
    const workspace::GridCell cell = workspace::card_cell(static_cast<int>(i), columns);
    tk.eval({"grid", "configure", path, "-row", cell.row, "-column", cell.column, "-padx", g.padding, "-pady",
             g.padding});
    paint_img2img_card(i, false, self);
  }
  finish_card_layout(img2img_canvas, img2img_scroll, std::max(width, content_width),
                     workspace::grid_content_height(g, static_cast<int>(img2img_cards.size()), columns));
}

// Draws the card from scratch, so a change of hover or theme needs no track of single items. An
// index beyond the cards or the rows is ignored, which covers a binding that fires after a reload.
void EntrancePage::paint_img2img_card(size_t index, bool hover, const std::weak_ptr<State>& self) {
  if (index >= img2img_cards.size()) return;
  auto catalog = host.entrance_catalog();
  auto tables = catalog->tables();
  // A row gone with a reload is never painted.
  if (index >= tables->img2img_methods.size()) return;
  const catalog::EntranceRow& row = tables->img2img_methods[index];
  EntranceCard& card = img2img_cards[index];
  const std::string& c = card.path;
  tk.eval({c, "delete", "all"});
  const auto colours = workspace::entrance_card_colours(light(), hover);
  // The border is the 1 px rim of the larger shape left visible around the body, whose radius is 1
  // smaller to keep the corners even.
  host.canvas_round_rect(c, 1, 1, 299, 121, 12, colours.border, "");
  host.canvas_round_rect(c, 2, 2, 298, 120, 11, colours.body, "");
  const std::string f = family();
  // A long name ("提取图案并定制改名") takes a smaller size before it takes a
  // second line, and the subtitle starts under whatever the name took.
  int title_size = 12;
  // Tries 12, then 11, then 10 until the name fits 132 px on one line. At 10 the loop ends
  // whatever the width, and the text item's own -width wraps the name.
  while (title_size > 10 &&
         std::stoi(tk.eval({"font", "measure", ui::Obj::list({f, title_size, "bold"}), row.title})) > 132)
    --title_size;
  const std::string title = tk.eval({c, "create", "text", 18, 22, "-text", row.title, "-anchor", "nw", "-font",
                                     ui::Obj::list({f, title_size, "bold"}), "-width", 132, "-fill", colours.title});
  const auto title_box = widgets::split_words(tk.eval({c, "bbox", title}));
  // The fourth number of the box is the name's bottom edge. A bottom of 40 keeps the subtitle at
  // 49, while one of 58 moves it to 63; without a box it stays at 49.
  const int subtitle_y = title_box.size() == 4 ? std::max(49, std::stoi(title_box[3]) + 5) : 49;
  tk.eval({c, "create", "text", 18, subtitle_y, "-text", row.subtitle, "-anchor", "nw", "-font",
           ui::Obj::list({f, 9}), "-width", 132, "-fill", colours.subtitle});
  tk.eval({c, "create", "oval", 17, 86, 47, 116, "-fill", colours.badge, "-outline", ""});
  // A text item is centred on its point by default, and (32, 101) is the middle of the oval from
  // (17, 86) to (47, 116).
  tk.eval({c, "create", "text", 32, 101, "-text", "→", "-font", ui::Obj::list({f, 15, "bold"}), "-fill",
           colours.arrow});
  // Asked for last, so the picture lies above the shapes. Each request raises the card's serial,
  // which is how an answer meant for an earlier paint, perhaps with another letterbox colour, is
  // told apart.
  request_card_picture(&EntrancePage::img2img_cards, &EntrancePage::img2img_generation, index,
                       catalog->asset_path(workspace::entrance_picture(*tables, row.id)),
                       workspace::ENTRANCE_PICTURE_SIDE, colours.letterbox, 190, 11, self);
}

void EntrancePage::show_img2img_home(const std::weak_ptr<State>& self) {
  s.ensure_img2img_home();
  // Cards are matched before the page appears, so cards of a shorter or longer old list are not
  // seen first.
  match_img2img_cards();
  s.show_img2img_page(s.img2img_home);
  if (img2img_canvas.empty()) return;
  tk.eval({img2img_canvas, "coords", img2img_window, 0, 0});
  tk.eval({img2img_canvas, "yview", "moveto", 0});
  schedule_img2img_layout(self);
}

}  // namespace kestrune::workspace
