// The video page's options fitted to the chosen model and the work mode.
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/settings/video_control_rules.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/settings/work_mode_view.h"

namespace kestrune {

void ProductImageApp::update_video_controls() {
  TkControlSurface surface(*this);
  // The part keeps the choice; a nested fit through a variable's trace
  // reaches the same value from the same variables.
  bool template_enabled = settings_->image_video_template_enabled();
  video_controls::fit_video_controls(variables(), surface, template_enabled, chrome().ui_theme(),
                                     chrome().theme_palette());
  settings_->set_image_video_template_enabled(template_enabled);
}

}  // namespace kestrune
