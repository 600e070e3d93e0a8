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
