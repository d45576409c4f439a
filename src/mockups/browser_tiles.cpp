// The browser's tiles: a card per product or template, laid out in as many
// columns as the width takes, and the moves between the levels.
#include "mockups/mockup_browser_state.h"

namespace kestrune::mockups {

// Reads the folder kept under this machine's id, and gives nothing when there is no id. render
// calls it each time, so a newly added template shows at the next render.
std::vector<ojson> MockupBrowser::State::custom_templates() {
  try {
    const auto id = machine_fn()();
    if (!id) return {};
    const fs::path root = template_root_fn()();
    return load_items(local_root(root, *id));
  } catch (...) {
    // Custom templates that cannot be read are left out without a word.
    return {};
  }
}

// Rebuilds every tile from the current `items`, `group`, entrance tables and custom templates.
// While a host frame fills the area it does nothing, so callers that close the host must drop that
// frame first.
void MockupBrowser::State::render() {
  if (!host_frame.empty()) return;
  hide_preview();
  // The tiles come back wherever an opening left the area empty.
  tk.eval({"grid", canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
  for (const Tile& t : tiles)
    if (exists(t.canvas)) tk.eval({"destroy", t.canvas});
  tiles.clear();
  tile_paths.clear();
  std::shared_ptr<const catalog::CatalogTables> tables;
  if (services.catalog) {
    // Reloaded before tables() is read, so that this render already uses changed tables. The
    // shared pointer then keeps them alive while tile_entries refers to their vectors.
    services.catalog->reload_entry_catalog_if_changed();
    tables = services.catalog->tables();
  }
  static const std::vector<catalog::MockupProduct> no_products;
  static const std::vector<catalog::MockupEntrance> no_entrances;
  const std::vector<ojson> entries =
      tile_entries(items, tables ? tables->catalog_mockup_products : no_products,
                   tables ? tables->catalog_mockup_entrances : no_entrances, custom_templates(), group);
  tk.eval({heading, "configure", "-text", group ? *group : std::string(PAGE_TITLE)});
  const TileGeometry& g = group ? kTemplateTile : kProductTile;
  for (const ojson& entry : entries) {
    const size_t index = tiles.size();
    // The name comes from a running serial, so a new tile does not reuse the name of one just
    // destroyed. The bindings carry the position in `tiles` instead, which is what the command
    // handler looks up.
    const std::string tile = cards + ".t" + std::to_string(++tile_serial);
    tk.eval({"canvas", tile, "-width", g.width, "-height", g.height, "-borderwidth", 0, "-highlightthickness", 0,
             "-cursor", "hand2"});
    if (record_flag(entry, "personal"))
      tk.eval({"bind", tile, "<Button-3>", ui::Obj::list({command, "right", static_cast<long long>(index)})});
    tk.eval({"bind", tile, "<Button-1>", ui::Obj::list({command, "click", static_cast<long long>(index)})});
    tk.eval({"bind", tile, "<Enter>", ui::Obj::list({command, "enter", static_cast<long long>(index)})});
    tk.eval({"bind", tile, "<Leave>", ui::Obj::list({command, "leave", static_cast<long long>(index)})});
    // Stored before painting, because paint_tile reads the record from `tiles` and puts the photo
    // there.
    tiles.push_back(Tile{tile, entry, nullptr});
    tile_paths.push_back(tile);
    paint_tile(index, false);
  }
  if (entries.empty()) set_status(STATUS_EMPTY);
  // A canvas not yet on screen reports a tiny width; the minimum of 310 still gives one column at
  // either level. The canvas's <Configure> binding lays out again once the real width is known.
  layout(std::max(MIN_LAYOUT_WIDTH, widgets::winfo_int(tk, "width", canvas)));
}

// Places tiles row by row without repainting them. At width 1000 the product level has 3 columns,
// so tile 7 lands in row 2, column 1, counting from 0.
void MockupBrowser::State::layout(int width) {
  const int next = browser_columns(width, group.has_value());
  tk.eval({canvas, "itemconfigure", cards_window, "-width", std::max(MIN_LAYOUT_WIDTH, width)});
  for (size_t i = 0; i < tiles.size(); ++i)
    tk.eval({"grid", tiles[i].canvas, "-row", static_cast<long long>(i / next), "-column",
             static_cast<long long>(i % next), "-sticky", "nw", "-padx", 5, "-pady", 8});
  // Runs to the larger of the old and new counts, so that columns left from a wider layout are
  // reset too.
  for (int c = 0; c < std::max(next, last_columns); ++c) tk.eval({"grid", "columnconfigure", cards, c, "-weight", 0});
  last_columns = next;
}

// The group and the status are set before render, which reads the one and may replace the other
// with the note that there are no templates.
void MockupBrowser::State::enter_group(const std::string& name) {
  group = name;
  set_status(STATUS_GROUP_OPENED);
  tk.eval({canvas, "yview", "moveto", 0});
  render();
}

// Goes up one step per call: from an open host to the tiles, from a group to the products, from
// the products to the home page. Closing a host leaves `group` alone, so the user returns to the
// list the template was opened from.
void MockupBrowser::State::back() {
  if (!host_frame.empty()) {
    if (process && process->running()) {
      // Without a dialog service nobody can agree to stop the running tasks, so the host stays
      // open.
      if (!services.dialogs || !services.dialogs->ask_yes_no(HOST_CLOSE_TITLE, HOST_CLOSE_QUESTION)) return;
      stop_host();
    }
    process.reset();
    drop_host_frame();
    render();
    return;
  }
  if (group) {
    group.reset();
    set_status(STATUS_CHOOSE_PRODUCT);
    tk.eval({canvas, "yview", "moveto", 0});
    render();
    return;
  }
  if (services.show_home) services.show_home();
}

// Clears the canvas and draws the whole tile again, for hover, theme and new artwork alike.
// Whether the record holds an `id` decides geometry and colours.
void MockupBrowser::State::paint_tile(size_t index, bool hover) {
  Tile& tile = tiles.at(index);
  const ojson& item = tile.item;
  const std::string& c = tile.canvas;
  const bool template_tile = is_template_record(item);
  const TileColours colours = tile_colours(template_tile, light(), hover);
  const TileGeometry& g = template_tile ? kTemplateTile : kProductTile;
  tk.eval({c, "delete", "all"});
  tk.eval({c, "configure", "-background", bg()});
  widgets::create_smooth_polygon(tk, c, widgets::RoundedPanel::rounded_points(1, 1, g.width - 1, g.height - 1, 12),
                                 {"-fill", colours.ring, "-outline", ""});
  // Drawn one pixel further in, with a radius one smaller, so the polygon beneath shows as an even
  // ring.
  widgets::create_smooth_polygon(tk, c, widgets::RoundedPanel::rounded_points(2, 2, g.width - 2, g.height - 2, 11),
                                 {"-fill", colours.face, "-outline", ""});
  const std::string family = tk.ui_font_family();
  tk.eval({c, "create", "text", g.title_x, g.title_y, "-anchor", "nw", "-text", record_text(item, "title"), "-fill",
           colours.title, "-font", ui::Obj::list({family, 12, "bold"}), "-width", g.title_wrap});
  if (!template_tile) {
    tk.eval({c, "create", "text", 18, 49, "-anchor", "nw", "-text", "选择模版", "-fill", colours.prompt, "-font",
             ui::Obj::list({family, 9}), "-width", 132});
    // The circle spans 17 to 47 and 86 to 116, so its centre is (32, 101), where the arrow is
    // placed.
    tk.eval({c, "create", "oval", 17, 86, 47, 116, "-fill", colours.circle, "-outline", ""});
    tk.eval({c, "create", "text", 32, 101, "-text", "→", "-fill", colours.arrow, "-font",
             ui::Obj::list({family, 15, "bold"})});
  }
  auto [source, picture] = artwork(item);
  if (picture) {
    // The face colour goes into the framed picture, so hover needs another photo. The canvas knows
    // the image only by name; the tile holds the object so that the image lives as long as it is
    // shown.
    tile.photo = framed_photo(source, *picture, g.box, colours.face);
    tk.eval({c, "create", "image", g.box_x, g.box_y, "-anchor", "nw", "-image", tile.photo->name()});
  } else {
    tile.photo.reset();
    if (template_tile)
      tk.eval({c, "create", "text", 145, 175, "-text", "模版示意图", "-fill", colours.placeholder, "-font",
               ui::Obj::list({family, 11})});
  }
}

void MockupBrowser::State::hover_tile(size_t index) {
  paint_tile(index, true);
  if (is_template_record(tiles.at(index).item)) schedule_preview(tiles[index].item);
}

void MockupBrowser::State::leave_tile(size_t index) {
  paint_tile(index, false);
  hide_preview();
}

void MockupBrowser::State::click_tile(size_t index) {
  // A copy, because entering a group renders again and clears `tiles`, which would leave a
  // reference dangling.
  const ojson item = tiles.at(index).item;
  if (is_template_record(item)) {
    open_template(item, false);
    return;
  }
  enter_group(record_text(item, "group"));
}

}  // namespace kestrune::mockups
