/*
 * Reads the type name and kind bits out of a held exception through visit_failure, so that tests
 * can check a failure without catching it.
 */
#pragma once
// Small helpers of the network tests.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "core/error.h"
#include "support/failure_of.h"

namespace kestrune::testing {

inline std::string type_of(const std::exception_ptr& e) {
  // Stays empty if visit_failure never calls the visitor.
  std::string name;
  visit_failure(e, [&](const FailureView& v) { name = v.type_name; });
  return name;
}

inline Kinds kinds_of_failure(const std::exception_ptr& e) {
  Kinds k = 0;
  visit_failure(e, [&](const FailureView& v) { k = v.kinds; });
  return k;
}

inline bool has_kind(const std::exception_ptr& e, Kind k) { return (kinds_of_failure(e) & kinds_of(k)) != 0; }

}  // namespace kestrune::testing
