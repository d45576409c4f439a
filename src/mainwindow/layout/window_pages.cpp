#include "mainwindow/layout/window_pages.h"

#include "mainwindow/product_image_app.h"

namespace kestrune {

WindowPages::WindowPages(ProductImageApp& app) : app_(app) {}

WindowPages::~WindowPages() = default;

}  // namespace kestrune
