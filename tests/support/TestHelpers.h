// Helpers shared by the platform tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace plat::test {

// The message of the E that f raises; a test failure when f raises nothing.
template <class E, class F> std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& error) {
    return error.what();
  }
  ADD_FAILURE() << "expected an exception";
  return {};
}

} // namespace plat::test
