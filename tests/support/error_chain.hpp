#pragma once
// What a failure says, for tests that check every step of its chain.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace velmora::testing {

// The messages of what `f` throws, outermost first. When it throws nothing
// the calling test fails and the chain is empty.
inline std::vector<std::string> chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return velmora::error_chain(e);
  }
  ADD_FAILURE() << "no failure";
  return {};
}

}  // namespace velmora::testing
