#pragma once
// Whether a held failure is of a given class (or derives from it), without
// unwinding anything: for code that looks at a failure outside its handler.
#include <exception>

namespace kestrune {

template <class Failure>
bool failure_is(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const Failure&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrune
