#pragma once
// The free batch mockup page: a header (back, title, refresh and the two
// imports), a status line, and a scrolling grid of painted tiles: the mockup
// products, and inside a product its templates. The catalogue is fetched from
// the template service in the background, tile pictures load on a small pool
// of worker threads, and a template tile under a resting pointer shows a large
// preview beside it.
//
// Workers touch no widget and no field of the page: their finishing steps come
// back through the page's mailbox, which closes when the page goes, and are
// dropped once it is gone.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "mockup_core/mockup_client.h"
#include "mockups/browser_rules.h"
#include "ui/dialogs.h"
#include "ui/mailbox.h"
#include "ui/timers.h"
#include "ui/tk.h"

namespace kestrune::catalog {
class EntryCatalog;
}
namespace kestrune::platform {
class ChildHandle;
}

namespace kestrune::mockups {

class MockupBrowser {
 public:
  struct Services {
    // The entrance catalogue: its mockup products and entrances, reloaded
    // at each render when a copy changed, and its picture folders.
    std::shared_ptr<catalog::EntryCatalog> catalog;
    // The main window's look: "light" or "dark" (empty: "dark").
    std::function<std::string()> theme;
    // A named colour of the main window's current palette ("root", "text").
    std::function<std::string(std::string_view key)> palette;
    // The workspace's live background; empty when there is no workspace.
    std::function<std::string()> workspace_background;
    // The workspace's home page.
    std::function<void()> show_home;
    // The Tk-thread timers of the page (theme watch, first refresh, preview).
    ui::Timers* timers = nullptr;
    // The UI queue: runs a call on the Tk thread; any thread.
    ui::Mailbox::PostFn post;
    // The questions the page asks.
    ui::Dialogs* dialogs = nullptr;
    // The template service; empty members use the configured service and
    // the per-user template folder.
    std::function<std::vector<ojson>()> fetch_catalog;
    std::function<std::string()> base_url;
    std::function<std::filesystem::path()> template_root;
    // Downloads and installs a template's package into a template folder
    // (the configured service's download when empty).
    std::function<std::filesystem::path(const std::filesystem::path& root, const ojson& item,
                                        const DownloadProgress& progress)>
        download;
    // This computer's identifier (platform::machine_id when empty).
    std::function<std::optional<std::string>()> machine_id;
    // The template host's surroundings: the monotonic clock in seconds
    // (steady_clock when empty), the timers of the host's start and of its
    // supervision (`timers` when null), and the program folder that holds
    // the keeper, the host's files and their manifest
    // (platform::runtime_dir when empty).
    std::function<double()> clock;
    ui::Timers* host_timers = nullptr;
    std::function<std::filesystem::path()> program_dir;
  };
  static constexpr std::chrono::milliseconds THEME_CHECK_PERIOD{1000};
  static constexpr std::chrono::milliseconds FIRST_REFRESH_DELAY{300};
  static constexpr std::chrono::milliseconds PREVIEW_DELAY{400};
  // The template host: the frame's retries, the supervision tick, and how
  // long a host may take to prove that its template is shown.
  static constexpr std::chrono::milliseconds SURFACE_RETRY_DELAY{50};
  static constexpr int SURFACE_RETRIES = 100;
  static constexpr std::chrono::milliseconds HOST_TICK{250};
  static constexpr double HOST_START_LIMIT_SECONDS = 60.0;

  // Builds the frame `parent`.browser (its creator places it), renders once
  // and arms the first refresh and the theme watch.
  MockupBrowser(ui::Tk& tk, const std::string& parent, Services services);
  // Closes the mailbox, stops the timers and removes the page's Tcl commands;
  // the widgets go with their parent. Waits for picture jobs under way.
  ~MockupBrowser();
  MockupBrowser(const MockupBrowser&) = delete;
  MockupBrowser& operator=(const MockupBrowser&) = delete;

