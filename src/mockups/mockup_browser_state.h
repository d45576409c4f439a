#pragma once
// The template browser's state, shared by the sources of its parts: the page
// itself, its tiles, their pictures, the template host's frame, the pending
// and download pages, and the imports. Only those sources include it.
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
#include "imaging/picture_workers.h"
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

inline constexpr size_t kPhotoCacheLimit = 400;
inline constexpr int kPictureThreads = 2;
// How many ticks an ended host's output may take to reach its end (the keeper
// ends whatever else held it at once).
inline constexpr int kEndedTicksForLastLines = 8;

struct TileGeometry {
  int width, height;
  int title_x, title_y, title_wrap;
  int box, box_x, box_y;
};
inline constexpr TileGeometry kTemplateTile{TEMPLATE_TILE_WIDTH, TEMPLATE_TILE_HEIGHT, 14, 14, 260, TEMPLATE_BOX, 14, 44};
inline constexpr TileGeometry kProductTile{PRODUCT_TILE_WIDTH, PRODUCT_TILE_HEIGHT, 18, 22, 132, PRODUCT_BOX, 190, 11};

// The cache key of a local picture, apart from every preview address.
inline std::string local_source(const fs::path& file) { return "file:" + file.string(); }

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
  // Held weakly: the stopped keeper is reaped as soon as nothing else holds
  // its handle, not when the next template opens.
  std::weak_ptr<platform::ChildHandle> stopped_host;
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
  std::string theme_name() const;
  std::string bg() const;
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

  void refresh();
  void refresh_done(RefreshResult result);

  // ---- tiles ---------------------------------------------------------------

  std::vector<ojson> custom_templates();
  void render();
  void layout(int width);
  void enter_group(const std::string& name);
  void back();

  // ---- painting --------------------------------------------------------------

  // The record's own picture on this computer: `image`, else `local_image`,
  // in the entrance picture folders.
  std::optional<fs::path> local_picture(const ojson& item) const;
  std::function<std::string()> service_base() const;

  // The picture of a record at hand now, or none; starts the loads it lacks.
  std::pair<std::string, std::shared_ptr<const vips::VImage>> artwork(const ojson& item);
  void start_remote_load(const std::string& address);
  void start_local_load(const std::string& source, const fs::path& file);
  void art_arrived(const std::string& source, std::shared_ptr<const vips::VImage> picture);
  std::shared_ptr<ui::Photo> framed_photo(const std::string& source, const vips::VImage& picture, int side,
                                          const std::string& face);
  void paint_tile(size_t index, bool hover);
  void hover_tile(size_t index);
  void leave_tile(size_t index);
  void click_tile(size_t index);

  // ---- preview -----------------------------------------------------------------

  void schedule_preview(const ojson& item);
  void preview(const ojson& item);
  void show_preview(const imaging::RgbaPicture& picture);
  void hide_preview();

  // ---- theme -------------------------------------------------------------------

  void watch_theme();
  void arm_theme_watch();
  void close();

  // ---- template host -----------------------------------------------------------

  ui::Timers* host_timers() const { return services.host_timers ? services.host_timers : services.timers; }
  double now() const;
  fs::path program_dir() const { return services.program_dir ? services.program_dir() : platform::runtime_dir(); }

  // The frame goes and the tiles come back where they were.
  void drop_host_frame();

  // A failed opening: the host ends, the tiles return, the user is told.
  void opening_failed(const std::exception_ptr& failure);
  void launch(const ojson& item, const fs::path& root, const fs::path& target);
  bool layout_host_surface();
  void start_host_when_mapped(const ojson& item, const fs::path& root, const fs::path& target,
                              const std::vector<std::string>& command, const std::string& frame, int attempt);
  void schedule_check(const platform::Process& expected);
  void take_status_file();

  // What a tick's reports leave behind: only the last status text and the
  // last error are worded and shown, so a burst of reports costs one wording.
  struct TickOutcome {
    std::optional<std::string> status;  // a fixed text, or a host message to word
    bool status_is_host_text = false;
    std::optional<std::string> error;  // a host message to word
  };
  void handle_event(const HostEvent& event, TickOutcome& out);
  void apply(const TickOutcome& out);
  void check_host(const platform::Process& expected);
  static void remove_status_file(const fs::path& file);
  void stop_host();

  // ---- opening a template --------------------------------------------------------

  std::string text_colour() const;
  std::function<fs::path()> template_root_fn() const;
  std::function<std::vector<ojson>()> catalog_fn() const;
  std::function<std::optional<std::string>()> machine_fn() const;

  // A rejection's own sentence; any other failure (a file, the network, an
  // archive) in the general sentence, never with a path or an address.
  static std::string failure_text(const std::exception_ptr& failure, const char* general);

  // The frame shown instead of the tiles goes; the tiles stay hidden.
  void forget_shown_frame();
  void open_template(const ojson& item, bool auto_download);

  // A template runs only as the bytes that were checked when it came to this
  // computer: the whole file is read for the digest recorded then, never on
  // the Tk thread. `differs` runs when the bytes do not match.
  void check_then_launch(const ojson& item, const fs::path& root, const fs::path& target,
                         std::function<void(State&)> differs);
  Page& show_page(const ojson& item, const fs::path& root, bool download);
  void pending_page(const ojson& item) { show_page(item, {}, false); }

  void download_page(const ojson& item, const fs::path& root, bool auto_start);

  // The buttons of a shown page; a press on a page already gone does nothing.
  void page_command(const std::string& frame, const std::string& what);
  void set_page_text(const std::string& label, const std::string& text);
  void retry();
  void start();

  // ---- imports -------------------------------------------------------------------

  std::optional<fs::path> choose(const char* title, const ui::FileType& type);
  void import_local(const std::optional<ojson>& handed);
  void import_personal();

  // A picture cached under a file that was just rewritten must not show again.
  void forget_picture(const fs::path& file);
  void choose_personal_cover(const ojson& item);
};

}  // namespace kestrune::mockups
