#pragma once
// The active image route's display name and record. Replaced as a whole when a
// runtime configuration is applied; any thread reads a whole old or whole new
// value without taking a lock of its own.
#include <memory>
#include <string>

#include "core/json_text.h"

namespace kestrune {

struct ActiveRoute {
  std::string name;  // _RUNTIME_IMAGE_ROUTE_NAME
  ojson cfg = ojson::object();  // _RUNTIME_IMAGE_ROUTE_CFG (a copy of the route record)
};

std::shared_ptr<const ActiveRoute> active_route();
void set_active_route(std::string name, ojson cfg);

}  // namespace kestrune
