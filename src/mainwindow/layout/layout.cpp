// The one owner of the layout's sequence; each step lives in the file of its
// panel (layout_header.cpp, layout_materials.cpp, layout_parameters.cpp,
// layout_prompt_tools.cpp, layout_video.cpp, layout_results.cpp).
#include "generation/client/image_client_family.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/work_modes.h"
#include "mainwindow/window_names.h"

namespace kestrune {

namespace names = window_names;

void ProductImageApp::build_ui() {
  tk().eval({"grid", "columnconfigure", ".", 0, "-weight", 1});
  // The window's own title bar, when it draws one, takes row 0 and moves
  // everything else one row down.
  const int row_offset = chrome().custom_titlebar_enabled() ? 1 : 0;
  if (chrome().custom_titlebar_enabled()) chrome().build_custom_titlebar();

  // Traced from the start, so that every later write (the settings loader's
  // included) runs the family handler.
  variables().set(names::IMAGE_MODEL_FAMILY_VAR, DEFAULT_MODEL_FAMILY);
  variables().trace(names::IMAGE_MODEL_FAMILY_VAR, [this](const std::string&) { on_image_model_family_change(); });

  // The panels below are placed in the workspace's frames.
  VisualWorkspace& workspace = pages_->make_workspace(row_offset);
  pages_->build_header(row_offset);
  // The editor page is not shown at start: only its variables now.
  pages_->defer_editor_page();
  init_editor_variables();
  pages_->build_update_bar();

  draw_mode_switch();
  work_modes_->apply();
  workspace.finish();
}

}  // namespace kestrune
