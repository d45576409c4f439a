#pragma once
// The failure a call ends with, for tests that look at what was thrown.
#include <exception>
#include <utility>

namespace kestrune::testing {

// What `call` threw; null when it returned.
template <class Call>
std::exception_ptr failure_of(Call&& call) {
  try {
    std::forward<Call>(call)();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace kestrune::testing
