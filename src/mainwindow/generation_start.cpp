// Starting and stopping a run from the run bar.
#include "mainwindow/product_image_app.h"

namespace kestrune {

void ProductImageApp::start_generation(bool /*resume*/) {
  // Validating, collecting the settings and starting the run of the work
  // mode come with the generation start.
}

void ProductImageApp::stop_generation() {
  // Stopping a run comes with the generation start.
}

}  // namespace kestrune
