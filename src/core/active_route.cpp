#include "core/active_route.h"

#include "core/builtin_service.h"

namespace kestrune {

// The route lives inside the built-in service snapshot, so its name, record,
// endpoints, models and key are always replaced together.
std::shared_ptr<const ActiveRoute> active_route() {
  std::shared_ptr<const BuiltinServiceValues> values = builtin_service();
  return std::shared_ptr<const ActiveRoute>(values, &values->route);
}

void set_active_route(std::string name, ojson cfg) {
  BuiltinServiceValues next = *builtin_service();
  next.route = ActiveRoute{std::move(name), std::move(cfg)};
  replace_builtin_service(std::move(next));
}

}  // namespace kestrune
