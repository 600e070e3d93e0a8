#pragma once
// A tool server over the fake tracker, for tests that measure what a call
// takes of memory: an issue and an article to call the tools on, seeded by
// the test, and no run under a sanitizer, whose allocator changes what a
// block takes.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_tracker.hpp"
#include "support/sanitized_build.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/server.hpp"

namespace velmora::testing {

struct ToolServerFixture : ::testing::Test {
  FakeTracker tracker;
  velmora_mcp::server::VelmoraMcpServer srv{velmora_mcp::server::ClientSource::single(
      std::make_shared<velmora_client::client::Client>(tracker.base_url(), tracker.token()))};
  std::string issue;
  std::string article;

  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << "a sanitizer's allocator changes what a block takes";
    tracker.with_state([&](TrackerState& s) { seed(s); });
  }

  // Fills the tracker, setting `issue` and `article`.
  virtual void seed(TrackerState& s) = 0;
};

}  // namespace velmora::testing
