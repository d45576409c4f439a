#include "mockups/mockup_browser.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "catalog/entry_catalog.h"
#include "core/atomic_json.h"
#include "core/error.h"
#include "core/file_error.h"
#include "core/state_file_read.h"
#include "generation/imaging/picture_workers.h"
#include "mockup_core/host_session.h"
#include "mockup_core/mockup_client.h"
#include "mockup_core/mockup_products.h"
#include "mockup_core/personal_templates.h"
#include "mockups/browser_refresh.h"
#include "mockups/host_events.h"
#include "mockups/template_opening.h"
#include "platform/machine_id.h"
#include "platform/paths.h"
#include "platform/process_tree.h"
#include "platform/threads.h"
#include "records/client_messages.h"
#include "records/random_id.h"
#include "service/install_layout.h"
#include "ui/photo.h"
#include "widgets/auto_scrollbar.h"
#include "widgets/rounded_panel.h"
#include "widgets/widget_support.h"

namespace kestrune::mockups {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPhotoCacheLimit = 400;
constexpr int kPictureThreads = 2;
// How many ticks an ended host's output may take to reach its end (the keeper
// ends whatever else held it at once).
constexpr int kEndedTicksForLastLines = 8;

struct TileGeometry {
  int width, height;
  int title_x, title_y, title_wrap;
  int box, box_x, box_y;
};
constexpr TileGeometry kTemplateTile{TEMPLATE_TILE_WIDTH, TEMPLATE_TILE_HEIGHT, 14, 14, 260, TEMPLATE_BOX, 14, 44};
constexpr TileGeometry kProductTile{PRODUCT_TILE_WIDTH, PRODUCT_TILE_HEIGHT, 18, 22, 132, PRODUCT_BOX, 190, 11};

// The cache key of a local picture, apart from every preview address.
std::string local_source(const fs::path& file) { return "file:" + file.string(); }

}  // namespace

struct MockupBrowser::State {
  ui::Tk& tk;
  Services services;
  ui::Mailbox mailbox;
  std::weak_ptr<State> self;

  std::string path, header, back_button, local_button, custom_button, heading, refresh_button, status_var,
      status_label, area, canvas, scroll, cards, cards_window, command;
  std::vector<std::string> buttons;

  std::vector<ojson> items;
  std::optional<std::string> group;
  std::string host_frame;  // a frame shown instead of the tiles ("" when none)
  bool loading = false;
  // One check, one download, one local and one custom import at a time.
  bool opening = false;
  bool transferring = false;
  bool importing = false;
  bool personal_importing = false;
  // The pending or download page while one is shown as `host_frame`.
  struct Page {
    std::string frame, label, button, import_button;
    ojson item;
    fs::path root;
    bool download = false;
  };
  std::optional<Page> page;
  unsigned long page_serial = 0;
  std::optional<std::string> theme;
  std::optional<fs::path> theme_path;

  struct Tile {
    std::string canvas;
    ojson item;
    std::shared_ptr<ui::Photo> photo;
  };
  std::vector<Tile> tiles;
  std::vector<std::string> tile_paths;
  unsigned long tile_serial = 0;
  int last_columns = 0;

  // Shared with the preview loader, which must never hold the page itself.
  std::shared_ptr<ArtCache> art_cache = std::make_shared<ArtCache>();
  std::set<std::string> art_loading;
  // Framed photos by source, side, face colour: a repaint with nothing
  // changed makes no new picture.
  std::map<std::string, std::shared_ptr<ui::Photo>> framed;

  std::string preview_toplevel;
  std::optional<ui::Photo> preview_photo;
  ui::TimerId preview_job = 0;
  ui::TimerId theme_job = 0;
  ui::TimerId refresh_job = 0;

  // The template host of the current start; each start replaces them all.
  std::string native_surface;
  platform::Process process;
  std::unique_ptr<platform::ProcessTree> host_owner;
  std::shared_ptr<HostEventQueue> host_events;
  std::optional<fs::path> host_status_path;
  std::optional<HostEvent> last_host_event;
  std::string host_error;
  bool host_ready = false;
  double host_started = 0;
  platform::Process stopped_host;
  // Status files of hosts already stopped, deleted by the next stop once
  // their hosts can no longer write them.
  std::vector<fs::path> stopped_status_files;
  unsigned long host_serial = 0;
  int ended_ticks = 0;  // ticks that saw the host ended before its output did

  // Last: joined first when the page goes, while everything its jobs reach
  // (the cache, the mailbox's state) still stands.
  imaging::PictureWorkers pictures{kPictureThreads, "mockup-pictures"};

  State(ui::Tk& t, Services s)
      : tk(t), services(std::move(s)), mailbox(services.post ? services.post : ui::Mailbox::PostFn([](auto) {})) {}

  bool light() const { return services.theme && services.theme() == "light"; }
  std::string theme_name() const {
    const std::string t = services.theme ? services.theme() : std::string();
    return t.empty() ? "dark" : t;
  }
  std::string bg() const {
    if (services.workspace_background) {
      const std::string colour = services.workspace_background();
      if (!colour.empty()) return colour;
    }
    const std::string root = services.palette ? services.palette("root") : std::string();
    return root.empty() ? (light() ? "#ececec" : "#1b1b1b") : root;
  }
  bool exists(const std::string& w) { return tk.eval({"winfo", "exists", w}) == "1"; }

  void set_status(const std::string& text) { tk.eval({"set", status_var, text}); }
  std::string status() { return tk.eval({"set", status_var}); }

  // Calls a member on the Tk thread later, while the page still lives.
  template <class Fn>
  static void arrive(const ui::Mailbox::Sender& sender, const std::weak_ptr<State>& weak, Fn fn) {
    sender.post([weak, fn = std::move(fn)]() mutable {
      if (auto st = weak.lock()) fn(*st);
    });
  }

  // ---- refresh ---------------------------------------------------------

