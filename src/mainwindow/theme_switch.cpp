// The header's light and dark switch.
#include "mainwindow/product_image_app.h"

namespace kestrune {

void ProductImageApp::draw_theme_switch() {
  // The two segments of the switch are drawn with the theme switch; the
  // canvas stays empty until then.
}

void ProductImageApp::select_theme_mode(int /*x*/) {
  // A click on the theme switch changes nothing until the switch exists.
}

}  // namespace kestrune
