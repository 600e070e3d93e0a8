// `vel issue timeline` (and `gantt`) against the stateful fake tracker: the
// selection, the computed dates, the table and JSON.

#include <gtest/gtest.h>

#include "e2e/tracker_cli.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kJan1 = 1704067200000;  // 2024-01-01 00:00 UTC

// Builds a Start date custom field holding a millisecond timestamp.
Json start_field(std::int64_t ms) {
  return {{"name", "Start date"}, {"$type", "DateIssueCustomField"}, {"value", ms}};
}
// Builds an Estimation field whose value is an object carrying minutes.
Json estimation_field(std::int64_t minutes) {
  return {{"name", "Estimation"}, {"$type", "PeriodIssueCustomField"}, {"value", {{"minutes", minutes}}}};
}

// ABC-1 is estimated at 960 minutes and ABC-2 at 961. ABC-3 has zero minutes, a stored Due date
// one day after the start, and an assignee. ABC-2 depends on ABC-1, and ABC-3 is parent for ABC-2.
class IssueTimeline : public IssueE2E {
 protected:
  IssueTimeline() {
    tracker.with_state([](TrackerState& s) {
      s.add_project("ABC");
      s.add_issue("ABC", "Two days of work");
      s.add_issue("ABC", "A little more than two days of work, with a long summary");
      s.add_issue("ABC", "Due already");
      s.issue("ABC-1")->custom_fields = Json::array({start_field(kJan1), estimation_field(960)});
      s.issue("ABC-2")->custom_fields = Json::array({start_field(kJan1), estimation_field(961)});
      s.issue("ABC-3")->custom_fields =
          Json::array({start_field(kJan1),
                       estimation_field(0),
                       {{"name", "Due date"}, {"$type", "DateIssueCustomField"}, {"value", kJan1 + 86400000}},
                       {{"name", "Assignee"},
                        {"$type", "SingleUserIssueCustomField"},
                        {"value", {{"fullName", "Ann"}}}}});
      const std::string depend = s.add_link_type("Depend", "Depends On", "is required for");
      const std::string subtask = s.add_link_type("Subtask", "parent for", "subtask of");
      s.links.push_back({depend, "ABC-2", "ABC-1"});
      s.links.push_back({subtask, "ABC-3", "ABC-2"});
    });
  }
};

TEST_F(IssueTimeline, TableWithComputedAndStoredEnds) {
  auto r = vel({"issue", "timeline", "ABC-1", "ABC-2", "ABC-3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 960 minutes ends two days after the start, while 961 ends three days after, so a part day
  // counts as a whole one. ABC-3's end is its stored due date. The long summary is cut to 40
  // characters ending in "...". The header rule is '=' across the full width.
  EXPECT_EQ(
      r.out,
      "+-------+------------------------------------------+------------+------------+-----------+----------+"
      "------------+--------+----------+\n"
      "| ID    | SUMMARY                                  | START      | END        | EST (MIN) | ASSIGNEE | "
      "DEPENDS ON | PARENT | CHILDREN |\n"
      "+" +
          std::string(132, '=') +
          "+\n"
          "| ABC-1 | Two days of work                         | 2024-01-01 | 2024-01-03 | 960       | -        | "
          "-          | -      | -        |\n"
          "|-------+------------------------------------------+------------+------------+-----------+----------+"
          "------------+--------+----------|\n"
          "| ABC-2 | A little more than two days of work, ... | 2024-01-01 | 2024-01-04 | 961       | -        | "
          "ABC-1      | ABC-3  | -        |\n"
          "|-------+------------------------------------------+------------+------------+-----------+----------+"
          "------------+--------+----------|\n"
          "| ABC-3 | Due already                              | 2024-01-01 | 2024-01-02 | 0         | Ann      | "
          "-          | -      | ABC-2    |\n"
          "+-------+------------------------------------------+------------+------------+-----------+----------+"
          "------------+--------+----------+\n");
  // Ids given on the command line need no search request.
  EXPECT_TRUE(tracker.requests("GET", "/api/issues").empty());
}

TEST_F(IssueTimeline, JsonAndMinutesPerDayBelowOne) {
  // gantt takes the same options. With 0 minutes per day, 960 minutes lands 960 days after the
  // start, so a value below one counts as one minute per day.
  auto r = vel({"issue", "gantt", "ABC-1", "ABC-3", "--minutes-per-day", "0", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = Json::parse(r.out);
  ASSERT_EQ(out["entries"].size(), 2u);
  EXPECT_EQ(out["entries"][0], (Json{{"id", "ABC-1"},
                                     {"summary", "Two days of work"},
                                     {"start_date", "2024-01-01"},
                                     {"estimation_minutes", 960},
                                     {"end_date", "2026-08-18"},
                                     {"end_date_stored", false},
                                     {"dependencies", Json::array()},
                                     {"children", Json::array()}}));
  // ABC-3's end comes from its due date. ABC-1's entry has no assignee key at all, which shows the
  // key is omitted when there is no assignee.
  EXPECT_EQ(out["entries"][1]["end_date_stored"], true);
  EXPECT_EQ(out["entries"][1]["assignee"], "Ann");
}

TEST_F(IssueTimeline, QuerySelectsBySearch) {
  // The search asks only for idReadable, paged by 100. "work" matches the summaries of ABC-1 and
  // ABC-2.
  auto r = vel({"issue", "timeline", "--query", "work", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto searches = tracker.requests("GET", "/api/issues");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].query, "fields=idReadable&query=work&$top=100&$skip=0");
  const auto out = Json::parse(r.out);
  ASSERT_EQ(out["entries"].size(), 2u);
  EXPECT_EQ(out["entries"][1]["summary"], "A little more than two days of work, with a long summary");

  auto none = vel({"issue", "timeline", "--query", "nothing matches"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "No issues.\n");
}

TEST_F(IssueTimeline, SelectionErrors) {
  // Selection is checked before any configuration is needed. Giving both ids and --query exits 2,
  // not 1.
  configure("", "");
  auto neither = vel({"issue", "timeline"});
  EXPECT_EQ(neither.exit_code, 1);
  EXPECT_EQ(neither.err, "Error: provide one or more issue ids or --query\n");
  EXPECT_EQ(vel({"issue", "timeline", "ABC-1", "--query", "x"}).exit_code, 2);
  EXPECT_TRUE(tracker.requests().empty());
}

TEST_F(IssueTimeline, AFailingIssuePrintsOnlyTheError) {
  // One unreadable issue among several yields only the error, with no partial table.
  auto r = vel({"issue", "timeline", "ABC-1", "ABC-2", "ABC-404", "ABC-3"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: build timeline\n\nCaused by:\n    HTTP 404 from ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace velmora::testing
