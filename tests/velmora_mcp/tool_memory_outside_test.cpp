// What a tool call takes where its memory may not be refused, for each
// family of tools at its largest accepted arguments and over large tracker
// records. The ledger refuses a request only in the places written to take a
// refusal; between two of them, what a call takes is counted and never
// refused. The guide's bound covers that with one term: at most half again
// of what requests hold (memory_bound.hpp). A call that built a whole result
// outside such a place (a record's encode, a page's rows, a Base64 text)
// would take past it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/memory_account.hpp"
#include "support/fake_tracker.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/session.hpp"
#include "velmora_mcp/tools/issues.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/memory_bound.hpp"
#include "velmora_mcp/web/server/request_memory.hpp"

#include "tool_server_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::memory::Account;
using velmora::memory::kSlackBytes;
using velmora::memory::Taken;
using velmora::testing::FakeAttachment;
using velmora::testing::FakeTracker;
using velmora::testing::TrackerState;
using namespace velmora_mcp;

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

// What the guide lets work take past what requests hold, where it is
// counted and never refused: half of it.
constexpr std::int64_t counted_never_refused(std::int64_t held) {
  return held / 2;
}

// An account that never refuses and keeps, for each take told where a
// refusal could not come, how far the work has gone past what it held when
// a place that may refuse last looked.
class OutsideAccount final : public Account {
 public:
  struct Sample {
    std::int64_t outside = 0;  // taken past the last look
    std::int64_t held = 0;     // held at the last look
  };

  Taken take(std::size_t bytes, bool may_refuse) override {
    std::lock_guard lock(mutex_);
    held_ += static_cast<std::int64_t>(bytes);
    peak_ = std::max(peak_, held_);
    if (may_refuse) {
      looked_ = held_;
      return Taken::granted;
    }
    const Sample now{held_ - looked_, looked_};
    if (now.outside > most_.outside) most_ = now;
    if (now.outside - counted_never_refused(now.held) > worst_.outside - counted_never_refused(worst_.held)) {
      worst_ = now;
    }
    return Taken::granted;
  }
  void give_back(std::size_t bytes) noexcept override {
    std::lock_guard lock(mutex_);
    held_ -= static_cast<std::int64_t>(bytes);
  }

  // The most taken past a look, and the sample furthest past the term.
  Sample most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  Sample worst() const {
    std::lock_guard lock(mutex_);
    return worst_;
  }
  std::int64_t peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  mutable std::mutex mutex_;
  std::int64_t held_ = 0;
  std::int64_t looked_ = 0;
  std::int64_t peak_ = 0;
  Sample most_;
  Sample worst_;
};

// A text of `bytes` bytes, not all alike.
std::string text_of(std::int64_t bytes, char first = 'a') {
  std::string text(static_cast<std::size_t>(bytes), first);
  for (std::size_t i = 0; i < text.size(); i += 61) text[i] = static_cast<char>('a' + (i / 61) % 26);
  return text;
}

struct ToolMemoryOutside : velmora::testing::ToolServerFixture {
  void seed(TrackerState& s) override {
    s.add_user("ann", "Ann", "ann@example.com");
    for (int i = 0; i < 300; ++i) s.add_user(fmt::format("user{}", i), text_of(200), "u@example.com");
    const std::string project = s.add_project("DEMO", "Demo");
    for (int i = 0; i < 250; ++i) {
      s.add_project(fmt::format("P{}", i), text_of(300));
      s.projects.back().description = text_of(8 * kKiB);
    }
    issue = s.add_issue("DEMO", "Large", text_of(2 * kMiB));
    for (int i = 0; i < 150; ++i) s.add_comment(issue, text_of(16 * kKiB));
    for (int i = 0; i < 150; ++i) s.add_work_item(issue, 1'700'000'000'000, 30, text_of(8 * kKiB));
    // A search's hits carry their summaries.
    for (int i = 0; i < 100; ++i) s.add_issue("DEMO", text_of(20 * kKiB), text_of(20 * kKiB));
    article = s.add_article(project, "Runbook", text_of(2 * kMiB));
    for (int i = 0; i < 150; ++i) s.add_board(fmt::format("Board {} {}", i, text_of(400)));
    s.attachments.push_back(
        FakeAttachment{issue, "72-1", "big.bin", "application/octet-stream", text_of(8 * kMiB, 'z'), 1});
  }

