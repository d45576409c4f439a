/*
 * Copies the client's route record, or starts an empty one, and adds base_url only where that
 * member is absent.
 */
#include "generation/recovery/client_recovery_route.h"

#include "generation/client/image_client.h"

namespace kestrune {

ojson client_recovery_route(const MultiProviderImageClient& client) {
  ojson route = client.route_config().is_object() ? client.route_config() : ojson::object();
  if (!route.contains("base_url")) route["base_url"] = client.base_url();
  return route;
}

}  // namespace kestrune
