#include "mainwindow/preview/results_previews.h"

#include "mainwindow/product_image_app.h"

namespace kestrune {

ResultsPreviews::ResultsPreviews(ProductImageApp& app) : app_(app) {}

ResultsPreviews::~ResultsPreviews() = default;

}  // namespace kestrune
