#pragma once
// An active image route whose names a line must never lose to the wording:
// provider names the program itself writes into lines ("Gemini", "OpenAI").
// The route in force before comes back at the end of the scope.
#include <memory>
#include <string>

#include "core/active_route.h"

namespace kestrune::testing {

class RouteNamed {
 public:
  explicit RouteNamed(std::string name = "Gemini", std::string record_name = "OpenAI") : saved_(active_route()) {
    set_active_route(std::move(name), ojson::object({{"name", std::move(record_name)}}));
  }
  ~RouteNamed() { set_active_route(saved_->name, saved_->cfg); }
  RouteNamed(const RouteNamed&) = delete;
  RouteNamed& operator=(const RouteNamed&) = delete;

 private:
  std::shared_ptr<const ActiveRoute> saved_;
};

}  // namespace kestrune::testing
