// What the header's "客服" button shows.
#include "mainwindow/product_image_app.h"

namespace kestrune {

std::vector<ojson> ProductImageApp::customer_service_items() {
  if (!entry_catalog) return {};
  entry_catalog->reload_entry_catalog_if_changed();
  return entry_catalog->tables()->catalog_customer_service;
}

void ProductImageApp::show_customer_service() {
  if (customer_service_hover) customer_service_hover->show();
}

}  // namespace kestrune
