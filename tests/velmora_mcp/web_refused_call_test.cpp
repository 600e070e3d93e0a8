// A tool call whose request's memory runs out, as the service runs it: the
// call's work counted against its request's account, then the answer's
// text built for it. A call that sent a change names what it changed; one
// that sent none says that nothing was created or changed.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/memory_account.hpp"
#include "common/text_cut.hpp"
#include "support/fake_tracker.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/session.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/ledger.hpp"
#include "velmora_mcp/web/server/request_memory.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::FakeTracker;
using velmora::testing::HttpResponse;
using velmora::testing::TrackerState;
using velmora_mcp::error::McpError;
using velmora_mcp::server::ClientSource;
using velmora_mcp::server::RequestContext;
using velmora_mcp::server::ToolResult;
using velmora_mcp::server::VelmoraMcpServer;
using velmora_mcp::web::Ledger;
using velmora_mcp::web::ServiceLimits;

constexpr std::size_t kMiB = 1024 * 1024;

// A user's part of 2 MiB, far from the total.
ServiceLimits bounds() {
  return ServiceLimits{.buffered_mcp_bodies_limit = kMiB,
                       .buffered_mcp_bodies_per_user = kMiB,
                       .buffered_large_bodies_limit = kMiB,
                       .buffered_small_bodies_limit = kMiB,
                       .buffered_tiny_bodies_limit = kMiB,
                       .held_requests_limit = 64 * kMiB,
                       .held_requests_per_user = 2 * kMiB,
                       .held_floor_per_user = 256 * 1024,
                       .held_anonymous_limit = kMiB};
}

// A tracker answer whose text alone is past a user's part: `record` with
// a long text in `field`.
HttpResponse past_the_part(Json record, const char* field) {
  Json& holder = record.is_array() ? record[0] : record;
  holder[field] = std::string(4 * kMiB, 'c');
  return HttpResponse::json(200, record);
}

struct RefusedCall : ::testing::Test {
  FakeTracker tracker;
  VelmoraMcpServer server{ClientSource::single(
      std::make_shared<velmora_client::client::Client>(tracker.base_url(), tracker.token()))};
  Ledger ledger{bounds()};

  void SetUp() override {
    tracker.with_state([](TrackerState& s) {
      s.add_project("DEMO", "Demo");
      s.add_issue("DEMO", "First");
    });
  }

  // The answer the service sends for `tool` called by user 1: the JSON of
  // its message event.
  Json answer(const std::string& tool, const std::string& arguments) {
    auto changes = std::make_shared<velmora_mcp::tools::Changes>();
    auto memory = ledger.open(1, changes);
    RequestContext ctx;
    ctx.changes = changes;
    std::string text;
    {
      const velmora::memory::WorkingFor working(memory.get());
      Json result = Json::object();
      try {
        const Json args = Json::parse(arguments);
        auto outcome = server.call_tool(tool, &args, ctx);
        if (auto* done = std::get_if<ToolResult>(&outcome)) {
          result["text"] = done->text;
        } else {
          result["error"] = std::get<McpError>(outcome).message;
        }
      } catch (const std::exception& e) {
        result["error"] = e.what();
      }
      text = velmora_mcp::web::answer_text(*memory, Json{{"jsonrpc", "2.0"}, {"id", 5}, {"result", result}},
                                           1, changes.get());
    }
    const std::string data = "data: ";
    const auto from = text.find(data) + data.size();
    return Json::parse(text.substr(from, text.find("\n\n", from) - from));
  }

  // Once a call has ended: the tracker received `changes` changes, and the
  // call holds nothing. The next case starts without this one's scripts.
  void expect_call_ended(std::size_t changes) {
    std::size_t received = 0;
    for (const auto& r : tracker.requests()) received += r.method == "GET" ? 0 : 1;
    EXPECT_EQ(received, changes);
    EXPECT_EQ(ledger.held(), 0u);
    tracker.server().clear_scripts();
  }
};

