// Checks on thrown errors.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace velkora::test_support {

// The message of the `E` that `f` throws; records a failure (and returns
// empty) when it throws nothing. Any other exception propagates and fails
// the test.
template <class E, class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.message();
  }
  ADD_FAILURE() << "expected an exception";
  return {};
}

}  // namespace velkora::test_support
