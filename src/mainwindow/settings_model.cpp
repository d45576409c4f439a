// The settings copied into the controls, and the model family handler.
#include "mainwindow/product_image_app.h"

namespace kestrune {

void ProductImageApp::load_settings_to_ui() {
  // The saved settings reach the controls with the settings model; until
  // then the controls keep the layout's initial values.
}

void ProductImageApp::on_image_model_family_change() {
  // Normalising and saving the family, and the size levels it allows, come
  // with the settings model.
}

}  // namespace kestrune
