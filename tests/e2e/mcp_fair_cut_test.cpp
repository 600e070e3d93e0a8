// `vel mcp serve` reading back what the tracker holds when it passes what
// one user's calls may hold: the result is cut to fit, never an error;
// each long text shows its start and what was left out, a second item
// says that it was cut, and the memory comes back after.

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/http_client.hpp"
#include "support/sanitized_build.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::answer_to;
using velmora::testing::resident_bytes;
using velmora::testing::scaled;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

struct McpFairCut : velmora::testing::McpFrontDoor {
  // Eight comments of 14 MiB each (112 MiB, past the 96 MiB a user's calls
  // may hold), each known by its start; quotes and accents make their
  // escapes uneven.
  static constexpr std::size_t kComments = 8;
  static std::string start_of(std::size_t i) { return "comment " + std::to_string(i) + " says "; }
  static constexpr std::string_view kPattern = "lorem \"ipsum\" caf\u00e9 dolor ";
  static std::size_t length_of(std::size_t i) {
    const std::size_t start = start_of(i).size();
    return start + (14 * kMiB - start) / kPattern.size() * kPattern.size();
  }

  std::string issue;

  void SetUp() override {
    McpFrontDoor::SetUp();
    issue = tracker.with_state([](auto& state) {
      state.add_project("DEMO", "Demo");
      const std::string id = state.add_issue("DEMO", "Long thread", "A short description");
      for (std::size_t i = 0; i < kComments; ++i) {
        std::string text = start_of(i);
        text.reserve(14 * kMiB);
        while (text.size() + kPattern.size() <= 14 * kMiB) text += kPattern;
        state.add_comment(id, text, static_cast<std::int64_t>(i));
      }
      return id;
    });
  }
};

