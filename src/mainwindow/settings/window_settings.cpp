#include "mainwindow/settings/window_settings.h"

#include "mainwindow/product_image_app.h"

namespace kestrune {

WindowSettings::WindowSettings(ProductImageApp& app) : app_(app) {}

WindowSettings::~WindowSettings() = default;

}  // namespace kestrune
