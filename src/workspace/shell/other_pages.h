#pragma once
// The pages the workspace only holds: the title writer and the batch image
// tool (built by their own libraries and handed in), the editor page whose
// frames the main window fills with its settings and results columns, and
// the collector page it fills each time it opens it. Private to the
// workspace library.
#include <memory>
#include <optional>
#include <string>

#include "widgets/rounded_button.h"
#include "workspace/shell/workspace_part.h"
#include "workspace/workspace_neighbours.h"

namespace kestrune::workspace {

struct OtherPages : WorkspacePart {
  using WorkspacePart::WorkspacePart;

  NeighbourPage title_writer_page;
  NeighbourPage batch_tool_page;
  // The editor page's method label, settings column and results column.
  std::string method_label, canvas, settings_vscroll, settings, settings_window, results;
  std::string scroll_region_command;
  // Kept for the look: a switch of the look recolours it like the other back buttons.
  std::optional<widgets::RoundedButton> editor_back_btn;

  bool title_writer_built = false, batch_tool_built = false;

  // The places of the title writer's and the batch image tool's pages,
  // `s.title_writer` and `s.batch_image_tool`; each page is built there by
  // its ensure_ function, the first time it is needed.
  void build_neighbour_pages();
  void ensure_title_writer();
  void ensure_batch_image_tool();
  NeighbourPage place_neighbour_page(const std::string& path, NeighbourPage page);
  void build_editor(const std::weak_ptr<State>& weak);
  void build_collector();

  // The editor page's geometry rules, run from its <Configure> bindings.
  void editor_size(const std::string& event_widget, int width);
  void settings_size(int width);
  void scroll_region();

  void show_editor();
  void show_title_writer();
  void show_batch_image_tool();
};

}  // namespace kestrune::workspace
