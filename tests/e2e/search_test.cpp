// `vel search` against the fake tracker.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/tracker_cli.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;

class SearchE2E : public TrackerCli {};

TEST_F(SearchE2E, WordsAreTheWholeQuery) {
  configure();
  ASSERT_EQ(vel({"search", "login", "page"}).exit_code, 0);
  ASSERT_EQ(vel({"search", "login page"}).exit_code, 0);
  auto searches = gets("/api/issues");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].query_param("query"), "login page");
  EXPECT_EQ(searches[1].query_param("query"), "login page");
}

TEST_F(SearchE2E, NoMatchLineAndEmptyJson) {
  configure();
  auto text = vel({"search", "nothing", "here"});
  EXPECT_EQ(text.exit_code, 0);
  // Text mode reports the query in one sentence. With --json, an empty result is printed as an
  // empty array rather than as that sentence.
  EXPECT_EQ(text.out, "No issues match `nothing here`.\n");
  auto json = vel({"search", "nothing", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out, "[]\n");
}

TEST_F(SearchE2E, OneLinePerIssueAndRecordJson) {
  configure();
  tracker.with_state([](TrackerState& s) {
    // The tab inside the summary is printed unchanged, so the text line for ABC-1 is expected as
    // "ABC-1\tLogin\tbroken", with three tab-separated fields.
    s.add_issue("ABC", "Login\tbroken");
    s.add_issue("ABC", "Login slow");
    auto board = s.add_board("B");
    s.add_sprint(board, "S1");
    // Only ABC-2 joins sprint S1, so only json[1] is expected to carry a sprints entry with that
    // name.
    s.board(board)->sprints[0].issues.push_back("ABC-2");
  });
  auto text = vel({"search", "login"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "ABC-1\tLogin\tbroken\nABC-2\tLogin slow\n");

  auto json = Json::parse(vel({"search", "login", "--json"}).out);
  ASSERT_EQ(json.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = json[0].begin(); it != json[0].end(); ++it) keys.push_back(it.key());
  // ordered_json keeps keys in the order vel wrote them, so this checks the order of the fields as
  // well as which ones are present. ABC-1 has no sprint and shows no sprints key.
  EXPECT_EQ(keys, (std::vector<std::string>{"idReadable", "summary", "description", "customFields"}));
  EXPECT_EQ(json[1]["sprints"][0]["name"], "S1");
}

TEST_F(SearchE2E, TopMakesOneRequest) {
  configure();
  ASSERT_EQ(vel({"search", "x", "--top", "0"}).exit_code, 0);
  auto searches = gets("/api/issues");
  ASSERT_EQ(searches.size(), 1u);
  // Even --top 0 produces exactly one request, which carries $top=0 and no $skip.
  EXPECT_EQ(searches[0].query_param("$top"), "0");
  EXPECT_EQ(searches[0].query_param("$skip"), std::nullopt);
}

TEST_F(SearchE2E, FailedPageReportsSearchContext) {
  configure();
  tracker.script("GET", "/api/issues", {HttpResponse::text(400, "bad query")});
  auto r = vel({"search", "x"});
  EXPECT_EQ(r.exit_code, 1);
  // The 400 is reported under a "search" context. stderr therefore starts with that line, then a
  // blank line, then the cause chain.
  EXPECT_EQ(r.err.rfind("Error: search\n\nCaused by:", 0), 0u) << r.err;
}

TEST_F(SearchE2E, AnIssueWhoseSprintsCannotBeReadIsListedWithAWarningOnStderr) {
  configure();
  tracker.with_state([](TrackerState& s) {
    s.add_issue("ABC", "Login broken");
    s.add_issue("ABC", "Login slow");
  });
  // Only ABC-1's sprint lookup is scripted to fail. The search still exits 0 and lists both
  // issues, and stderr names the issue and the HTTP status.
  tracker.script("GET", "/api/issues/ABC-1/sprints",
                 {tracker_error(403, "Forbidden", "no access to agile boards")});
  auto r = vel({"search", "login"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ABC-1\tLogin broken\nABC-2\tLogin slow\n");
  EXPECT_EQ(
      r.err.rfind("Warning: could not fetch sprints for ABC-1; listed without sprints: HTTP 403 from ", 0),
      0u)
      << r.err;
}

}  // namespace
}  // namespace velmora::testing