// The comments a result holds, checked: each starts as it did, shows what
// was left out, and the second item says the result was cut.
void expect_cut_comments(const velmora::testing::ClientResponse& call, const std::string& tool,
                         const std::function<const Json&(const Json&)>& comments_of) {
  struct Messages : McpFairCut {
    using McpFairCut::messages_of;
  };
  SCOPED_TRACE(tool);
  ASSERT_EQ(call.status, 200) << call.body.substr(0, 500);
  const auto answers = Messages::messages_of(call);
  ASSERT_EQ(answers.size(), 1u) << call.body.substr(0, 500);
  const Json& result = answers[0]["result"];
  ASSERT_TRUE(result.is_object()) << answers[0].dump().substr(0, 500);
  EXPECT_EQ(result["isError"], false);
  ASSERT_EQ(result["content"].size(), 2u);
  const Json body = Json::parse(result["content"][0]["text"].get<std::string>());
  const Json& comments = comments_of(body);
  ASSERT_EQ(comments.size(), McpFairCut::kComments) << body.dump().substr(0, 2'000);
  std::size_t cut = 0;
  for (std::size_t i = 0; i < comments.size(); ++i) {
    const auto& text = comments[i]["text"].get_ref<const std::string&>();
    EXPECT_TRUE(text.starts_with(McpFairCut::start_of(i))) << text.substr(0, 100);
    if (text.size() == McpFairCut::length_of(i)) continue;  // whole
    ++cut;
    const auto note = text.rfind("\u2026 (");
    ASSERT_NE(note, std::string::npos) << i;
    EXPECT_TRUE(text.ends_with(" more bytes)")) << text.substr(note);
    EXPECT_EQ(note + std::stoul(text.substr(note + 5)), McpFairCut::length_of(i))
        << "kept and left out make the whole comment";
  }
  EXPECT_GE(cut, McpFairCut::kComments - 1);
  EXPECT_TRUE(result["content"][1]["text"].get<std::string>().starts_with(
      "This result was cut to fit in one answer: its longest texts show only their start"))
      << result["content"][1];
}

TEST_F(McpFairCut, AnIssueWhoseCommentsPassAUsersPartIsReadCut) {
  const std::string ann = seed("ann", std::string(velmora::testing::kFrontDoorHubToken));
  auto vel = start(serve_options());
  const std::string session = initialize(ann);
  ASSERT_EQ(answer_to({"GET", origin() + "/healthz"}).status, 200);
  const std::size_t before = resident_bytes(vel->pid());

  expect_cut_comments(answer_to(post(ann, tool_call(2, "get_issue", Json{{"issue_id", issue}}), session)),
                      "get_issue", [](const Json& body) -> const Json& { return body["comments"]; });
  expect_cut_comments(answer_to(post(ann, tool_call(3, "list_comments", Json{{"issue_id", issue}}), session)),
                      "list_comments", [](const Json& body) -> const Json& { return body; });

  // The memory the calls took comes back.
  const std::size_t bound = before + 32 * kMiB;
  const auto deadline = Clock::now() + scaled(20s);
  std::size_t after = resident_bytes(vel->pid());
  while (!velmora::testing::kSanitizedBuild && after > bound && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(answer_to({"GET", origin() + "/healthz"}).status, 200);
    after = resident_bytes(vel->pid());
  }
  std::cerr << "resident before " << before / kMiB << " MiB, after " << after / kMiB << " MiB\n";
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LE(after, bound);
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace

namespace {

// A tracker whose reads are made of more short texts or rows than one
// user's calls may hold: an issue with 20,000 fields of 4,000 characters,
// and 2,000 articles whose summaries are 60 KiB.
struct McpFairRows : velmora::testing::McpFrontDoor {
  static std::string text_of(const std::string& head, std::size_t bytes) {
    std::string text = head;
    text.resize(bytes, 'x');
    return text;
  }

  void SetUp() override {
    McpFrontDoor::SetUp();
    tracker.with_state([](velmora::testing::TrackerState& s) {
      const std::string project = s.add_project("WIDE", "Wide");
      const std::string wide = s.add_issue("WIDE", "Many fields");
      Json fields = Json::array();
      for (std::size_t i = 0; i < 20'000; ++i) {
        fields.push_back({{"name", "Field " + std::to_string(i)},
                          {"$type", "SimpleIssueCustomField"},
                          {"value", text_of("value " + std::to_string(i) + " ", 4'000)}});
      }
      s.issue(wide)->custom_fields = std::move(fields);
      for (std::size_t i = 0; i < 2'000; ++i)
        s.add_article(project, text_of("article " + std::to_string(i) + " ", 60 * 1024), "");
    });
  }
};

// Over the service, as a user calls it: each read is answered with its
// result cut at a row, never "needs more memory", and its note says how
// many rows the list kept of how many.
TEST_F(McpFairRows, AReadOfManyRowsIsCutAtARowNeverRefused) {
  const std::string ann = seed("ann", std::string(velmora::testing::kFrontDoorHubToken));
  auto vel = start(serve_options());
  const std::string session = initialize(ann);
  struct Call {
    std::string tool;
    Json arguments;
    std::string list;  // where the result holds it
    std::string named;
    std::size_t rows;
  };
  const std::vector<Call> calls = {
      {"get_issue", {{"issue_id", "WIDE-1"}}, "/issue/customFields", "The list `customFields`", 20'000},
      {"list_articles", {{"top", 2'000}}, "", "The list", 2'000},
  };
  int id = 2;
  for (const auto& call : calls) {
    SCOPED_TRACE(call.tool);
    const auto answer = answer_to(post(ann, tool_call(id++, call.tool, call.arguments), session));
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    const auto messages = messages_of(answer);
    ASSERT_EQ(messages.size(), 1u) << answer.body.substr(0, 300);
    const Json& result = messages[0]["result"];
    ASSERT_TRUE(result.is_object()) << messages[0].dump().substr(0, 300);
    EXPECT_EQ(result["isError"], false);
    ASSERT_EQ(result["content"].size(), 2u);
    const std::size_t kept =
        Json::parse(result["content"][0]["text"].get<std::string>()).at(Json::json_pointer(call.list)).size();
    const std::string note = result["content"][1]["text"];
    EXPECT_NE(note.find(call.named + " ends after " + std::to_string(kept) + " of its " +
                        std::to_string(call.rows) + " rows; the other " + std::to_string(call.rows - kept) +
                        " were left out."),
              std::string::npos)
        << note;
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace
