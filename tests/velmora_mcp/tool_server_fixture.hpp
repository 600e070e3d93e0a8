#pragma once
// A tool server over the fake tracker, for tests that measure what a call
// takes of memory: an issue and an article to call the tools on, seeded by
// the test, and no run under a sanitizer, whose allocator changes what a
// block takes.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/memory_account.hpp"
#include "support/counting_account.hpp"
#include "support/fake_tracker.hpp"
#include "support/sanitized_build.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/session.hpp"
#include "velmora_mcp/web/server/request_memory.hpp"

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

  // The call as the service runs it for one request, its work counted by
  // `account`: its message (written with every character escaped, as a
  // client may) parsed, the tool run against the tracker, the answer's
  // text built. The reply, and the answer's text in `answer`.
  nlohmann::ordered_json call_counted(const std::string& tool, const nlohmann::ordered_json& arguments,
                                      CountingAccount& account, std::string& answer) {
    using Json = nlohmann::ordered_json;
    namespace server = velmora_mcp::server;
    const std::string text = Json{{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params", {{"name", tool}, {"arguments", arguments}}}}
                                 .dump(-1, ' ', true);
    Json kept;
    {
      const velmora::memory::WorkingFor working(&account);
      Json taken;
      {
        const velmora::memory::MayRefuse refusable(velmora::memory::Place::mcp_message);
        if (auto parsed = server::parse_message(text)) taken = std::move(*parsed);
      }
      Json reply;
      {
        auto outcome = srv.call_tool(tool, &taken["params"]["arguments"], server::RequestContext{});
        if (auto* done = std::get_if<server::ToolResult>(&outcome)) {
          reply = server::make_response(1, std::move(*done).to_json());
        } else {
          reply = server::make_error_response(1, std::get<velmora_mcp::error::McpError>(outcome));
        }
        taken = Json();
      }
      {
        const velmora::memory::MayRefuse refusable(velmora::memory::Place::answer_text);
        answer = velmora_mcp::web::last_event(reply, 1);
      }
      kept = std::move(reply);
    }
    return kept;
  }
};

}  // namespace velmora::testing
