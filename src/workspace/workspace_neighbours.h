#pragma once
// What the main window hands the workspace: its pages and the functions of the
// libraries the workspace does not link (the title writer, the batch tools,
// the mockup catalogue and browser, the shared widgets). One record, filled by
// the main window, which links them all.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "catalog/catalog_hooks.h"

namespace kestrune {

namespace ui {
class Tk;
}

struct TitleApiKeys;

// A page of another library built into the workspace's page stack.
struct NeighbourPage {
  std::string path;                          // the page's frame
  std::function<void(bool light)> apply_theme;
  std::function<void()> reload_models;       // empty: nothing to reload
  std::shared_ptr<void> owner;               // keeps the page object
};

// The free-mockup page's template browser, built as a frame inside the
// page. `canvas` is its scrolling canvas; `layout` fits its tiles to a width
// in pixels; `render` rebuilds its tiles after reloading the entrance
// catalogue when a copy changed; `stop_host` ends a template host that runs
// in it.
struct NeighbourMockupBrowser {
  std::string path;    // the browser's frame
  std::string canvas;  // its scrolling canvas
  std::function<void(int width)> layout;
  std::function<void()> render;
  std::function<void()> stop_host;
  std::shared_ptr<void> owner;  // keeps the browser object
};

struct WorkspaceNeighbours {
  // The functions a catalogue load calls; handed to the entrance catalogue
  // when the main window creates it, before the workspace is built.
  catalog::CatalogHooks catalog;
  // The custom-name batch's name template check (tools::custom_name_batch::
  // validate_template): the trimmed template, or kestrune::Error with the
  // sentence for the user.
  std::function<std::string(std::string_view name_template)> validate_template;
  // The table-runner generator's prompt for its text layer when a style gives
  // none (tools::table_runner::RUNNER_TEXT_PROMPT_DEFAULT).
  std::string runner_text_prompt_default;
  // The product-title writer page and the batch image tool page, built as
  // the frame `path` (a child of the workspace's body).
  std::function<NeighbourPage(ui::Tk&, const std::string& path, const TitleApiKeys& keys)> title_writer_page;
  std::function<NeighbourPage(ui::Tk&, const std::string& path)> batch_image_tool_page;
  // The template browser, a child of the free-mockup page `parent`.
  std::function<NeighbourMockupBrowser(ui::Tk&, const std::string& parent)> mockup_browser;
  // Task page filling.
  // The print transfer's reference usage and default prompt
  // (tools::print_transfer::MODE and DEFAULT_PROMPT).
  std::string print_transfer_mode;
  std::string print_transfer_default_prompt;
  // Task page launch.
  // The custom-name batch's order document (tools::custom_name_batch::
  // read_orders) and the garment transfer's reference folder
  // (tools::transfer_pipeline::references): each returns when usable and
  // throws with the sentence for the user otherwise; the launch keeps nothing.
  std::function<void(const std::string& path)> read_orders;
  std::function<void(const std::string& folder)> references;
};

}  // namespace kestrune
