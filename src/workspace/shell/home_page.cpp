/*
 * Builds the home page, with a picture card for each catalogue entry and a strip of recent works,
 * and keeps both fitted to the window. Resizing the page lays out and repaints the cards; resizing
 * the strip redraws it, at once for the first real size and after a short timer later. Card
 * pictures are requested from a cache that may answer later through a callback, and
 * card_generation with each card's serial decides whether that answer still counts. The strip is
 * rebuilt only when its snapshot differs from the one already drawn.
 */
#include "workspace/shell/home_page.h"

#include <algorithm>
#include <functional>

#include "catalog/entry_catalog.h"
#include "ui/photo.h"
#include "ui/tk.h"
#include "widgets/widget_support.h"
#include "workspace/shell/workspace_state.h"

namespace kestrune::workspace {

namespace {
using namespace std::chrono_literals;
}  // namespace

// build_cards() writes select_command and paint_command into the bindings, so both must be set
// before this runs. Title, subtitle and cards take rows 0 to 2, which add_notice() relies on when
// it makes room.
void HomePage::build_cards_section(const std::weak_ptr<State>& weak) {
  const std::string title = s.home + ".title";
  tk.eval({"ttk::label", title, "-text", "创作工作台", "-style", "PS.WorkspaceTitle.TLabel"});
  tk.eval({"grid", title, "-row", 0, "-column", 0, "-sticky", "w", "-pady", ui::Obj::list({0, 6})});
  const std::string subtitle = s.home + ".subtitle";
  tk.eval({"ttk::label", subtitle, "-text", "选择做法，开始创作", "-style", "PS.Workspace.TLabel", "-foreground",
           "#929292"});
  tk.eval({"grid", subtitle, "-row", 1, "-column", 0, "-sticky", "w", "-pady", ui::Obj::list({0, 14})});

  cards_frame = s.home + ".cards";
  tk.eval({"ttk::frame", cards_frame, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", cards_frame, "-row", 2, "-column", 0, "-sticky", "ew"});
  // Weight 0 keeps spare width out of the columns, so cards are not pulled apart on a wide window.
  for (int c = 0; c < workspace::HOME_MAX_COLUMNS; ++c)
    tk.eval({"grid", "columnconfigure", cards_frame, c, "-weight", 0, "-minsize", 0});
  build_cards(host.entrance_catalog()->tables()->methods.size());
  const std::string layout = s.workspace_command_of(
      "workspace_layout_cards",
      [weak](State& st, const std::vector<std::string>&) {
        st.home_page.layout_cards(weak);
        return std::string();
      },
      weak);
  // build_cards() puts the cards in a single row; the first size event moves them to the columns
  // that fit.
  tk.eval({"bind", s.home, "<Configure>", layout});
}

// Lines add up in one label: "a" followed by "b" shows as two lines. The sections are moved down
// only when the first line creates the label, and their build functions use rows 2 and 3, so call
// this after they have run.
void HomePage::add_notice(const std::string& line) {
  const std::string notice = s.home + ".notice";
  notice_text += (notice_text.empty() ? "" : "\n") + line;
  if (tk.eval({"winfo", "exists", notice}) == "1") {
    tk.eval({notice, "configure", "-text", notice_text});
    return;
  }
  tk.eval({"ttk::label", notice, "-text", notice_text, "-style", "PS.Workspace.TLabel", "-foreground", "#c2410c",
           "-wraplength", 960, "-justify", "left"});
  // Its own row under the subtitle: the cards and the works strip move down.
  if (!cards_frame.empty()) tk.eval({"grid", "configure", cards_frame, "-row", 3});
  if (tk.eval({"winfo", "exists", s.home + ".works_section"}) == "1")
    tk.eval({"grid", "configure", s.home + ".works_section", "-row", 4});
  // Row 2 is free now that the cards have gone to row 3 and the works strip to row 4.
  tk.eval({"grid", notice, "-row", 2, "-column", 0, "-sticky", "w", "-pady", ui::Obj::list({0, 14})});
}

// Creates only the frames and the heading. The cards are drawn from the <Configure> binding at the
// end, when the strip has a width to count columns from.
void HomePage::build_works_strip(const std::weak_ptr<State>& weak) {
  const std::string family = tk.ui_font_family();
  const std::string section = s.home + ".works_section";
  tk.eval({"ttk::frame", section, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", section, "-row", 3, "-column", 0, "-sticky", "nsew", "-pady", ui::Obj::list({26, 0})});
  tk.eval({"grid", "columnconfigure", section, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", section, 1, "-weight", 1});
  const std::string recent = section + ".label";
  tk.eval({"ttk::label", recent, "-text", "最近作品", "-style", "PS.Workspace.TLabel", "-font",
           ui::Obj::list({family, 10, "bold"})});
  tk.eval({"grid", recent, "-row", 0, "-column", 0, "-sticky", "w", "-pady", ui::Obj::list({0, 8})});
  const std::string all_button = section + ".all";
  const std::string show_all = s.workspace_command_of(
      "workspace_show_all_works",
      [](State& st, const std::vector<std::string>&) {
        st.all_works_page.show_all_works();
        return std::string();
      },
      weak);
  tk.eval({"ttk::button", all_button, "-text", "查看全部作品 →", "-style", "Workspace.TButton", "-command", show_all});
  tk.eval({"grid", all_button, "-row", 0, "-column", 0, "-sticky", "e", "-pady", ui::Obj::list({0, 8})});
  // An empty works path tells render_gallery() that the strip is not built yet.
  works = section + ".works";
  tk.eval({"ttk::frame", works, "-padding", 12, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", works, "-row", 1, "-column", 0, "-sticky", "nsew"});
  tk.eval({"bind", works, "<Configure>",
           s.workspace_command_of(
               "workspace_schedule_gallery",
               [weak](State& st, const std::vector<std::string>&) {
                 // The first real size is drawn at once: no card shows yet.
                 const auto& drawn = st.home_page.home_snapshot;
                 // A snapshot drawn at width 1 can only be the placeholder, because
                 // render_gallery() does not draw works before the strip has a size.
                 if (!drawn || drawn->width <= 1) {
                   st.home_page.render_gallery();
                 } else {
                   // Dragging a window edge sends many sizes in a row; the timer turns them into
                   // one redraw.
                   st.home_page.schedule_gallery(weak);
                 }
                 return std::string();
               },
               weak)});
}

// ---- home cards ----
void HomePage::build_cards(size_t count) {
  // Replaces the whole set. The raised generation gives the new canvases fresh names, such as
  // ".card2_0" after ".card1_0", and makes picture callbacks for the old cards return without
  // drawing.
  for (const auto& card : cards) tk.eval({"destroy", card.path});
  cards.clear();
  ++card_generation;
  const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
  for (size_t i = 0; i < count; ++i) {
    const std::string path = cards_frame + ".card" + std::to_string(card_generation) + "_" + std::to_string(i);
    tk.eval({"canvas", path, "-width", workspace::CARD_WIDTH, "-height", workspace::CARD_HEIGHT, "-background",
             background, "-highlightthickness", 0, "-borderwidth", 0, "-cursor", "hand2"});
    // Provisional cell; layout_cards() sets the final row and column.
    tk.eval({"grid", path, "-row", 0, "-column", static_cast<long long>(i), "-padx", 4, "-pady", 4});
    // One shared command per action: a rebuilt card leaves no command behind.
    tk.eval({"bind", path, "<Button-1>", ui::Obj::list({select_command, static_cast<long long>(i)})});
    tk.eval({"bind", path, "<Configure>", ui::Obj::list({paint_command, static_cast<long long>(i)})});
    // The order matches the catalogue's methods, so one index serves the card, its entry and both
    // bindings.
    cards.push_back({path, nullptr, 0});
  }
}

void HomePage::layout_cards(const std::weak_ptr<State>& self) {
  if (cards_frame.empty()) return;
  // Measures the page rather than the cards' frame, whose width depends on the cards themselves.
  const int columns = workspace::home_columns(widgets::winfo_int(tk, "width", s.home));
  for (int c = 0; c < workspace::HOME_MAX_COLUMNS; ++c)
    tk.eval({"grid", "columnconfigure", cards_frame, c, "-weight", 0, "-minsize", 0});
  const std::string background = light() ? kWorkspaceBgLight : kWorkspaceBg;
  for (size_t i = 0; i < cards.size(); ++i) {
    tk.eval({cards[i].path, "configure", "-width", workspace::CARD_WIDTH, "-height", workspace::CARD_HEIGHT,
             "-background", background, "-highlightbackground", background});
    const workspace::GridCell cell = workspace::card_cell(static_cast<int>(i), columns);
    tk.eval({"grid", "configure", cards[i].path, "-row", cell.row, "-column", cell.column, "-padx", 5, "-pady", 5});
    // Repaints after the configure above, so the picture or text is drawn again whenever the look
    // or layout changes.
    paint_card(i, self);
  }
}

void HomePage::draw_card(Card& card, const workspace::SharedPhoto& photo, int width, int height) {
  // The canvas item refers to the image only by name; this reference keeps the photo alive while
  // it is shown.
  card.photo = photo;
  tk.eval({card.path, "create", "image", width / 2, height / 2, "-image", photo->name(), "-anchor", "center"});
}

// A card without a picture shows its entry's title and subtitle, so the
// home page stays usable when no picture is installed.
void HomePage::draw_card_text(Card& card, const catalog::EntranceRow& row, int height) {
  const bool is_light = light();
  const std::string family = tk.ui_font_family();
  // Both lines hang around the middle of the card: at height 160 the title is centred on y 66 and
  // the subtitle on y 98.
  tk.eval({card.path, "create", "text", 24, height / 2 - 14, "-text", row.title, "-anchor", "w", "-fill",
           is_light ? "#242424" : "#e8e8e8", "-font", ui::Obj::list({family, 16, "bold"})});
  tk.eval({card.path, "create", "text", 24, height / 2 + 18, "-text", row.subtitle, "-anchor", "w", "-fill",
           is_light ? "#6b6b6b" : "#929292", "-font", ui::Obj::list({family, 10})});
}

// Clears the card and requests its picture. The answer is drawn here when it is already known,
// otherwise by the callback, and the card stays blank in between.
void HomePage::paint_card(size_t index, const std::weak_ptr<State>& self) {
  if (index >= cards.size()) return;
  auto catalog = host.entrance_catalog();
  auto tables = catalog->tables();
  // After a catalogue reload the table may be shorter than the cards, until show_home() rebuilds
  // them.
  if (index >= tables->methods.size()) return;
  const std::string& id = tables->methods[index].id;
  Card& card = cards[index];
  // The canvas item goes before the photo it shows is released.
  tk.eval({card.path, "delete", "all"});
  card.photo.reset();
  // Two quick repaints send requests with serials 1 and 2. The answer to the first then finds 2 on
  // the card and is dropped, so a picture fitted to an old size cannot land on top of the new one.
  const unsigned serial = ++card.serial;
  // Tk reports a width of 1 for a canvas not laid out yet; the floor of 10 keeps the picture box
  // from being computed from that.
  const int width = std::max(10, widgets::winfo_int(tk, "width", card.path));
  const int height = std::max(10, widgets::winfo_int(tk, "height", card.path));
  std::string name;
  if (auto it = tables->catalog_home_images.find(id); it != tables->catalog_home_images.end()) name = it->second;
  // Without an entry in the table, or with an empty one, the file is named after the id: "abc"
  // gives "entry_cards/abc.png".
  if (name.empty()) name = "entry_cards/" + id + ".png";
  const workspace::PictureFit fit{workspace::card_picture_box(width, height), light()};
  const unsigned generation = card_generation;
  // A copy, because the callback may run after this function has released its hold on the tables.
  const catalog::EntranceRow row = tables->methods[index];
  auto lookup = pictures().request(
      catalog->asset_path(name), fit, [self, index, serial, generation, width, height, row](workspace::SharedPhoto photo) {
        auto locked = self.lock();
        HomePage* st = locked ? &locked->home_page : nullptr;
        // Checked before the index, since after a rebuild the same index means another canvas.
        if (!st || st->card_generation != generation) return;
        if (index >= st->cards.size() || st->cards[index].serial != serial) return;
        // A null photo means no picture could be had, so the text takes its place.
        if (photo) {
          st->draw_card(st->cards[index], photo, width, height);
        } else {
          st->draw_card_text(st->cards[index], row, height);
        }
      });
  if (lookup.status == workspace::PictureCache::Status::ready) draw_card(card, lookup.photo, width, height);
  if (lookup.status == workspace::PictureCache::Status::missing) draw_card_text(card, row, height);
}

void HomePage::repaint_cards(const std::weak_ptr<State>& self) {
  for (size_t i = 0; i < cards.size(); ++i) paint_card(i, self);
}

// ---- works strip ----
void HomePage::render_gallery() {
  // A strip not built, or gone with the window, is not drawn.
  if (works.empty() || tk.eval({"winfo", "exists", works}) != "1") return;
  // A timer still pending from an earlier request would find nothing new.
  s.cancel(s.jobs.render_job);
  namespace gallery = workspace::gallery;
  // The outputs are passed as a function, so their list is read only if home_strip_source() calls
  // it. An absent list counts as empty, and at most HOME_STRIP_COUNT paths are copied.
  std::vector<std::string> source = gallery::home_strip_source(host.gallery_preview_paths(), [this] {
    const workspace::OutputPaths all = s.all_output_paths();
    if (!all) return std::vector<std::string>();
    return std::vector<std::string>(all->begin(),
                                    all->begin() + static_cast<long>(std::min(all->size(), gallery::HOME_STRIP_COUNT)));
  });
  const int width = widgets::winfo_int(tk, "width", works);
  gallery::HomeStripSnapshot snapshot =
      gallery::home_strip_snapshot(std::move(source), host.gallery_preview_revision(), width);
  // Until the strip has its size, its columns would be counted for one pixel
  // and the cards laid out again as soon as the size comes; the <Configure>
  // that brings it draws them. The placeholder needs no width.
  if (width <= 1 && !snapshot.paths.empty()) return;
  // Lets callers ask for a redraw freely: coming back to the page with the same works and width
  // leaves the cards as they are. Resetting home_snapshot forces a fresh draw.
  if (home_snapshot && *home_snapshot == snapshot) return;
  home_snapshot = snapshot;
  // Created at the first draw and then kept, so its photo cache carries over from one redraw to
  // the next.
  if (!home_grid)
    home_grid = std::make_unique<workspace::GalleryGrid>(
        tk, works, gallery::HOME_STRIP,
        workspace::GalleryTileStyle{.card = true, .pad_x = 2, .pad_y = 4, .sticky = "n", .failure_width = 16,
                                    .failure_pad_y = 25, .caption_pad_y = 6},
        s.gallery_hooks());
  // Also removes the placeholder label of an earlier empty strip. The label is packed while cards
  // are gridded, and Tk refuses to mix the two in one container, so the strip must be emptied
  // before either is added.
  home_grid->clear();
  if (snapshot.paths.empty()) {
    const std::string empty = works + ".empty";
    tk.eval({"ttk::label", empty, "-text", std::string(gallery::HOME_STRIP.empty_text), "-style",
             "PS.Workspace.TLabel", "-foreground", "#999999"});
    tk.eval({"pack", empty, "-pady", 30});
    return;
  }
  // The cards keep their natural width and sit from the left.
  for (int c = 0; c < 12; ++c) tk.eval({"grid", "columnconfigure", works, c, "-weight", 0, "-uniform", ""});
  home_grid->place(gallery::home_strip_display(snapshot.paths), gallery::home_strip_columns(width));
}

void HomePage::schedule_gallery(const std::weak_ptr<State>& self) {
  // Each call restarts the wait: sizes arriving at 0, 100 and 200 ms lead to one redraw at about
  // 350 ms.
  s.cancel(s.jobs.render_job);
  s.jobs.render_job = timers().after(150ms, [self] {
    if (auto st = self.lock()) {
      // Cleared first, because render_gallery() cancels render_job and this timer has already
      // fired.
      st->jobs.render_job = 0;
      st->home_page.render_gallery();
    }
  });
}

// ---- page switch ----
void HomePage::show_home() {
  s.select_nav(0);
  // A catalogue reload may have changed the number of home entries.
  if (!cards_frame.empty()) {
    const size_t rows = host.entrance_catalog()->tables()->methods.size();
    if (rows != cards.size()) {
      build_cards(rows);
      // Needed after a rebuild, which leaves the new cards in one row and unpainted.
      layout_cards(s.self);
    }
  }
  s.show_page(s.home);
  s.header(HeaderStep::home_shown);
  host.draw_mode_switch();
  // If the strip has no width yet and there are works to show, this draws nothing and the strip's
  // <Configure> does it later.
  render_gallery();
}

}  // namespace kestrune::workspace
