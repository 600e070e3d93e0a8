// Every place that shows a value a client sent (a log line, an error
// answer) shows its start and how many bytes were left out, never the whole
// of it: a client's long value makes no long line and no long answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "support/fake_tracker.hpp"
#include "velmora_client/client.hpp"
#include "velmora_client/client_error.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/session.hpp"
#include "velmora_mcp/tools/args.hpp"
#include "velmora_mcp/tools/bounds.hpp"
#include "velmora_mcp/tools/catalogue.hpp"
#include "velmora_mcp/tools/issues.hpp"
#include "velmora_mcp/web/form.hpp"
#include "velmora_mcp/web/mcp/transport.hpp"
#include "velmora_mcp/web/middleware.hpp"
#include "web_oauth_fixture.hpp"
#include "web_test_service.hpp"

namespace velmora_mcp::web::testing {
namespace {

namespace http = boost::beast::http;
using Json = nlohmann::ordered_json;
using velmora::testing::FakeTracker;

// The longest run of `c` in `text`.
std::size_t longest_run(std::string_view text, char c) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char byte : text) {
    run = byte == c ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// An MCP session past its handshake, over the catalogue's tools.
std::unique_ptr<server::Session> running_session() {
  auto session = std::make_unique<server::Session>(std::make_shared<const server::VelmoraMcpServer>(
      server::ClientSource::single(nullptr), tools::catalogue()));
  const server::RequestContext ctx;
  session->handle(Json{{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "initialize"},
                       {"params",
                        {{"protocolVersion", "2025-06-18"},
                         {"capabilities", Json::object()},
                         {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}},
                  ctx);
  session->handle(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, ctx);
  return session;
}

// What the log captured, each event as a line.
std::string captured() {
  std::string lines;
  for (const auto& event : LogCapture::all()) {
    lines += event.dump();
    lines += '\n';
  }
  return lines;
}

// The log lines of a handshake whose client names itself with `client_info`.
std::string handshake_logged(const Json& client_info) {
  server::Session session(std::make_shared<const server::VelmoraMcpServer>(
      server::ClientSource::single(nullptr), tools::catalogue()));
  const LogCapture logs("debug");
  session.handle(Json{{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "initialize"},
                      {"params",
                       {{"protocolVersion", "2025-06-18"},
                        {"capabilities", Json::object()},
                        {"clientInfo", client_info}}}},
                 server::RequestContext{});
  return captured();
}

struct ClientValuesShown : OAuthTest {};

// The tracker's answer to a comment it refuses, around the comment.
constexpr std::string_view kRejectedComment =
    R"({"error":"bad_request","error_description":"Comment rejected: "})";

TEST_F(ClientValuesShown, EachPlaceShowsALongValuesStartAndHowMuchWasLeftOut) {
  constexpr std::size_t kLong = 100'000;
  struct Place {
    const char* name;
    // The longest value the place takes, and the bytes that surround it in
    // what the place shows of it (a JSON string's quotes, a path's slash).
    std::size_t bytes;
    std::size_t around;
    // What a client or an operator sees of `value`: the answer, and the
    // log lines written meanwhile.
    std::function<std::string(const std::string& value)> shown;
    // How many of the value's bytes the place keeps at most.
    std::size_t kept = velmora::text::kClientTextShown;
  };
  const server::RequestContext ctx;
  const std::vector<Place> places = {
      {"a tool call's summary of an optional text", tools::bounds::kQuery.length, 0,
       [](const std::string& value) {
         return tools::args::log_summary(
             tools::args::read<tools::issues::SearchIssuesArgs>(Json{{"query", value}}));
       }},
      {"\"Method not found\"", kLong, 0,
       [&](const std::string& value) {
         return running_session()
             ->handle(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", value}}, ctx)
             ->dump();
       }},
      {"the log line of a cancel", kLong, 2,
       [&](const std::string& value) {
         auto session = running_session();
         const LogCapture logs("debug");
         session->handle(Json{{"jsonrpc", "2.0"},
                              {"method", "notifications/cancelled"},
                              {"params", {{"requestId", value}, {"reason", "gone"}}}},
                         ctx);
         return captured();
       }},
      {"the log line of a client's handshake, its name", kLong, 0,
       [&](const std::string& value) { return handshake_logged({{"name", value}, {"version", "1"}}); }},
      {"the log line of a client's handshake, its version", kLong, 0,
       [&](const std::string& value) { return handshake_logged({{"name", "t"}, {"version", value}}); }},
      {"the Hub callback's error", kLong, 0,
       [this](const std::string& value) { return get("/oauth/hub/callback?error=" + value).body(); }},
      {"an unsupported grant type", kLong, 0,
       [this](const std::string& value) { return post_token("grant_type=" + value).body(); }},
      {"a form's field that is no number", kLong, 0,
       [](const std::string& value) -> std::string {
         try {
           form::Body("n=" + value, {"n"}).required_i64("n");
         } catch (const form::FormError& e) {
           return e.what();
         }
         return "no error";
       }},
      {"the trace of a request's path", kLong, 1,
       [](const std::string& value) {
         const LogCapture logs("debug");
         RequestTrace(HttpRequest{http::verb::get, "/" + value, 11}).handled(200);
         return captured();
       }},
      {"the trace of a request's method", kLong, 0,
       [](const std::string& value) {
         HttpRequest head{http::verb::get, "/register", 11};
         head.method_string(value);
         const LogCapture logs("debug");
         RequestTrace(head).handled(200);
         return captured();
       }},
      {"the answer to an unknown protocol version", 7000, 0,
       [](const std::string& value) {
         const McpTransport transport("https://mcp.example", {}, {}, std::chrono::seconds(1));
         HttpRequest head{http::verb::post, "/mcp", 11};
         head.set(http::field::host, "mcp.example");
         head.set("MCP-Protocol-Version", value);
         const auto refusal = transport.check_head(head);
         EXPECT_TRUE(refusal && refusal->result() == http::status::bad_request);
         return refusal ? refusal->body() : std::string();
       }},
      // The tracker's error echoes the comment: the log line quotes the
      // start of the tracker's answer (the call's client gets more of it).
      {"the log line of a tool call the tracker refused", kLong, kRejectedComment.size(),
       [](const std::string& value) {
         FakeTracker tracker;
         tracker.with_state([](velmora::testing::TrackerState& s) { s.add_project("DEMO", "Demo"); });
         const server::VelmoraMcpServer server{server::ClientSource::single(
             std::make_shared<velmora_client::client::Client>(tracker.base_url(), tracker.token()))};
         tracker.script("POST", "/api/issues/{id}/comments",
                        {velmora::testing::tracker_error(400, "bad_request", "Comment rejected: " + value)});
         const LogCapture logs("info");
         const Json args{{"issue_id", "DEMO-1"}, {"text", value}};
         const auto outcome = server.call_tool("add_comment", &args, server::RequestContext{});
         EXPECT_TRUE(std::holds_alternative<error::McpError>(outcome));
         const auto lines = LogCapture::with_message("tool call failed");
         EXPECT_EQ(lines.size(), 1u);
         return lines.empty() ? std::string() : lines[0]["fields"].value("error", std::string());
       },
       velmora_client::client::kLoggedBodyLimit},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    const std::string value(place.bytes, 'x');
    const std::string shown = place.shown(value);
    const std::size_t kept = place.kept;
    EXPECT_GT(longest_run(shown, 'x'), kept / 2) << shown;
    EXPECT_LE(longest_run(shown, 'x'), kept) << shown.substr(0, 400);
    EXPECT_NE(shown.find(fmt::format("({} more bytes)", place.bytes + place.around - kept)),
              std::string::npos)
        << shown.substr(0, 400);
    EXPECT_LT(shown.size(), 4096u);
  }
}

}  // namespace
}  // namespace velmora_mcp::web::testing
