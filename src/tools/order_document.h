#pragma once
// The order document of the custom-name batch: one row per order (SKU, the
// text to put in, the custom id).
#include <filesystem>
#include <string>
#include <vector>

namespace kestrune::tools::custom_name_batch {

struct OrderRow {
  std::string sku;
  std::string text;
  std::string custom_id;
};

// The order rows of an .xlsx, .xlsm or .csv document. Throws kestrune::Error
// with the sentence for the user when the document cannot be used; this build
// reads no order documents and always refuses with CUSTOM_ORDERS_PLACEHOLDER.
std::vector<OrderRow> read_orders(const std::filesystem::path& path);

}  // namespace kestrune::tools::custom_name_batch
