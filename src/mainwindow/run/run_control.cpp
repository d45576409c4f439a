#include "mainwindow/run/run_control.h"

#include "mainwindow/product_image_app.h"

namespace kestrune {

RunControl::RunControl(ProductImageApp& app) : app_(app) {}

RunControl::~RunControl() = default;

}  // namespace kestrune
