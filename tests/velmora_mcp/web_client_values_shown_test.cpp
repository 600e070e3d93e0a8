// A client's long value where the service repeats what it was sent: an
// answer to a header, and a log line that quotes the tracker's answer
// (which may echo the value). Each shows the value's start and how many
// bytes it left out, never the value whole.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/fake_tracker.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/web/mcp_transport.hpp"
#include "web_test_service.hpp"

namespace velmora_mcp::web::testing {
namespace {

namespace http = boost::beast::http;
using Json = nlohmann::ordered_json;
using velmora::testing::FakeTracker;

// `count` U+1F600, four bytes each.
std::string faces(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "\xF0\x9F\x98\x80";
  return out;
}

TEST(ClientValuesShown, ALongValueIsShownByItsStartAndTheBytesLeftOut) {
  FakeTracker tracker;
  tracker.with_state([](velmora::testing::TrackerState& s) { s.add_project("DEMO", "Demo"); });
  const server::VelmoraMcpServer server{server::ClientSource::single(
      std::make_shared<velmora_client::client::Client>(tracker.base_url(), tracker.token()))};
  struct Row {
    const char* place;
    std::string value;
    // What the service makes of the value: the text that repeats it.
    std::function<std::string(const std::string&)> shown;
  };
  const std::vector<Row> rows = {
      {"the answer to an unknown protocol version", std::string(7000, 'v'),
       [](const std::string& value) {
         const McpTransport transport("https://mcp.example", {}, {}, std::chrono::seconds(1));
         HttpRequest head{http::verb::post, "/mcp", 11};
         head.set(http::field::host, "mcp.example");
         head.set("MCP-Protocol-Version", value);
         const auto refusal = transport.check_head(head);
         EXPECT_TRUE(refusal && refusal->result() == http::status::bad_request);
         return refusal ? refusal->body() : std::string();
       }},
      // The tracker's error echoes the ID; its answer's start is
      // logged, the call's client gets more of it.
      {"the log line of a tool call the tracker refused", faces(256),
       [&](const std::string& value) {
         tracker.script("GET", "/api/issues/{id}",
                        {velmora::testing::tracker_error(400, "bad_request", "Issue not found: " + value)});
         const LogCapture logs("info");
         const Json args{{"issue_id", value}};
         const auto outcome = server.call_tool("get_issue", &args, server::RequestContext{});
         EXPECT_TRUE(std::holds_alternative<error::McpError>(outcome));
         const auto lines = LogCapture::with_message("tool call failed");
         EXPECT_EQ(lines.size(), 1u);
         return lines.empty() ? std::string() : lines[0]["fields"].value("error", std::string());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.place);
    const std::string shown = row.shown(row.value);
    EXPECT_NE(shown.find(row.value.substr(0, 32)), std::string::npos) << shown.substr(0, 300);
    EXPECT_EQ(shown.find(row.value), std::string::npos) << "the value whole";
    EXPECT_NE(shown.find(" more bytes)"), std::string::npos) << shown.substr(0, 300);
    EXPECT_LT(shown.size(), 1024u);
  }
}

}  // namespace
}  // namespace velmora_mcp::web::testing
