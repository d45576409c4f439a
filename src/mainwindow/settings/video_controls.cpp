// The video page's options fitted to the chosen model and the work mode.
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/video_control_rules.h"
#include "mainwindow/settings/work_mode_view.h"

namespace kestrune {

void ProductImageApp::update_video_controls() {
  TkControlSurface surface(*this);
  video_controls::fit_video_controls(variables(), surface, image_video_template_enabled, chrome().ui_theme(),
                                     chrome().theme_palette());
}

}  // namespace kestrune