  void refresh() {
    if (loading) return;
    loading = true;
    if (host_frame.empty()) set_status(STATUS_REFRESHING);
    platform::spawn_daemon("mockup-catalog", [base = service_base(), fetch = catalog_fn(), root = template_root_fn(),
                                              sender = mailbox.sender(), weak = self] {
      RefreshResult result = refresh_catalog(base, fetch, root);
      arrive(sender, weak, [result = std::move(result)](State& st) mutable { st.refresh_done(std::move(result)); });
    });
  }

  void refresh_done(RefreshResult result) {
    loading = false;
    const bool failed = result.outcome != RefreshOutcome::fetched;
    // Without an answer the catalogue last fetched in this session stays;
    // before any, the installed templates are offered.
    if (!failed || items.empty()) items = std::move(result.items);
    art_loading.clear();
    if (!host_frame.empty()) return;
    if (failed) {
      set_status(refresh_failure_status(result.outcome));
    } else {
      bool skipped = false;
      tile_entries(items, {}, {}, {}, std::nullopt, &skipped);
      std::string text = group ? STATUS_CHOOSE_TEMPLATE : STATUS_CHOOSE_PRODUCT;
      if (skipped) text += std::string("（") + STATUS_SKIPPED_ENTRIES + "）";
      set_status(text);
    }
    render();
  }

  // ---- tiles ---------------------------------------------------------------

  std::vector<ojson> custom_templates() {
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

  void render() {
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
      const std::string tile = cards + ".t" + std::to_string(++tile_serial);
      tk.eval({"canvas", tile, "-width", g.width, "-height", g.height, "-borderwidth", 0, "-highlightthickness", 0,
               "-cursor", "hand2"});
      if (record_flag(entry, "personal"))
        tk.eval({"bind", tile, "<Button-3>", ui::Obj::list({command, "right", static_cast<long long>(index)})});
      tk.eval({"bind", tile, "<Button-1>", ui::Obj::list({command, "click", static_cast<long long>(index)})});
      tk.eval({"bind", tile, "<Enter>", ui::Obj::list({command, "enter", static_cast<long long>(index)})});
      tk.eval({"bind", tile, "<Leave>", ui::Obj::list({command, "leave", static_cast<long long>(index)})});
      tiles.push_back(Tile{tile, entry, nullptr});
      tile_paths.push_back(tile);
      paint_tile(index, false);
    }
    if (entries.empty()) set_status(STATUS_EMPTY);
    layout(std::max(MIN_LAYOUT_WIDTH, widgets::winfo_int(tk, "width", canvas)));
  }

  void layout(int width) {
    const int next = browser_columns(width, group.has_value());
    tk.eval({canvas, "itemconfigure", cards_window, "-width", std::max(MIN_LAYOUT_WIDTH, width)});
    for (size_t i = 0; i < tiles.size(); ++i)
      tk.eval({"grid", tiles[i].canvas, "-row", static_cast<long long>(i / next), "-column",
               static_cast<long long>(i % next), "-sticky", "nw", "-padx", 5, "-pady", 8});
    for (int c = 0; c < std::max(next, last_columns); ++c) tk.eval({"grid", "columnconfigure", cards, c, "-weight", 0});
    last_columns = next;
  }

  void enter_group(const std::string& name) {
    group = name;
    set_status(STATUS_GROUP_OPENED);
    tk.eval({canvas, "yview", "moveto", 0});
    render();
  }

