// The folder rows' buttons.
#include "mainwindow/product_image_app.h"

namespace kestrune {

void ProductImageApp::choose_input_dir() {
  // The input folder chooser comes with the settings model.
}

void ProductImageApp::choose_output_dir() {
  // The output folder chooser comes with the settings model.
}

void ProductImageApp::open_output_dir() {
  // Opening the output folder comes with the settings model.
}

void ProductImageApp::choose_reference_dir() {
  // The reference folder chooser comes with the settings model.
}

}  // namespace kestrune
