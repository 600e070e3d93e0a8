#pragma once
// Helpers shared by the state-store tests.

#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace velmora_mcp::testing {

// The error chain of what `f` throws, outermost first; empty when it does not.
inline std::vector<std::string> chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return velmora::error_chain(e);
  }
  return {};
}

}  // namespace velmora_mcp::testing