  void back() {
    if (!host_frame.empty()) {
      if (process && process->running()) {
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

  // ---- painting --------------------------------------------------------------

  // The record's own picture on this computer: `image`, else `local_image`,
  // in the entrance picture folders.
  std::optional<fs::path> local_picture(const ojson& item) const {
    // A custom template's cover is a file of this computer's own folder,
    // named by its full path: the listing keeps no other.
    if (record_flag(item, "personal")) {
      const std::string cover = record_text(item, "local_image");
      if (cover.empty()) return std::nullopt;
      return fs::path(cover);
    }
    std::string local = record_text(item, "image");
    if (local.empty()) local = record_text(item, "local_image");
    if (local.empty() || !services.catalog) return std::nullopt;
    return services.catalog->asset_path(local);
  }

  std::function<std::string()> service_base() const {
    if (services.base_url) return services.base_url;
    return [] { return base_url(); };
  }

  // The picture of a record at hand now, or none; starts the loads it lacks.
  std::pair<std::string, std::shared_ptr<const vips::VImage>> artwork(const ojson& item) {
    const std::string address = record_text(item, "preview");
    if (!address.empty()) {
      if (auto picture = art_cache->find(address)) return {address, picture};
      if (!art_loading.count(address)) {
        art_loading.insert(address);
        start_remote_load(address);
      }
    }
    const std::optional<fs::path> file = local_picture(item);
    if (!file) return {};
    const std::string source = local_source(*file);
    if (auto picture = art_cache->find(source)) return {source, picture};
    if (!art_loading.count(source)) {
      art_loading.insert(source);
      start_local_load(source, *file);
    }
    return {};
  }

  void start_remote_load(const std::string& address) {
    pictures.submit([address, base = service_base(), sender = mailbox.sender(), weak = self] {
      std::shared_ptr<const vips::VImage> picture;
      try {
        picture = cached_picture_of_bytes(fetch_picture(preview_address(base(), address)));
      } catch (...) {
        // A picture that does not come leaves the tile as it is.
        return;
      }
      arrive(sender, weak, [address, picture](State& st) { st.art_arrived(address, picture); });
    });
  }

  void start_local_load(const std::string& source, const fs::path& file) {
    pictures.submit([source, file, sender = mailbox.sender(), weak = self] {
      std::shared_ptr<const vips::VImage> picture;
      try {
        picture = cached_picture_of_file(file);
      } catch (...) {
        return;
      }
      arrive(sender, weak, [source, picture](State& st) { st.art_arrived(source, picture); });
    });
  }

  void art_arrived(const std::string& source, std::shared_ptr<const vips::VImage> picture) {
    art_cache->put(source, std::move(picture));
    for (size_t i = 0; i < tiles.size(); ++i) {
      const ojson& item = tiles[i].item;
      const std::optional<fs::path> local = local_picture(item);
      const bool shows = record_text(item, "preview") == source || (local && local_source(*local) == source);
      if (shows && exists(tiles[i].canvas)) paint_tile(i, false);
    }
  }

  std::shared_ptr<ui::Photo> framed_photo(const std::string& source, const vips::VImage& picture, int side,
                                          const std::string& face) {
    const std::string key = source + "\n" + std::to_string(side) + face;
    if (auto it = framed.find(key); it != framed.end()) return it->second;
    if (framed.size() >= kPhotoCacheLimit) {
      // Photos no tile shows any more go first.
      for (auto it = framed.begin(); it != framed.end();) it = it->second.use_count() == 1 ? framed.erase(it) : ++it;
    }
    const imaging::RgbaPicture rgba = frame_picture(picture, side, face);
    auto photo = std::make_shared<ui::Photo>(ui::Photo::from_rgba(tk, rgba.width, rgba.height, rgba.rgba));
    framed.emplace(key, photo);
    return photo;
  }

  void paint_tile(size_t index, bool hover) {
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
    widgets::create_smooth_polygon(tk, c, widgets::RoundedPanel::rounded_points(2, 2, g.width - 2, g.height - 2, 11),
                                   {"-fill", colours.face, "-outline", ""});
    const std::string family = tk.ui_font_family();
    tk.eval({c, "create", "text", g.title_x, g.title_y, "-anchor", "nw", "-text", record_text(item, "title"), "-fill",
             colours.title, "-font", ui::Obj::list({family, 12, "bold"}), "-width", g.title_wrap});
    if (!template_tile) {
      tk.eval({c, "create", "text", 18, 49, "-anchor", "nw", "-text", "选择模版", "-fill", colours.prompt, "-font",
               ui::Obj::list({family, 9}), "-width", 132});
      tk.eval({c, "create", "oval", 17, 86, 47, 116, "-fill", colours.circle, "-outline", ""});
      tk.eval({c, "create", "text", 32, 101, "-text", "→", "-fill", colours.arrow, "-font",
               ui::Obj::list({family, 15, "bold"})});
    }
    auto [source, picture] = artwork(item);
    if (picture) {
      tile.photo = framed_photo(source, *picture, g.box, colours.face);
      tk.eval({c, "create", "image", g.box_x, g.box_y, "-anchor", "nw", "-image", tile.photo->name()});
    } else {
      tile.photo.reset();
      if (template_tile)
        tk.eval({c, "create", "text", 145, 175, "-text", "模版示意图", "-fill", colours.placeholder, "-font",
                 ui::Obj::list({family, 11})});
    }
  }

  void hover_tile(size_t index) {
    paint_tile(index, true);
    if (is_template_record(tiles.at(index).item)) schedule_preview(tiles[index].item);
  }

  void leave_tile(size_t index) {
    paint_tile(index, false);
    hide_preview();
  }

  void click_tile(size_t index) {
    const ojson item = tiles.at(index).item;
    if (is_template_record(item)) {
      open_template(item, false);
      return;
    }
    enter_group(record_text(item, "group"));
  }

  // ---- preview -----------------------------------------------------------------

  void schedule_preview(const ojson& item) {
    hide_preview();
    if (!services.timers) return;
    preview_job = services.timers->after(PREVIEW_DELAY, [weak = self, item] {
      if (auto st = weak.lock()) st->preview(item);
    });
  }

  void preview(const ojson& item) {
    preview_job = 0;
    const std::string address = record_text(item, "preview");
    std::string local;
    if (address.empty()) {
      // No address sends no request: the tile's own picture serves, as on the tile.
      const std::optional<fs::path> file = local_picture(item);
      if (!file) return;
      local = file->string();
    }
    // The cache is looked up on the worker: the loader may run while tiles fill it.
    pictures.submit([address, local, base = service_base(), cache = art_cache, sender = mailbox.sender(),
                     weak = self] {
      std::shared_ptr<imaging::RgbaPicture> shown;
      try {
        const std::string source = address.empty() ? local_source(local) : address;
        std::shared_ptr<const vips::VImage> picture = cache->find(source);
        if (!picture)
          picture = address.empty() ? cached_picture_of_file(local)
                                    : cached_picture_of_bytes(fetch_picture(preview_address(base(), address)));
        shown = std::make_shared<imaging::RgbaPicture>(preview_picture(*picture));
      } catch (...) {
        // A preview that cannot be had shows nothing.
        return;
      }
      arrive(sender, weak, [shown](State& st) { st.show_preview(*shown); });
    });
  }

  void show_preview(const imaging::RgbaPicture& picture) {
    if (tk.eval({"winfo", "ismapped", path}) != "1" || !host_frame.empty()) return;
    const std::string xy = tk.eval({"winfo", "pointerxy", path});
    const auto space = xy.find(' ');
    if (space == std::string::npos) return;
    const int x = std::stoi(xy.substr(0, space)), y = std::stoi(xy.substr(space + 1));
    const std::string under = tk.eval({"winfo", "containing", "-displayof", path, x, y});
    if (under.empty() || under.rfind(cards, 0) != 0) return;
    hide_preview();
    preview_toplevel = path + ".preview" + std::to_string(++tile_serial);
    tk.eval({"toplevel", preview_toplevel});
    tk.eval({"wm", "overrideredirect", preview_toplevel, 1});
    preview_photo.emplace(ui::Photo::from_rgba(tk, picture.width, picture.height, picture.rgba));
    tk.eval({"label", preview_toplevel + ".picture", "-image", preview_photo->name(), "-borderwidth", 1});
    tk.eval({"pack", preview_toplevel + ".picture"});
    const int sw = widgets::winfo_int(tk, "screenwidth", path), sh = widgets::winfo_int(tk, "screenheight", path);
    const ScreenPoint at = preview_position(x, y, picture.width, picture.height, sw, sh);
    tk.eval({"wm", "geometry", preview_toplevel, "+" + std::to_string(at.x) + "+" + std::to_string(at.y)});
    tk.eval({"bind", preview_toplevel, "<Leave>", ui::Obj::list({command, "unpreview"})});
  }

  void hide_preview() {
    if (preview_job) {
      if (services.timers) services.timers->cancel(preview_job);
      preview_job = 0;
    }
    if (!preview_toplevel.empty()) {
      try {
        if (exists(preview_toplevel)) tk.eval({"destroy", preview_toplevel});
      } catch (...) {
        // Gone with its master already.
      }
      preview_toplevel.clear();
    }
    preview_photo.reset();
  }

  // ---- theme -------------------------------------------------------------------

  void watch_theme() {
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

  void arm_theme_watch() {
    if (!services.timers) return;
    theme_job = services.timers->after(THEME_CHECK_PERIOD, [weak = self] {
      auto st = weak.lock();
      if (!st) return;
      st->theme_job = 0;
      // Re-armed first: one failed pass (a theme file that cannot be written)
      // must not end the page's following of the look.
      st->arm_theme_watch();
      st->watch_theme();
    });
  }

  void close() {
    stop_host();
    hide_preview();
  }

  // ---- template host -----------------------------------------------------------

  ui::Timers* host_timers() const { return services.host_timers ? services.host_timers : services.timers; }
  double now() const {
    if (services.clock) return services.clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  fs::path program_dir() const { return services.program_dir ? services.program_dir() : platform::runtime_dir(); }

  // The frame goes and the tiles come back where they were.
  void drop_host_frame() {
    forget_shown_frame();
    tk.eval({"grid", canvas, "-row", 0, "-column", 0, "-sticky", "nsew"});
  }

  // A failed opening: the host ends, the tiles return, the user is told.
  void opening_failed(const std::exception_ptr& failure) {
    std::string message;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "未知错误";
    }
    stop_host();
    drop_host_frame();
    if (services.dialogs) services.dialogs->error(HOST_OPEN_FAILED_TITLE, message);
  }

  void launch(const ojson& item, const fs::path& root, const fs::path& target) {
    tk.eval({heading, "configure", "-text", record_text(item, "title")});
    try {
      const fs::path program = program_dir();
      try {
        service::verify_mockup_manifest(program, true);
      } catch (const service::MockupIntegrityError&) {
        throw Error(HOST_INTEGRITY_FAILED);
      } catch (const FileError&) {
        throw Error(HOST_INTEGRITY_FAILED);
      }
      const fs::path host = service::helper_executable(program, service::MOCKUP_HOST_PROGRAM);
      std::error_code ec;
      if (!fs::is_regular_file(host, ec)) throw Error(HOST_MISSING);
      const std::vector<std::string> command{host.string()};
      stop_host();
      process.reset();
      tk.eval({"grid", "remove", canvas});
      const std::string frame = area + ".host" + std::to_string(++host_serial);
      tk.eval({"frame", frame, "-background", bg(), "-borderwidth", 0, "-highlightthickness", 0});
      host_frame = frame;
      native_surface = frame;
      tk.eval({"grid", "propagate", frame, 0});
      tk.eval({"pack", "propagate", frame, 0});
      layout_host_surface();
      set_status(HOST_PREPARING);
      if (ui::Timers* timers = host_timers()) {
        timers->after_idle([weak = self, item, root, target, command, frame] {
          if (auto st = weak.lock()) st->start_host_when_mapped(item, root, target, command, frame, 0);
        });
      }
    } catch (...) {
      opening_failed(std::current_exception());
    }
  }

  bool layout_host_surface() {
    if (host_frame.empty() || host_frame != native_surface) return false;
    if (!exists(host_frame) || tk.eval({"winfo", "ismapped", area}) != "1") return false;
    if (tk.eval({"winfo", "manager", host_frame}) == "grid") tk.eval({"grid", "forget", host_frame});
    tk.eval({"place", host_frame, "-x", 0, "-y", 0, "-relwidth", 1, "-relheight", 1, "-width", 0, "-height", 0});
    tk.eval({"raise", host_frame});
    return tk.eval({"winfo", "ismapped", host_frame}) == "1" && widgets::winfo_int(tk, "width", host_frame) > 20 &&
           widgets::winfo_int(tk, "height", host_frame) > 20;
  }

  void start_host_when_mapped(const ojson& item, const fs::path& root, const fs::path& target,
                              const std::vector<std::string>& command, const std::string& frame, int attempt) {
    if (host_frame != frame || !exists(frame)) return;
    try {
      layout_host_surface();
      tk.eval({"update", "idletasks"});
      if (!layout_host_surface()) {
        if (attempt >= SURFACE_RETRIES) throw Error(HOST_SURFACE_FAILED);
        host_timers()->after(SURFACE_RETRY_DELAY, [weak = self, item, root, target, command, frame, attempt] {
          if (auto st = weak.lock()) st->start_host_when_mapped(item, root, target, command, frame, attempt + 1);
        });
        return;
      }
      theme_path = root / "theme.txt";
      atomic_write_bytes(*theme_path, theme_name());
      host_status_path = root / (".runtime_" + random_uuid_hex() + ".json");
      ojson request = ojson::object();
      request["status_file"] = host_status_path->string();
      request["item"] = item;
      request["package"] = target.string();
      request["root"] = root.string();
      request["base_url"] = host_base_url(service_base());
      request["parent_hwnd"] = std::stoull(tk.eval({"winfo", "id", host_frame}), nullptr, 0);
      request["parent_pid"] = static_cast<long long>(::getpid());
      request["theme"] = theme_name();
      request["theme_file"] = theme_path->string();
      // Non-ASCII text stays raw UTF-8: dump's default writes no escapes.
      const std::string line = request.dump() + "\n";
      last_host_event.reset();
      host_error.clear();
      stopped_host.reset();
      auto queue = std::make_shared<HostEventQueue>();
      host_events = queue;
      host_ready = false;
      ended_ticks = 0;
      host_started = now();
      host_owner = std::make_unique<platform::ProcessTree>(program_dir() / platform::KEEPER_PROGRAM);
      process = host_owner->start(command);
      host_owner->attach(process);
      write_launch_line(process->stdin_fd(), line);
      process->close_stdin();
      const int output = process->take_stdout();
      platform::spawn_daemon("mockup-host-events", [output, queue] { read_host_events(output, *queue); });
      set_status(HOST_LOADING);
      schedule_check(process);
    } catch (...) {
      opening_failed(std::current_exception());
    }
  }

  void schedule_check(const platform::Process& expected) {
    host_timers()->after(HOST_TICK, [weak = self, expected] {
      if (auto st = weak.lock()) st->check_host(expected);
    });
  }

  void take_status_file() {
    std::optional<std::string> text;
    try {
      text = read_file_bytes(*host_status_path);
    } catch (...) {
      return;  // not readable now: the next tick reads again
    }
    if (!text) return;  // not written yet
    HostEvent value = HostEvent::parse(*text, nullptr, false);
    if (value.is_discarded()) return;  // half written, or not UTF-8 JSON
    if (last_host_event && *last_host_event == value) return;
    last_host_event = value;
    host_events->push(std::move(value));
  }

  // What a tick's reports leave behind: only the last status text and the
  // last error are worded and shown, so a burst of reports costs one wording.
  struct TickOutcome {
    std::optional<std::string> status;  // a fixed text, or a host message to word
    bool status_is_host_text = false;
    std::optional<std::string> error;  // a host message to word
  };

  void handle_event(const HostEvent& event, TickOutcome& out) {
    // Reports of other shapes are not the host's; they change nothing.
    if (!event.is_object()) return;
    const auto stage = event.find("stage");
    const bool has_stage = stage != event.end() && stage->is_string();
    if (has_stage && stage->get<std::string>() == "ready") {
      const bool proven = host_ready_proof(event);
      if (proven) host_ready = true;
      out.status = proven ? HOST_LOADED : HOST_VIEW_UNCONFIRMED;
      out.status_is_host_text = false;
      return;
    }
    const auto message = event.find("message");
    if (message == event.end() || !message->is_string() || message->get<std::string>().empty()) return;
    out.status = message->get<std::string>();
    out.status_is_host_text = true;
    if (has_stage && stage->get<std::string>() == "error") out.error = *out.status;
  }

  void apply(const TickOutcome& out) {
    // The host's own words may hold addresses or keys: the public wording
    // shows, as a status text (the error wording would speak of image work).
    auto worded = [](const std::string& text) { return public_message(text, {}, false); };
    if (out.error) {
      const std::string text = worded(*out.error);
      if (!text.empty()) host_error = text;
    }
    if (!out.status) return;
    const std::string text = out.status_is_host_text ? worded(*out.status) : *out.status;
    if (!text.empty()) set_status(text);
  }

  void check_host(const platform::Process& expected) {
    if (expected && expected != process) return;
    if (!native_surface.empty()) layout_host_surface();
    const std::shared_ptr<HostEventQueue> queue = host_events;
    if (queue && host_status_path) take_status_file();
    auto drain = [&] {
      if (!queue) return;
      TickOutcome outcome;
      while (auto event = queue->pop()) handle_event(*event, outcome);
      apply(outcome);
    };
    drain();
    std::optional<int> status;
    if (process) status = process->poll();
    if (!process || status) {
      // The last lines of a host that just ended may still be on their way
      // through the reader: its final report must not lose to "closed".
      if (process && queue && !queue->finished() && ended_ticks < kEndedTicksForLastLines) {
        ++ended_ticks;
        schedule_check(process);
        return;
      }
      drain();
      stop_host();
      if (host_status_path) remove_status_file(*host_status_path);
      const bool failed = process && status && *status != 0;
      if (!host_frame.empty()) {
        drop_host_frame();
        render();
      }
      set_status(!host_error.empty() ? host_error : failed ? std::string(HOST_CRASHED) : std::string(HOST_CLOSED));
      return;
    }
    if (!host_ready && now() - host_started > HOST_START_LIMIT_SECONDS) {
      host_error = HOST_TIMEOUT;
      set_status(host_error);
      stop_host();
    }
    schedule_check(process);
  }

  static void remove_status_file(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
    fs::remove(status_file_temporary(file), ignored);
  }

  void stop_host() {
    if (process && process == stopped_host) return;
    stopped_host = process;
    for (const fs::path& file : stopped_status_files) remove_status_file(file);
    stopped_status_files.clear();
    if (host_status_path && (process || host_owner)) stopped_status_files.push_back(*host_status_path);
    std::unique_ptr<platform::ProcessTree> tree = std::move(host_owner);
    try {
      platform::stop_tree(process, tree.get());
    } catch (const platform::PlatformError&) {
      // Without a tree (or one that failed) the host itself still goes.
      try {
        if (process && process->running()) process->terminate();
      } catch (const std::system_error&) {
      }
    }
  }

  // ---- opening a template --------------------------------------------------------

  std::string text_colour() const {
    const std::string text = services.palette ? services.palette("text") : std::string();
    return text.empty() ? (light() ? "#1b1b1b" : "#e8e8e8") : text;
  }
  std::function<fs::path()> template_root_fn() const {
    if (services.template_root) return services.template_root;
    return [] { return cache_root(); };
  }
  std::function<std::vector<ojson>()> catalog_fn() const {
    if (services.fetch_catalog) return services.fetch_catalog;
    return [] { return fetch_catalog(); };
  }
  std::function<std::optional<std::string>()> machine_fn() const {
    if (services.machine_id) return services.machine_id;
    return [] { return platform::machine_id(); };
  }

  // A rejection's own sentence; any other failure (a file, the network, an
  // archive) in the general sentence, never with a path or an address.
  static std::string failure_text(const std::exception_ptr& failure, const char* general) {
    try {
      std::rethrow_exception(failure);
    } catch (const TemplateRejection& rejection) {
      if (is_no_service(failure)) return NO_SERVICE_NEEDED;
      return rejection.message();
    } catch (...) {
      return general;
    }
  }

  // The frame shown instead of the tiles goes; the tiles stay hidden.
  void forget_shown_frame() {
    if (!host_frame.empty() && exists(host_frame)) tk.eval({"destroy", host_frame});
    host_frame.clear();
    page.reset();
  }

  void open_template(const ojson& item, bool auto_download) {
    const OpenStep step = open_step(item);
    if (step == OpenStep::launch_local) {
      if (!host_frame.empty() || opening) return;
      const fs::path file(record_text(item, "local_path"));
      check_then_launch(item, file.parent_path(), file, [](State& st) {
        st.set_status(PERSONAL_CHANGED);
        if (st.services.dialogs) st.services.dialogs->error(HOST_OPEN_FAILED_TITLE, PERSONAL_CHANGED);
      });
      return;
    }
    hide_preview();
    if (!host_frame.empty() || opening) return;
    if (step == OpenStep::pending_page) {
      pending_page(item);
      return;
    }
    fs::path root;
    try {
      root = template_root_fn()();
    } catch (...) {
      if (services.dialogs)
        services.dialogs->error(FOLDER_ERROR_TITLE, failure_text(std::current_exception(), MSG_FOLDER));
      return;
    }
    check_then_launch(item, root, package_path(root, item),
                      [item, root, auto_download](State& st) { st.download_page(item, root, auto_download); });
  }

  // A template runs only as the bytes that were checked when it came to this
  // computer: the whole file is read for the digest recorded then, never on
  // the Tk thread. `differs` runs when the bytes do not match.
  void check_then_launch(const ojson& item, const fs::path& root, const fs::path& target,
                         std::function<void(State&)> differs) {
    opening = true;
    set_status(STATUS_CHECKING);
    platform::spawn_daemon("mockup-check", [item, root, target, digest = record_text(item, "sha256"),
                                            differs = std::move(differs), sender = mailbox.sender(), weak = self] {
      const bool valid = package_valid(target, digest);
      arrive(sender, weak, [item, root, target, valid, differs](State& st) {
        st.opening = false;
        if (valid) st.launch(item, root, target);
        else differs(st);
      });
    });
  }

  Page& show_page(const ojson& item, const fs::path& root, bool download) {
    tk.eval({"grid", "remove", canvas});
    const std::string panel = bg();
    Page p{.item = item, .root = root, .download = download};
    p.frame = area + ".page" + std::to_string(++page_serial);
    tk.eval({"frame", p.frame, "-background", panel, "-borderwidth", 0, "-highlightthickness", 0});
    tk.eval({"grid", p.frame, "-row", 0, "-column", 0, "-sticky", "nsew"});
    host_frame = p.frame;
    tk.eval({heading, "configure", "-text", record_text(item, "title")});
    set_status("");
    p.label = p.frame + ".text";
    tk.eval({"label", p.label, "-text", PAGE_NEEDS_DOWNLOAD, "-background", panel, "-foreground", text_colour(),
             "-font", ui::Obj::list({tk.ui_font_family(), 12}), "-padx", 24, "-pady", download ? 20 : 30});
    if (download) tk.eval({p.label, "configure", "-wraplength", 460});
    tk.eval({"pack", p.label});
    p.button = p.frame + ".first";
    tk.eval({"ttk::button", p.button, "-style", "Accent.TButton", "-text", PAGE_DOWNLOAD_BUTTON});
    tk.eval({"pack", p.button, "-pady", 12});
    tk.eval({p.button, "configure", "-command", ui::Obj::list({command, "page", p.frame, "first"})});
    p.import_button = p.frame + ".import";
    tk.eval({"ttk::button", p.import_button, "-style", "Accent.TButton", "-text", PAGE_IMPORT_BUTTON, "-command",
             ui::Obj::list({command, "page", p.frame, "import"})});
    tk.eval({"pack", p.import_button, "-pady", 8});
    page = std::move(p);
    return *page;
  }

  void pending_page(const ojson& item) { show_page(item, {}, false); }

  void download_page(const ojson& item, const fs::path& root, bool auto_start) {
    const std::string frame = show_page(item, root, true).frame;
    if (auto_start && services.timers) {
      services.timers->after_idle([weak = self, frame] {
        auto st = weak.lock();
        if (st && st->page && st->page->frame == frame) st->start();
      });
    }
  }

  // The buttons of a shown page; a press on a page already gone does nothing.
  void page_command(const std::string& frame, const std::string& what) {
    if (!page || page->frame != frame) return;
    if (what == "import") {
      import_local(page->item);
    } else if (what == "first") {
      if (page->download) start();
      else retry();
    }
  }

  void set_page_text(const std::string& label, const std::string& text) {
    if (exists(label)) tk.eval({label, "configure", "-text", text});
  }

  void retry() {
    const Page& p = *page;
    tk.eval({p.button, "configure", "-state", "disabled"});
    set_page_text(p.label, PAGE_FETCHING);
    platform::spawn_daemon("mockup-retry", [fetch = catalog_fn(), catalogue = services.catalog, opened = p.item,
                                            frame = p.frame, label = p.label, button = p.button,
                                            sender = mailbox.sender(), weak = self] {
      std::vector<ojson> fetched;
      std::optional<ojson> match;
      bool no_service = false;
      try {
        fetched = fetch();
        std::vector<catalog::MockupEntrance> entrances;
        if (catalogue) {
          // The tables are swapped whole under the catalogue's lock: the Tk
          // thread's readers keep the tables they hold.
          catalogue->reload_entry_catalog_if_changed();
          entrances = catalogue->tables()->catalog_mockup_entrances;
        }
        const std::string entry = record_text(opened, "entry_id");
        for (const ojson& record : merge_entrances(fetched, entrances)) {
          if (record_flag(record, "pending")) continue;
          const bool same = entry.empty() ? opened.contains("id") && record.contains("id") && record["id"] == opened["id"]
                                          : record_text(record, "entry_id") == entry;
          if (same) {
            match = record;
            break;
          }
        }
      } catch (...) {
        // Any other failure reads as a template not published yet.
        no_service = is_no_service(std::current_exception());
        fetched.clear();
        match.reset();
      }
      arrive(sender, weak, [frame, label, button, fetched = std::move(fetched), match, no_service](State& st) mutable {
        if (!st.exists(frame)) return;
        if (!match) {
          st.set_page_text(label, no_service ? NO_SERVICE_NEEDED : PAGE_UNPUBLISHED);
          st.tk.eval({button, "configure", "-state", "normal"});
          return;
        }
        st.items = std::move(fetched);
        st.forget_shown_frame();
        st.open_template(*match, true);
      });
    });
  }

  void start() {
    if (importing || transferring || !page || !page->download) return;
    const Page& p = *page;
    transferring = true;
    tk.eval({p.button, "configure", "-state", "disabled"});
    auto download_fn = services.download;
    if (!download_fn)
      download_fn = [](const fs::path& root, const ojson& item, const DownloadProgress& progress) {
        return download(root, item, progress);
      };
    platform::spawn_daemon("mockup-download", [download_fn, item = p.item, root = p.root, frame = p.frame,
                                               label = p.label, button = p.button, sender = mailbox.sender(),
                                               weak = self] {
      // Only a changed text goes to the Tk thread: one report per received
      // piece would queue thousands of identical texts.
      auto shown = std::make_shared<std::string>();
      const DownloadProgress progress = [shown, label, sender, weak](std::uint64_t done, std::uint64_t total) {
        std::string text = download_progress_text(done, total);
        if (text == *shown) return;
        *shown = text;
        arrive(sender, weak, [label, text](State& st) { st.set_page_text(label, text); });
      };
      std::optional<fs::path> installed;
      std::string error;
      try {
        installed = download_fn(root, item, progress);
      } catch (...) {
        error = failure_text(std::current_exception(), DOWNLOAD_FAILED);
      }
      arrive(sender, weak, [item, root, frame, label, button, installed, error](State& st) {
        st.transferring = false;
        if (!st.exists(frame)) return;
        if (!installed) {
          st.set_page_text(label, error);
          st.tk.eval({button, "configure", "-state", "normal"});
          return;
        }
        st.forget_shown_frame();
        st.launch(item, root, *installed);
      });
    });
  }

  // ---- imports -------------------------------------------------------------------

  std::optional<fs::path> choose(const char* title, const ui::FileType& type) {
    if (!services.dialogs) return std::nullopt;
    std::optional<fs::path> chosen = services.dialogs->choose_file(title, {}, {type});
    if (!chosen || chosen->empty()) return std::nullopt;
    return chosen;
  }

  void import_local(const std::optional<ojson>& handed) {
    if (importing || transferring) return;
    if (!host_frame.empty() && process && process->running()) {
      if (services.dialogs) services.dialogs->info(IMPORT_HOST_RUNNING_TITLE, IMPORT_HOST_RUNNING);
      return;
    }
    const std::optional<fs::path> chosen = choose(IMPORT_CHOOSER_TITLE, {"加密模板包", {"*.zip"}});
    if (!chosen) return;
    importing = true;
    set_status(STATUS_IMPORTING);
    platform::spawn_daemon("mockup-import", [file = *chosen, handed, fetch = catalog_fn(), root_of = template_root_fn(),
                                             sender = mailbox.sender(), weak = self] {
      std::vector<ojson> list;
      ojson found;
      fs::path root, installed;
      std::string error;
      try {
        const ojson manifest = read_ready(file).manifest;
        list = fetch();
        auto same = [](const ojson& a, const ojson& b, const char* key) {
          return a.contains(key) && b.contains(key) && a[key] == b[key];
        };
        for (const ojson& record : list)
          if (same(record, manifest, "id") && same(record, manifest, "version")) {
            found = record;
            break;
          }
        if (found.is_null()) throw TemplateRejection(IMPORT_NOT_PUBLISHED);
        // A download page's import takes only its own template; a pending
        // entrance or the header takes any published one.
        if (handed && !record_flag(*handed, "pending") && !same(found, *handed, "id"))
          throw TemplateRejection(IMPORT_OTHER_ENTRANCE);
        root = root_of();
        installed = import_template_package(file, root, found);
      } catch (...) {
        error = failure_text(std::current_exception(), IMPORT_FAILED);
      }
      arrive(sender, weak, [list = std::move(list), found, root, installed, error](State& st) mutable {
        st.importing = false;
        if (!error.empty()) {
          st.set_status(error);
          if (st.services.dialogs) st.services.dialogs->error(IMPORT_FAILED_TITLE, error);
          return;
        }
        st.items = std::move(list);
        if (!st.host_frame.empty()) {
          if (st.process && st.process->running()) st.stop_host();
          st.forget_shown_frame();
        }
        if (const auto g = found.find("group"); g != found.end() && g->is_string()) st.group = g->get<std::string>();
        st.launch(found, root, installed);
      });
    });
  }

  void import_personal() {
    if (personal_importing) return;
    const std::optional<fs::path> chosen = choose(PERSONAL_CHOOSER_TITLE, {"模板ZIP", {"*.zip", "*.xwtemplate"}});
    if (!chosen) return;
    personal_importing = true;
    set_status(STATUS_PERSONAL_IMPORTING);
    platform::spawn_daemon("mockup-personal-import", [file = *chosen, root_of = template_root_fn(),
                                                      machine = machine_fn(), sender = mailbox.sender(), weak = self] {
      std::string error;
      try {
        const fs::path base = root_of();
        const std::optional<std::string> id = machine();
        if (!id) throw TemplateRejection(PERSONAL_NO_MACHINE);
        import_package(file, local_root(base, *id));
      } catch (...) {
        error = failure_text(std::current_exception(), PERSONAL_FAILED);
      }
      arrive(sender, weak, [error](State& st) {
        st.personal_importing = false;
        if (!error.empty()) {
          st.set_status(error);
          if (st.services.dialogs) st.services.dialogs->error(PERSONAL_FAILED_TITLE, error);
          return;
        }
        st.group = CUSTOM_GROUP;
        st.render();
        st.set_status(PERSONAL_IMPORTED);
      });
    });
  }

  // A picture cached under a file that was just rewritten must not show again.
  void forget_picture(const fs::path& file) {
    const std::string source = local_source(file);
    art_cache->forget(source);
    art_loading.erase(source);
    for (auto it = framed.begin(); it != framed.end();)
      it = it->first.rfind(source + "\n", 0) == 0 ? framed.erase(it) : ++it;
  }

  void choose_personal_cover(const ojson& item) {
    const std::optional<fs::path> chosen = choose(COVER_CHOOSER_TITLE, {"图片", {"*.png", "*.jpg", "*.jpeg", "*.webp"}});
    if (!chosen) return;
    try {
      const std::string cover = set_cover(item, *chosen);
      forget_picture(cover);
      if (const std::string shown = record_text(item, "local_image"); !shown.empty()) forget_picture(shown);
      render();
      set_status(COVER_SAVED);
    } catch (...) {
      if (services.dialogs)
        services.dialogs->error(COVER_FAILED_TITLE, failure_text(std::current_exception(), COVER_FAILED));
    }
  }
};

MockupBrowser::MockupBrowser(ui::Tk& tk, const std::string& parent, Services services)
    : state_(std::make_shared<State>(tk, std::move(services))) {
  State& s = *state_;
  s.self = state_;
  s.path = parent + ".browser";
  s.command = tk.unique_name("mockup_browser");
  tk.eval({"ttk::frame", s.path, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", "columnconfigure", s.path, 0, "-weight", 1});
  tk.eval({"grid", "rowconfigure", s.path, 2, "-weight", 1});

  s.header = s.path + ".header";
  tk.eval({"ttk::frame", s.header, "-style", "PS.Workspace.TFrame", "-padding", 16});
  tk.eval({"grid", s.header, "-row", 0, "-column", 0, "-sticky", "ew"});
  auto button = [&](const std::string& name, const char* text, const char* action) {
    const std::string b = s.header + "." + name;
    tk.eval({"ttk::button", b, "-style", "Accent.TButton", "-text", text, "-command", ui::Obj::list({s.command, action})});
    s.buttons.push_back(b);
    return b;
  };
  s.back_button = button("back", "← 返回上级", "back");
  tk.eval({"pack", s.back_button, "-side", "left"});
  s.local_button = button("local", "导入本地模板包", "import_local");
  tk.eval({"pack", s.local_button, "-side", "right", "-padx", 10});
  s.custom_button = button("custom", "导入定制模版包", "import_personal");
  tk.eval({"pack", s.custom_button, "-side", "right", "-padx", 8});
  s.heading = s.header + ".heading";
  tk.eval({"ttk::label", s.heading, "-text", PAGE_TITLE, "-style", "PS.WorkspaceTitle.TLabel"});
  tk.eval({"pack", s.heading, "-side", "left", "-padx", 18});
  s.refresh_button = button("refresh", "刷新模板", "refresh");
  tk.eval({"pack", s.refresh_button, "-side", "right"});

  s.status_var = tk.unique_name("mockup_browser_status");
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
  s.cards_window = tk.eval({s.canvas, "create", "window", 0, 0, "-window", s.cards, "-anchor", "nw"});

  std::weak_ptr<State> weak = state_;
  tk.create_command(s.command, [weak](const std::vector<std::string>& a) {
    auto st = weak.lock();
    if (!st || a.empty()) return std::string();
    const std::string& what = a[0];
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
  tk.eval({"bind", s.area, "<Map>", "+" + ui::Obj::list({"after", "idle", ui::Obj::list({"catch", ui::Obj::list({s.command, "surface"})})}).str()});
  tk.eval({"bind", s.cards, "<Configure>", ui::Obj::list({s.command, "scrollregion"})});
  tk.eval({"bind", s.canvas, "<Configure>", ui::Obj::list({s.command, "layout", "%w"})});
  // Only the page's own destruction, not a child's, ends it.
  tk.eval({"bind", s.path, "<Destroy>", "+" + ui::Obj::list({s.command, "destroy"}).str() + " %W"});

  s.render();
  if (s.services.timers) {
    s.refresh_job = s.services.timers->after(FIRST_REFRESH_DELAY, [weak] {
      if (auto st = weak.lock()) {
        st->refresh_job = 0;
        st->refresh();
      }
    });
  }
  s.arm_theme_watch();
}

MockupBrowser::~MockupBrowser() {
  State& s = *state_;
  s.mailbox.close();
  try {
    s.hide_preview();
    if (s.services.timers) {
      for (ui::TimerId id : {s.theme_job, s.refresh_job, s.preview_job})
        if (id) s.services.timers->cancel(id);
    }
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
  return state_->host_events ? state_->host_events->size() : 0;
}
std::optional<fs::path> MockupBrowser::host_status_path() const { return state_->host_status_path; }
void MockupBrowser::close() { state_->close(); }
void MockupBrowser::watch_theme() { state_->watch_theme(); }
std::string MockupBrowser::workspace_bg() const { return state_->bg(); }
void MockupBrowser::set_theme_file(const fs::path& file) { state_->theme_path = file; }
const std::vector<std::string>& MockupBrowser::tiles() const { return state_->tile_paths; }
const ojson& MockupBrowser::tile_item(size_t index) const { return state_->tiles.at(index).item; }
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
int MockupBrowser::columns() const { return state_->last_columns; }
bool MockupBrowser::loading() const { return state_->loading; }
void MockupBrowser::open_template(const ojson& item, bool auto_download) { state_->open_template(item, auto_download); }
void MockupBrowser::pending_page(const ojson& item) { state_->pending_page(item); }
void MockupBrowser::download_page(const ojson& item, const fs::path& root, bool auto_start) {
  state_->download_page(item, root, auto_start);
}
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
const std::vector<ojson>& MockupBrowser::items() const { return state_->items; }

}  // namespace kestrune::mockups
