// The web page image collector's entry from the main window.
#include "mainwindow/product_image_app.h"

namespace kestrune {

void ProductImageApp::open_page_image_collector() {
  // The collector page does not exist yet: the button does nothing.
}

}  // namespace kestrune