  // The longest value the tool's schema accepts for `argument`, else
  // `otherwise`; a text no longer than 8 MiB (what a call takes of a text
  // grows with it, and the test would only be slower).
  std::int64_t largest(const std::string& tool, const std::string& argument, std::int64_t otherwise) const {
    const tools::Tool* found = srv.get_tool(tool);
    if (found == nullptr) return otherwise;
    const Json& schema = *found->input_schema;
    const auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->contains(argument)) return otherwise;
    return std::min<std::int64_t>((*properties)[argument].value("maxLength", otherwise), 8 * kMiB);
  }
  std::string longest(const std::string& tool, const std::string& argument, std::int64_t otherwise,
                      std::string head = "") const {
    const auto bytes = largest(tool, argument, otherwise);
    head.resize(static_cast<std::size_t>(std::max<std::int64_t>(bytes, 0)), ' ');
    return head;
  }

  // The call as the service runs it for its request: the message parsed
  // where it may be refused, the tool run, the answer's text built where it
  // may be refused, and everything destroyed after. Every place that may
  // refuse tells the account at once (a drill that refuses nothing), so
  // each look is where it happens.
  OutsideAccount::Sample measure(const std::string& tool, const Json& arguments, std::string& result,
                                 OutsideAccount::Sample& most, std::int64_t& peak) {
    const std::string text = Json{{"jsonrpc", "2.0"},
                                  {"id", 1},
                                  {"method", "tools/call"},
                                  {"params", {{"name", tool}, {"arguments", arguments}}}}
                                 .dump();
    OutsideAccount account;
    {
      const velmora::memory::Drill looking({});
      const velmora::memory::WorkingFor working(&account);
      std::optional<Json> message;
      {
        const velmora::memory::MayRefuse refusable(velmora::memory::Place::mcp_message);
        message = server::parse_message(text);
      }
      Json answer;
      {
        const Json taken = std::move(*message);
        message.reset();
        auto outcome = srv.call_tool(tool, &taken["params"]["arguments"], server::RequestContext{});
        if (auto* done = std::get_if<server::ToolResult>(&outcome)) {
          if (done->is_error) ADD_FAILURE() << tool << ": " << done->text.substr(0, 300);
          answer = server::make_response(1, std::move(*done).to_json());
        } else {
          ADD_FAILURE() << tool << ": " << std::get<error::McpError>(outcome).message.substr(0, 300);
          answer = server::make_error_response(1, std::get<error::McpError>(outcome));
        }
      }
      {
        const velmora::memory::MayRefuse refusable(velmora::memory::Place::answer_text);
        result = web::last_event(answer, 1);
      }
      answer = Json();
    }
    most = account.most();
    peak = account.peak();
    return account.worst();
  }
};

// The term this test checks against is the guide's: each byte a request
// may hold brings half a byte more to the bound.
TEST(ToolMemoryTerm, IsTheOneTheBoundCounts) {
  using web::request_memory_bound;
  const web::ServiceLimits limits;
  EXPECT_EQ(request_memory_bound(limits, 0, 1) - request_memory_bound(limits, 0, 0),
            web::kHeldFloorPerUser + static_cast<std::size_t>(counted_never_refused(web::kHeldFloorPerUser)))
      << "the guide's term for what is counted but never refused changed: change this test's with it";
}

TEST_F(ToolMemoryOutside, EachFamilyTakesOutsideTheRefusablePlacesAtMostTheGuidesTerm) {
  const std::int64_t text = 1 * kMiB;
  // A value that goes into a URL, where the schema sets no bound of its own.
  const std::int64_t url_value = 4 * kKiB;
  struct Family {
    const char* name;
    std::string tool;
    Json arguments;
  };
  const std::vector<Family> families = {
      {"issues read", "get_issue", {{"issue_id", issue}}},
      {"search",
       "search_issues",
       {{"query", longest("search_issues", "query", url_value, "project: DEMO")}, {"top", 100}}},
      {"paged lists", "list_projects", Json::object()},
      {"comments", "list_comments", {{"issue_id", issue}}},
      {"comments",
       "add_comment",
       {{"issue_id", issue}, {"text", text_of(largest("add_comment", "text", text))}}},
      {"work items", "list_work_items", {{"issue_id", issue}}},
      {"work items",
       "add_work_item",
       {{"issue_id", issue},
        {"minutes", 30},
        {"description", text_of(largest("add_work_item", "description", text))}}},
      {"articles", "get_article", {{"id", article}}},
      {"articles",
       "create_article",
       {{"project_short_name", "DEMO"},
        {"summary", text_of(largest("create_article", "summary", 256))},
        {"content", text_of(largest("create_article", "content", text))}}},
      {"agile", "list_boards", Json::object()},
      {"users", "list_users", {{"top", 1000}}},
      {"attachments", "get_issue_attachment", {{"issue_id", issue}, {"attachment_id", "72-1"}}},
      {"attachments",
       "add_issue_attachment",
       {{"issue_id", issue},
        {"content", velmora::base64::encode(text_of(8 * kMiB, 'u'))},
        {"filename", "upload.bin"}}},
      {"a change",
       "update_issue",
       {{"issue_id", issue},
        {"summary", text_of(largest("update_issue", "summary", 256))},
        {"description", text_of(largest("update_issue", "description", text))}}},
  };
  for (const auto& family : families) {
    SCOPED_TRACE(family.tool);
    std::string result;
    OutsideAccount::Sample most;
    std::int64_t peak = 0;
    const auto worst = measure(family.tool, family.arguments, result, most, peak);
    EXPECT_GT(result.size(), 0u);
    // A batch of allocations not yet told is counted where it is told: the
    // place a look falls in is known to a slack's worth.
    EXPECT_LE(worst.outside, counted_never_refused(worst.held) + static_cast<std::int64_t>(kSlackBytes))
        << family.name << ": " << worst.outside << " bytes taken past a look at " << worst.held << " held";
    // Taken outside in amounts under a slack is never told apart from
    // what the next look counts.
    const std::string outside = most.outside == 0
                                    ? fmt::format("under {} B (a slack)", kSlackBytes)
                                    : fmt::format("{} B past a look at {} B held, term {} B", most.outside,
                                                  most.held, counted_never_refused(most.held));
    std::cout << fmt::format("  {:<12} {:<21} peak {:>9} B, most outside {}\n", family.name, family.tool,
                             peak, outside);
    ::testing::Test::RecordProperty(family.tool + "_outside_bytes", std::to_string(most.outside));
  }
}

}  // namespace
