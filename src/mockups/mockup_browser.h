#pragma once
// The template browser of the free-mockup page: a frame with a scrolling
// canvas (its vertical scrollbar shows only on overflow) and a tile frame in
// the canvas. Until the template catalogue and host are part of this build it
// shows one line of text in place of its tiles.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ui/timers.h"
#include "ui/tk.h"

namespace kestrune::catalog {
class EntryCatalog;
}

namespace kestrune::mockups {

class MockupBrowser {
 public:
  struct Services {
    // The entrance catalogue; render reloads it when a copy changed.
    std::shared_ptr<catalog::EntryCatalog> catalog;
    // Whether the light look is on, read at each render and theme check.
    std::function<bool()> light;
    // The Tk-thread timers of the theme check.
    ui::Timers* timers = nullptr;
  };
  static constexpr std::chrono::milliseconds THEME_CHECK_PERIOD{1000};

  // Builds the frame `parent`.browser (its creator places it) and renders
  // once.
  MockupBrowser(ui::Tk& tk, const std::string& parent, Services services);
  // Stops the theme check and removes its Tcl command; the widgets go with
  // their parent.
  ~MockupBrowser();
  MockupBrowser(const MockupBrowser&) = delete;
  MockupBrowser& operator=(const MockupBrowser&) = delete;

  const std::string& path() const;
  const std::string& canvas() const;
  const std::string& scroll() const;
  const std::string& cards() const;

  // Reloads the entrance catalogue when a copy changed, then rebuilds the
  // canvas's content (this build: the one line) in the current look and lays
  // it out for the canvas's width.
  void render();
  // Fits the tiles to `width` pixels: columns of 310 px, 1 to 7; the tile
  // frame at least 310 px wide.
  void layout(int width);
  // The column count of the last layout (0 before the first).
  int columns() const;
  // The canvas text item of the one line ("" until rendered).
  const std::string& placeholder_item() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Columns of a browser layout `width` pixels wide.
int browser_columns(int width);

}  // namespace kestrune::mockups
