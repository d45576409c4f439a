#pragma once
// The all-works page "我的作品": the output folder's pictures on the shared
// thumbnail grid in a scrolling canvas, a number at a time with a button for
// more. Private to the workspace library.
#include <memory>
#include <optional>
#include <string>

#include "widgets/rounded_button.h"
#include "workspace/galleries/gallery_grid.h"
#include "workspace/galleries/gallery_rules.h"
#include "workspace/shell/workspace_part.h"

namespace kestrune::workspace {

struct AllWorksPage : WorkspacePart {
  using WorkspacePart::WorkspacePart;

  std::string all_works_canvas, all_works_inner, all_works_scroll, all_works_window;
  // Kept for the look: a switch of the look recolours it like the other back buttons.
  std::optional<widgets::RoundedButton> works_back_btn;
  int all_works_limit = 80;
  // The grid and the snapshot it shows now (none: draw afresh).
  std::unique_ptr<workspace::GalleryGrid> all_works_grid;
  std::optional<workspace::gallery::AllWorksSnapshot> all_works_snapshot;
  std::string load_more_command;

  // The page's header, canvas, scrollbar and inner frame in `s.all_works`.
  void build_all_works(const std::weak_ptr<State>& weak);
  bool all_works_built = false;
  void update_all_works_scroll();
  void resize_all_works_canvas(int width, const std::weak_ptr<State>& self);
  void render_all_works();
  void load_more_works();
  void show_all_works();
};

}  // namespace kestrune::workspace