  const std::string& path() const;
  const std::string& canvas() const;
  const std::string& scroll() const;
  const std::string& cards() const;
  const std::string& heading() const;
  const std::string& status_label() const;
  // The header's buttons: back, local import, custom import, refresh.
  const std::vector<std::string>& buttons() const;

  // Starts a catalogue fetch unless one is running; without a configured or
  // answering service, the installed templates of the catalogue last kept
  // are offered (browser_refresh.h).
  void refresh();
  // Rebuilds the tiles of the current level (nothing while a frame is shown
  // instead of them) and lays them out for the canvas's width.
  void render();
  // Fits the tiles to `width` pixels.
  void layout(int width);
  // Opens a product's templates.
  void enter_group(const std::string& name);
  // Back: from a shown frame to the tiles, from a product to the products,
  // from the products to the workspace's home page.
  void back();
  // Opens a template from its tile: a custom template or an installed
  // package once its bytes match the digest recorded at its import or
  // download (checked off the Tk thread); a custom template that no longer
  // does is refused, a missing or stale package gets the download page
  // (downloading by itself with `auto_download`), an unpublished entrance
  // the pending page.
  void open_template(const ojson& item, bool auto_download = false);
  // The pages shown instead of the tiles: the pending page asks the service
  // again; the download page downloads into `root`, at once with `auto`.
  void pending_page(const ojson& item);
  void download_page(const ojson& item, const std::filesystem::path& root, bool auto_start = false);
  // The shown page's label, first button and import button ("" when none).
  std::string page_label() const;
  std::string page_button() const;
  std::string page_import_button() const;
  // Installs a package file from customer service and opens it; `item` is
  // the record of the page that offers the import (none from the header).
  void import_local(const std::optional<ojson>& item = std::nullopt);
  // Keeps a package file as a custom template of this computer.
  void import_personal();
  // A new cover for a custom template.
  void choose_personal_cover(const ojson& item);
  bool opening() const;
  bool transferring() const;
  bool importing() const;
  bool personal_importing() const;
  // The catalogue last fetched.
  const std::vector<ojson>& items() const;

  // Opens a template in the template host, shown in a frame over the tiles:
  // checks the host's files, makes the frame and starts the host once the
  // frame is on screen. Every failure is shown to the user.
  void launch(const ojson& item, const std::filesystem::path& root, const std::filesystem::path& target);
  // Places the host frame over the tile area; true when it is ready for the
  // host (mapped, more than 20 pixels each way).
  bool layout_host_surface();
  // One supervision tick of the running host.
  void check_host();
  // Ends the current host and everything it started, once per host.
  void stop_host();
  // The host frame shown instead of the tiles ("" when none), the started
  // host process, and whether the host proved its template shown.
  std::string host_frame() const;
  const std::shared_ptr<platform::ChildHandle>& host_process() const;
  bool host_ready() const;
  std::optional<std::filesystem::path> host_status_path() const;
  // Reports of the current host waiting for the next tick.
  size_t pending_host_events() const;
  // Tear-down: the preview goes, a host ends.
  void close();
  // One pass of the theme watch.
  void watch_theme();
  // The background of the surfaces that no ttk style draws.
  std::string workspace_bg() const;
  // The file that follows the look for the template host; each later change
  // of the look is written to it.
  void set_theme_file(const std::filesystem::path& file);

  // Tiles: the tile canvases in grid order and their records.
  const std::vector<std::string>& tiles() const;
  const ojson& tile_item(size_t index) const;
  // The photo image a tile shows ("" when none).
  std::string tile_photo(size_t index) const;
  void paint_tile(size_t index, bool hover);
  void hover_tile(size_t index);

  // The hover preview.
  void schedule_preview(const ojson& item);
  void preview(const ojson& item);
  void hide_preview();
  // The preview window on show ("" when none).
  std::string preview_window() const;

  // The status line's text, the open group and the column count of the last
  // layout (0 before the first).
  std::string status() const;
  std::optional<std::string> group() const;
  int columns() const;
  bool loading() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::mockups
