// `vel list` against the fake tracker: the query it sends, paging, ordering,
// the table and the flattened JSON.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "e2e/tracker_cli.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Adds two helpers to TrackerCli. One seeds issues into the fake tracker's state under project
// ABC. The other reads back the query text that `vel list` put on its issue search.
class ListE2E : public TrackerCli {
 protected:
  // An issue with a chosen readable id and custom fields.
  void issue(const std::string& id, const std::string& summary, Json fields = Json::array()) {
    tracker.with_state([&](TrackerState& s) {
      // The project is added only on first use, so every seeded issue shares the one ABC project
      // instead of each call adding another.
      if (s.project_by_short_name("ABC") == nullptr) s.add_project("ABC");
      FakeIssue issue;
      // The internal id comes from the state's own generator while the readable id is the
      // caller's. That lets a test pick readable ids such as ABC-x that follow no numbering.
      issue.id = s.new_id("3");
      issue.id_readable = id;
      issue.project_id = s.project_by_short_name("ABC")->id;
      issue.summary = summary;
      // An empty array gives an issue with no custom fields; the table then shows N/A or
      // "unassigned" for its columns.
      issue.custom_fields = std::move(fields);
      // Issues are appended, so the state holds them in creation order, which is the order the
      // grouping-off test expects back.
      s.issues.push_back(std::move(issue));
    });
  }
  std::string sent_query() {
    auto searches = gets("/api/issues");
    EXPECT_FALSE(searches.empty());
    return searches.empty() ? "" : searches.front().query_param("query").value_or("<none>");
  }
};

TEST_F(ListE2E, QueryBuiltFromTheOptions) {
  configure("board_name: Team Board\n");
  struct Case {
    std::vector<std::string> args;
    std::string query;
  };
  // Each row pairs the arguments with the exact query they should build. "me" gives "for:me" but
  // another login gives "for: alice", with a space. --include-resolved drops #Unresolved. --sprint
  // adds the board named by the config written above. A --query is trimmed and replaces the built
  // query, and a blank one falls back to the default.
  const std::vector<Case> cases = {
      {{}, "#Unresolved for:me"},
      {{"--assignee", "unassigned", "--type", "Task", "--include-resolved"},
       "assignee: unassigned Type: Task"},
      {{"--assignee", "alice"}, "#Unresolved for: alice"},
      {{"--assignee", "me"}, "#Unresolved for:me"},
      {{"--sprint", "Sprint 5"}, "#Unresolved for:me Board Team Board: {Sprint 5}"},
      {{"--query", "  project: ABC  "}, "project: ABC"},
      {{"-q", "   "}, "#Unresolved for:me"},
  };
  for (const auto& c : cases) {
    // Cleared on each pass, so the front search seen by sent_query belongs to this case rather
    // than an earlier one.
    tracker.clear_requests();
    std::vector<std::string> args{"list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vel(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The printed argument list names the failing case.
    EXPECT_EQ(sent_query(), c.query) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ListE2E, SprintWithoutBoardFailsBeforeAnyRequest) {
  configure();
  auto r = vel({"list", "--sprint", "S1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: sprint filter requires a board: pass --board or set `config set board <name>`\n");
  // No request reached the tracker, so the missing board is caught before any network traffic.
  EXPECT_TRUE(tracker.requests().empty());
}

// Exactly 100 issues fill one page of 100. A full page makes the CLI ask again at $skip=100, and
// that reply is empty, so two searches are made. Once one issue is removed, the first page holds
// 99, which is short, so the CLI stops after one request.
TEST_F(ListE2E, PagesOfOneHundredUntilAShortPage) {
  configure();
  for (int i = 1; i <= 100; ++i) issue("ABC-" + std::to_string(i), "paged");
  auto r = vel({"list", "-q", "paged", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out).size(), 100u);
  auto pages = gets("/api/issues");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].query_param("$top"), "100");
  EXPECT_EQ(pages[0].query_param("$skip"), "0");
  EXPECT_EQ(pages[1].query_param("$skip"), "100");

  tracker.clear_requests();
  tracker.with_state([](TrackerState& s) { s.issues.pop_back(); });
  ASSERT_EQ(vel({"list", "-q", "paged", "--json"}).exit_code, 0);
  EXPECT_EQ(gets("/api/issues").size(), 1u);
}

// `--top` or `--skip` pages the search by hand: one request carrying only
// what was given (the tracker then answers its own default page of 42).
TEST_F(ListE2E, TopOrSkipMakesOneRequestWithOnlyWhatWasGiven) {
  configure();
  for (int i = 1; i <= 60; ++i) issue("ABC-" + std::to_string(i), "few");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> top, skip;
    std::size_t rows;
  };
  // With 60 matching issues: "--top 5" returns 5 rows. "--skip 10" alone gets the tracker's
  // default page of 42 out of the 50 that remain. "--top 30 --skip 40" returns 60 - 40 = 20 rows.
  // A nullopt means that parameter must be absent from the request.
  for (const Case& c :
       {Case{{"--top", "5"}, "5", std::nullopt, 5}, Case{{"--skip", "10"}, std::nullopt, "10", 42},
        Case{{"--top", "30", "--skip", "40"}, "30", "40", 20}}) {
    tracker.clear_requests();
    std::vector<std::string> args{"list", "-q", "few", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vel(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out).size(), c.rows) << ::testing::PrintToString(c.args);
    auto searches = gets("/api/issues");
    ASSERT_EQ(searches.size(), 1u) << ::testing::PrintToString(c.args);
    // query_param returns an optional, so comparing it with nullopt checks that the parameter was
    // not sent at all.
    EXPECT_EQ(searches[0].query_param("$top"), c.top);
    EXPECT_EQ(searches[0].query_param("$skip"), c.skip);
  }
}

TEST_F(ListE2E, RowsSortedByProjectThenNumberUnlessGroupingIsOff) {
  configure();
  for (const char* id : {"ABC-10", "ABC-9", "AB-3", "ABC-x"}) issue(id, "order");
  auto ids = [](const std::string& out) {
    std::vector<std::string> found;
    for (const auto& row : Json::parse(out)) found.push_back(row["idReadable"]);
    return found;
  };
  auto sorted = vel({"list", "-q", "order", "--json"});
  ASSERT_EQ(sorted.exit_code, 0) << sorted.err;
  // Rows sort by project first, so AB comes before ABC. Within ABC the non-numeric ABC-x comes
  // first, and numbers compare as numbers, so 9 precedes 10, which string order would reverse.
  EXPECT_EQ(ids(sorted.out), (std::vector<std::string>{"AB-3", "ABC-x", "ABC-9", "ABC-10"}));
  auto kept = vel({"list", "-q", "order", "--json", "--group-by", "none"});
  // With grouping off, the rows keep the order the issues were created in.
  EXPECT_EQ(ids(kept.out), (std::vector<std::string>{"ABC-10", "ABC-9", "AB-3", "ABC-x"}));
}

TEST_F(ListE2E, TableWithFieldTextsAndCountLine) {
  configure();
  // ABC-2 is created first yet shows as row 2, because rows are sorted. Its Spent time comes from
  // "presentation" and its Assignee from "fullName".
  issue("ABC-2", "Second",
        Json::array({{{"name", "Type"}, {"value", {{"name", "Bug"}}}},
                     {{"name", "State"}, {"value", {{"name", "Open"}}}},
                     {{"name", "Spent time"}, {"value", {{"presentation", "1h"}}}},
                     {{"name", "Assignee"}, {"value", {{"login", "al"}, {"fullName", "Alice Liddell"}}}}}));
  // A null Assignee shows as "unassigned", while fields that are absent show as N/A.
  issue("ABC-1", "First", Json::array({{{"name", "Assignee"}, {"value", nullptr}}}));
  tracker.with_state([](TrackerState& s) {
    auto board = s.add_board("B");
    s.add_sprint(board, "S1");
    // Putting ABC-2 in sprint S1 of a board fills its Sprint column; ABC-1 has no sprint.
    s.board(board)->sprints[0].issues.push_back("ABC-2");
  });
  auto r = vel({"list", "-q", "s"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "+---+-------+------+-------+------------+------------+--------+---------------+--------+\n"
            "| # | ID    | Type | State | Estimation | Spent Time | Sprint | Assignee      | Title  |\n"
            "+======================================================================================+\n"
            "| 1 | ABC-1 | N/A  | N/A   | N/A        | N/A        | N/A    | unassigned    | First  |\n"
            "|---+-------+------+-------+------------+------------+--------+---------------+--------|\n"
            "| 2 | ABC-2 | Bug  | Open  | N/A        | 1h         | S1     | Alice Liddell | Second |\n"
            "+---+-------+------+-------+------------+------------+--------+---------------+--------+\n"
            "2 issues\n");

  // A search with no match still prints the header, with columns only as wide as their titles, and
  // then "0 issues".
  auto none = vel({"list", "-q", "nothing-matches-this"});
  EXPECT_THAT(none.out, HasSubstr("| # | ID | Type |"));
  EXPECT_THAT(none.out, ::testing::EndsWith("0 issues\n"));
}

TEST_F(ListE2E, JsonRowsFlattenCustomFields) {
  configure();
  // The later of two State entries wins ("Fixed") but keeps the key position of the first. A
  // custom field named "summary" does not replace the issue's own summary. "sprints" is always
  // present.
  issue("ABC-1", "Real summary",
        Json::array({{{"name", "State"}, {"value", {{"name", "Open"}}}},
                     {{"name", "summary"}, {"value", "ignored"}},
                     {{"name", "Priority"}, {"value", {{"name", "Low"}}}},
                     {{"name", "State"}, {"value", {{"name", "Fixed"}}}}}));
  auto r = vel({"list", "-q", "real", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"([
  {
    "idReadable": "ABC-1",
    "summary": "Real summary",
    "State": "Fixed",
    "Priority": "Low",
    "sprints": []
  }
]
)");
  // --custom-fields also keeps the raw array untouched: all 4 entries, including the "summary" one
  // and both State entries.
  auto raw = Json::parse(vel({"list", "-q", "real", "--json", "--custom-fields"}).out);
  ASSERT_TRUE(raw[0].contains("customFields"));
  EXPECT_EQ(raw[0]["customFields"].size(), 4u);
  EXPECT_EQ(raw[0]["customFields"][1], (Json{{"name", "summary"}, {"value", "ignored"}}));

  EXPECT_EQ(vel({"list", "-q", "nothing-matches-this", "--json"}).out, "[]\n");
}

TEST_F(ListE2E, AnIssueWhoseSprintsCannotBeReadIsListedWithAWarningOnStderr) {
  configure();
  issue("ABC-1", "First");
  issue("ABC-2", "Second");
  for (const bool json : {false, true}) {
    // Scripted inside the loop, so both the table run and the JSON run meet the 403 for ABC-2.
    tracker.script("GET", "/api/issues/ABC-2/sprints",
                   {tracker_error(403, "Forbidden", "no access to agile boards")});
    std::vector<std::string> args{"list", "-q", "s"};
    if (json) args.push_back("--json");
    auto r = vel(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("ABC-2")) << r.out;
    EXPECT_THAT(r.err,
                ::testing::StartsWith(
                    "Warning: could not fetch sprints for ABC-2; listed without sprints: HTTP 403 from "));
    EXPECT_THAT(r.err, HasSubstr("no access to agile boards"));
    // Only one line reaches stderr: the single warning and nothing else.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

}  // namespace
}  // namespace velmora::testing
