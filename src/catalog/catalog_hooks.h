#pragma once
// The neighbour functions that a catalogue load calls with the document. They
// live in libraries the catalogue does not link (the batch tools, the mockup
// catalogue, the customer-service card); the main window hands them over when
// it creates the catalogue. A hook that throws ends the load like a document
// of the wrong shape. Hooks run on the reloading thread (a worker, at times)
// under the reload lock, so they must not call back into the catalogue.
#include <functional>
#include <vector>

#include "catalog/catalog_tables.h"
#include "core/json_text.h"

namespace kestrune::catalog {

struct CatalogHooks {
  // Complete the document in place, in this order; an empty one changes nothing.
  std::function<void(ojson& document)> transfer_install_catalog;
  std::function<void(ojson& document)> custom_name_install_catalog;
  std::function<void(ojson& document)> custom_name_install_extract_catalog;
  // Make a table from the document; an empty one gives an empty table.
  std::function<std::vector<ojson>(const ojson& document)> support_items;
  std::function<std::vector<MockupProduct>(const ojson& document)> product_config;
  std::function<std::vector<MockupEntrance>(const ojson& document)> entrance_config;
};

}  // namespace kestrune::catalog
