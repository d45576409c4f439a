#include "core/active_route.h"

#include <atomic>

namespace kestrune {

namespace {

std::atomic<std::shared_ptr<const ActiveRoute>>& slot() {
  // The built-in route's name is hidden even before any configuration is applied.
  static std::atomic<std::shared_ptr<const ActiveRoute>> value{
      std::make_shared<const ActiveRoute>(ActiveRoute{"线路1·苍原标准", ojson::object()})};
  return value;
}

}  // namespace

std::shared_ptr<const ActiveRoute> active_route() { return slot().load(); }

void set_active_route(std::string name, ojson cfg) {
  slot().store(std::make_shared<const ActiveRoute>(ActiveRoute{std::move(name), std::move(cfg)}));
}

}  // namespace kestrune
