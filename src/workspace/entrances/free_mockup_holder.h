#pragma once
// The free-mockup page holds the template browser the main window hands in:
// built when the page is first needed, rendered at each showing, laid out at least 320 px wide, kept at its top.
// Private to the workspace library; built in card_pages.cpp.
#include <memory>
#include <string>

#include "workspace/shell/workspace_part.h"
#include "workspace/workspace_neighbours.h"

namespace kestrune::workspace {

struct FreeMockupHolder : WorkspacePart {
  using WorkspacePart::WorkspacePart;

  // The template browser and its scrolling canvas.
  NeighbourMockupBrowser mockup_browser;
  std::string free_mockup_canvas;

  bool built = false;

  // The browser, built the first time the page is needed.
  void ensure_free_mockup_home();
  void show_free_mockup_home(const std::weak_ptr<State>& self);
  void layout_free_mockup_cards();
};

}  // namespace kestrune::workspace
