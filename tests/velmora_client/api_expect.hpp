#pragma once
// Checks the tracker-operation tests share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_tracker.hpp"
#include "velmora_client/api/errors.hpp"

namespace velmora::testing {

// Runs `f`, expecting it to refuse with ApiError::Invalid and `message`.
template <class F>
void expect_invalid(F&& f, const std::string& message) {
  using velmora_client::api::ApiError;
  try {
    f();
    FAIL() << "expected " << message;
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, ApiError::Kind::Invalid);
    EXPECT_EQ(velmora::message_of(e), message);
  }
}

// Every request `tracker` received, in order, as "METHOD target".
inline std::vector<std::string> method_targets(const FakeTracker& tracker) {
  std::vector<std::string> out;
  for (const auto& r : tracker.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

}  // namespace velmora::testing
