/*
 * Refuses every order document by throwing, so a caller never receives an empty list instead.
 */
#include "tools/order_document.h"

#include "core/error.h"
#include "tools/placeholder_texts.h"

namespace kestrune::tools::custom_name_batch {

std::vector<OrderRow> read_orders(const std::filesystem::path& /*path*/) {
  throw Error(std::string(CUSTOM_ORDERS_PLACEHOLDER));
}

}  // namespace kestrune::tools::custom_name_batch
