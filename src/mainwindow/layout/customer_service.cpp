// What the header's "客服" button shows.
#include "catalog/entry_catalog.h"
#include "mainwindow/layout/window_pages.h"
#include "widgets/support_hover.h"

namespace kestrune {

std::vector<ojson> WindowPages::customer_service_items() {
  if (!entry_catalog_) return {};
  // Checked on every call before the list is read, so that a catalog changed while the program
  // runs gives its new entries.
  entry_catalog_->reload_entry_catalog_if_changed();
  return entry_catalog_->tables()->catalog_customer_service;
}

void WindowPages::show_customer_service() {
  if (customer_service_hover_) customer_service_hover_->show();
}

}  // namespace kestrune
