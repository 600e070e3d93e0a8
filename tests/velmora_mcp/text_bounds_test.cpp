// What a tool call holds with its texts at their published bounds, in the
// characters that cost most at each step: U+1F600 (four bytes of UTF-8,
// twelve as the surrogate pair a client may write) and a control character
// (one byte, six once JSON-escaped, seven in the answer's escaped result).
// Counted by an account of the test's own over the whole road the service
// takes (the message parsed, the tool run against the tracker, the answer's
// text built): each call with every text at its bound at once holds less
// than one user's part, with room to spare, and is answered with its result.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/memory_account.hpp"
#include "support/counting_account.hpp"
#include "support/fake_tracker.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/session.hpp"
#include "velmora_mcp/tools/bounds.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/request_memory.hpp"

#include "tool_server_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::CountingAccount;
using velmora::testing::FakeTracker;
using velmora::testing::TrackerState;
using namespace velmora_mcp;
namespace bounds = velmora_mcp::tools::bounds;

constexpr std::int64_t kMiB = 1024 * 1024;

// What a call at its bounds may hold at most: a user's part less a margin
// for what a busy service adds beside it (an answer's event stream, a
// thread's slack, the allocator's rounding).
constexpr std::int64_t kMargin = 8 * kMiB;

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

struct TextBounds : velmora::testing::ToolServerFixture {
  void seed(TrackerState& s) override {
    const std::string project = s.add_project("DEMO", "Demo");
    issue = s.add_issue("DEMO", "Target", "Plain");
    article = s.add_article(project, "Runbook", "Plain");
  }

  // The peak the call's account held, and the answer's text in `answer`.
  std::int64_t peak_of(const std::string& tool, const Json& arguments, std::string& answer) {
    CountingAccount account;
    call_counted(tool, arguments, account, answer);
    return account.peak();
  }
};

struct TextArgument {
  const char* tool;
  const char* key;
  std::size_t bound;
};

// Every text argument of every tool, with its expected bound.
std::vector<TextArgument> text_arguments() {
  return {
      {"create_issue", "summary", bounds::kSummary.length},
      {"create_issue", "description", bounds::kLongText.length},
      {"update_issue", "summary", bounds::kSummary.length},
      {"update_issue", "description", bounds::kLongText.length},
      {"add_comment", "text", bounds::kLongText.length},
      {"add_work_item", "description", bounds::kLongText.length},
      {"create_article", "summary", bounds::kSummary.length},
      {"create_article", "content", bounds::kLongText.length},
      {"update_article", "summary", bounds::kSummary.length},
      {"update_article", "content", bounds::kLongText.length},
      {"add_issue_attachment", "content", bounds::kBase64Content.length},
  };
}

TEST_F(TextBounds, EachCallWithItsTextsAtTheirBoundsIsAnsweredWithinOneUsersPart) {
  const Json plain = {
      {"create_issue", {{"project_short_name", "DEMO"}, {"summary", "s"}}},
      {"update_issue", {{"issue_id", issue}}},
      {"add_comment", {{"issue_id", issue}, {"text", "t"}}},
      {"add_work_item", {{"issue_id", issue}, {"minutes", 30}, {"description", "d"}}},
      {"create_article", {{"project_short_name", "DEMO"}, {"summary", "s"}}},
      {"update_article", {{"id", article}}},
      {"add_issue_attachment", {{"issue_id", issue}, {"filename", "f.bin"}}},
  };
  // The file of the largest upload, in Base64.
  const std::string upload = velmora::base64::encode(std::string(bounds::kUploadBytes, '\x7f'));
  ASSERT_EQ(upload.size(), bounds::kBase64Content.length);
  const std::string_view costly[] = {"\U0001F600", "\x01"};
  for (const auto& [tool, base] : plain.items()) {
    for (const std::string_view character : costly) {
      if (tool == "add_issue_attachment" && character != costly[0]) continue;
      Json arguments = base;
      for (const auto& text : text_arguments()) {
        if (text.tool != tool) continue;
        arguments[text.key] = tool == "add_issue_attachment" ? upload : repeated(character, text.bound);
      }
      std::string answer;
      const std::int64_t peak = peak_of(tool, arguments, answer);
      const std::string what = fmt::format("{} in {}", tool, character == costly[0] ? "U+1F600" : "U+0001");
      std::cout << fmt::format("  {:<36} peak {:>6.1f} MiB of a {} MiB part\n", what,
                               static_cast<double>(peak) / kMiB, web::kHeldRequestBytesPerUser / kMiB);
      EXPECT_NE(answer.find(R"("isError":false)"), std::string::npos)
          << what << ": " << answer.substr(0, 400);
      EXPECT_LE(peak, static_cast<std::int64_t>(web::kHeldRequestBytesPerUser) - kMargin) << what;
    }
  }
}

}  // namespace