TEST_F(RefusedCall, NamesOnlyWhatItSentAChangeFor) {
  struct Case {
    const char* name;
    std::string tool;
    std::string arguments;
    // The tracker's answer that the call cannot hold.
    std::string method;
    std::string path;
    HttpResponse echo;
    std::string message;
    // Changes the tracker received.
    std::size_t changes;
  };
  const std::string carried_out =
      "the call was carried out, but its result is too large to send; it created or "
      "changed ";
  const std::vector<Case> cases = {
      {"update_article, its echo", "update_article", R"({"id":"DEMO-A-1","content":"Steps"})", "POST",
       "/api/articles/DEMO-A-1", past_the_part(Json{{"id", "1-1"}, {"idReadable", "DEMO-A-1"}}, "content"),
       carried_out + "article DEMO-A-1", 1},
      // A change whose answer is not read holds none of it: answered with
      // its result, whatever the tracker echoed.
      {"add_comment, its echo", "add_comment", R"({"issue_id":"DEMO-1","text":"Seen"})", "POST",
       "/api/issues/DEMO-1/comments", past_the_part(Json{{"id", "4-1"}}, "text"), "", 1},
      {"create_article, its echo", "create_article",
       R"({"project_short_name":"DEMO","summary":"Runbook","content":"Steps"})", "POST", "/api/articles",
       past_the_part(Json{{"id", "1-2"}, {"idReadable", "DEMO-A-2"}}, "content"),
       carried_out + R"(article "Runbook" in project DEMO)", 1},
      {"apply_command, its echo", "apply_command", R"({"issue_id":"DEMO-1","command":"State Fixed"})", "POST",
       "/api/commands", past_the_part(Json{{"query", "State Fixed"}}, "caret"), "", 1},
      {"add_work_item, its echo", "add_work_item",
       R"({"issue_id":"DEMO-1","minutes":30,"description":"Review"})", "POST",
       "/api/issues/DEMO-1/timeTracking/workItems", past_the_part(Json{{"id", "8-1"}}, "text"), "", 1},
      // Its project looked up, the article not sent yet.
      {"create_article, the projects read before it", "create_article",
       R"({"project_short_name":"DEMO","summary":"Runbook","content":"Steps"})", "GET", "/api/admin/projects",
       past_the_part(Json::array({Json{{"id", "0-1"}, {"shortName", "DEMO"}, {"name", "Demo"}}}),
                     "description"),
       "the call needs more memory than one user's calls may hold; nothing was created or changed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.clear_requests();
    tracker.script(c.method, c.path, {c.echo});
    const Json got = answer(c.tool, c.arguments);
    EXPECT_EQ(got.value("id", Json()), 5);
    if (c.message.empty()) {
      EXPECT_TRUE(got.contains("result") && !got["result"].contains("error")) << got.dump().substr(0, 600);
    } else {
      EXPECT_EQ(got["error"].value("code", 0), -32603) << got.dump().substr(0, 600);
      EXPECT_EQ(got["error"].value("message", ""), c.message) << got.dump().substr(0, 600);
    }
    expect_call_ended(c.changes);
  }
}

// A tracker's error answer is quoted, never held: whatever its size, far
// past the user's part, text or JSON, answering a read or a change, the
// call's answer is the tracker's own error, its start quoted with the count
// of every byte sent past it, never a refusal for memory, not even one
// aimed at the place that receives the tracker's answers.
TEST_F(RefusedCall, AnErrorAnswerPastThePartIsQuotedWithItsCount) {
  constexpr std::size_t kSent = 8 * kMiB;
  std::string text = "Access denied: not on the allowlist, sorry [see docs] ";
  text.resize(kSent, 't');
  std::string json = R"({"error":"invalid", "error_description":")";
  json.resize(kSent - 2, 'j');
  json += "\"}";
  struct Case {
    const char* name;
    std::string tool;
    std::string arguments;
    std::string method;
    std::string path;
    HttpResponse answer;
    std::string body;
    std::size_t changes;
  };
  const std::vector<Case> cases = {
      {"get_article, a text", "get_article", R"({"id":"DEMO-A-1"})", "GET", "/api/articles/DEMO-A-1",
       HttpResponse::text(404, text), text, 0},
      {"add_comment, JSON", "add_comment", R"({"issue_id":"DEMO-1","text":"Seen"})", "POST",
       "/api/issues/DEMO-1/comments", HttpResponse::text(400, json, "application/json"), json, 1},
      {"update_article, a text", "update_article", R"({"id":"DEMO-A-1","content":"Steps"})", "POST",
       "/api/articles/DEMO-A-1", HttpResponse::text(403, text), text, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.clear_requests();
    tracker.script(c.method, c.path, {c.answer});
    const velmora::memory::Drill drill({.nth = 1, .place = velmora::memory::Place::tracker_answer});
    const Json got = answer(c.tool, c.arguments);
    EXPECT_EQ(drill.refusals(), 0u);
    ASSERT_TRUE(got.contains("result")) << got.dump().substr(0, 600);
    const std::string error = got["result"].value("error", "");
    EXPECT_TRUE(
        error.starts_with(fmt::format("HTTP {} from {}{}", c.answer.status, tracker.base_url(), c.path)))
        << error.substr(0, 300);
    EXPECT_TRUE(error.ends_with(": " + c.body.substr(0, 2048) + velmora::text::left_out(kSent - 2048)))
        << error.substr(0, 300);
    expect_call_ended(c.changes);
  }
}

// A drill that refuses every allocation that may be refused: the answer's
// text is refused, and the error that takes its place, made where nothing
// is refused, goes to the client, as far as the call had gone.
TEST_F(RefusedCall, AnAnswerRefusedAllItsMemoryIsItsError) {
  struct Case {
    const char* name;
    bool sent;
    bool committed;
    // The status of the change's answer; 0: none came.
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing sent", false, false, 0, "the server is short of memory for this call; try again later"},
      {"a read sent", true, false, 0,
       "the call needs more memory than one user's calls may hold; nothing was created or changed"},
      {"a change sent, not answered", true, true, 0,
       "the call may have been carried out, but its result is too large to send; it may have created or "
       "changed issue DEMO-1"},
      {"a change made", true, true, 200,
       "the call was carried out, but its result is too large to send; it created or changed issue DEMO-1"},
      {"a change refused", true, true, 409,
       "the tracker refused the change with HTTP 409, but its result is too large to send; nothing was "
       "created or changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changes = std::make_shared<velmora_mcp::tools::Changes>();
    auto memory = ledger.open(1, changes);
    std::string text;
    std::uint64_t refusals = 0;
    {
      const velmora::memory::Drill every({0, 1.0, 1});
      const velmora::memory::WorkingFor working(memory.get());
      changes->note("issue DEMO-1");
      if (c.sent) velmora::memory::note_sent();
      if (c.committed) velmora::memory::note_committed();
      if (c.status != 0) velmora::memory::note_change_answered(c.status);
      Json answer{{"jsonrpc", "2.0"}, {"id", 5}, {"result", {{"text", std::string(100'000, 'r')}}}};
      text = velmora_mcp::web::answer_text(*memory, std::move(answer), 1, changes.get());
      refusals = every.refusals();
    }
    EXPECT_GE(refusals, 1u);
    const std::string data = "data: ";
    const auto from = text.find(data);
    ASSERT_NE(from, std::string::npos) << text.substr(0, 300);
    const Json got =
        Json::parse(text.substr(from + data.size(), text.find("\n\n", from) - from - data.size()));
    EXPECT_EQ(got.value("id", Json()), 5);
    EXPECT_EQ(got["error"].value("code", 0), c.committed || c.sent ? -32603 : -32000);
    EXPECT_EQ(got["error"].value("message", ""), c.message);
    memory.reset();
    EXPECT_EQ(ledger.held(), 0u);
  }
}

// The tracker refused a change, and the call failed with its answer read;
// that error then finds no room to be sent. The error in its place is
// still the call's own, as the tool shows it, with nothing made: never
// that the call was carried out.
TEST_F(RefusedCall, ARefusalWhoseErrorFindsNoRoomIsStillThatRefusal) {
  tracker.script("POST", "/api/articles/DEMO-A-1", {HttpResponse::json(403, Json{{"error", "denied"}})});
  auto changes = std::make_shared<velmora_mcp::tools::Changes>();
  auto memory = ledger.open(1, changes);
  RequestContext ctx;
  ctx.changes = changes;
  std::string own;
  std::string text;
  {
    const velmora::memory::WorkingFor working(memory.get());
    const Json args = Json::parse(R"({"id":"DEMO-A-1","summary":"Guide"})");
    auto outcome = server.call_tool("update_article", &args, ctx);
    ASSERT_TRUE(std::holds_alternative<McpError>(outcome));
    own = std::get<McpError>(outcome).message;
    const velmora::memory::Drill refused({.nth = 1, .place = velmora::memory::Place::answer_text});
    text = velmora_mcp::web::answer_text(
        *memory, velmora_mcp::server::make_error_response(5, std::get<McpError>(outcome)), 1, changes.get());
    EXPECT_EQ(refused.refusals(), 1u);
  }
  EXPECT_TRUE(own.starts_with("HTTP 403 from " + tracker.base_url() + "/api/articles/DEMO-A-1")) << own;
  EXPECT_NE(own.find("denied"), std::string::npos) << own;
  const std::string data = "data: ";
  const auto from = text.find(data) + data.size();
  const Json got = Json::parse(text.substr(from, text.find("\n\n", from) - from));
  EXPECT_EQ(got["error"], (Json{{"code", -32603}, {"message", own + "; nothing was created or changed"}}));
  EXPECT_EQ(tracker.requests("POST", "/api/articles/DEMO-A-1").size(), 1u);
}

// A call whose client has been told that nothing was created or changed
// (the service stopping under it) sends none of its changes afterwards,
// while its reads still go: each tool fails at its first change, and the
// tracker receives no change.
TEST_F(RefusedCall, AfterItsClientWasToldNothingChangedACallSendsNoChange) {
  tracker.with_state([](TrackerState& s) { s.add_article(s.projects.front().id, "Runbook", "Steps"); });
  struct Case {
    const char* tool;
    std::string arguments;
  };
  const Case cases[] = {
      {"add_comment", R"({"issue_id":"DEMO-1","text":"Seen"})"},
      {"create_article", R"({"project_short_name":"DEMO","summary":"Guide","content":"Steps"})"},
      {"delete_issue", R"({"issue_id":"DEMO-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    tracker.clear_requests();
    auto changes = std::make_shared<velmora_mcp::tools::Changes>();
    auto memory = ledger.open(1, changes);
    ASSERT_TRUE(memory->close_to_changes());
    RequestContext ctx;
    ctx.changes = changes;
    velmora_mcp::server::CallOutcome outcome;
    {
      const velmora::memory::WorkingFor working(memory.get());
      const Json args = Json::parse(c.arguments);
      outcome = server.call_tool(c.tool, &args, ctx);
    }
    const auto* failed = std::get_if<McpError>(&outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(failed->message.find("the process is shutting down"), std::string::npos) << failed->message;
    EXPECT_FALSE(memory->is_committed());
    for (const auto& r : tracker.requests()) EXPECT_EQ(r.method, "GET") << r.target;
  }
}

}  // namespace
