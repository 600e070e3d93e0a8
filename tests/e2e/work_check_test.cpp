// `vel work check`: my issues without work logged on one day.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/time_session.hpp"

namespace {

using ::testing::HasSubstr;
using velmora::testing::HttpResponse;
using velmora::testing::TrackerState;

// Midnight UTC at the start of 2024-03-05, in epoch milliseconds, the unit that add_work_item
// takes below.
constexpr std::int64_t kMarch5 = 1709596800000;  // 2024-03-05 00:00 UTC
// Milliseconds in 24 hours, so kMarch5 + kDay is the first instant of the next UTC day and lies
// outside the checked day.
constexpr std::int64_t kDay = 86400000;

class WorkCheck : public velmora::testing::TimeSession {
 protected:
  // An issue assigned to the token's user ("me").
  std::string mine(TrackerState& s, const std::string& summary) {
    // Sets the token's login so that the Assignee value pushed below names the same user.
    s.me_login = "me";
    std::string id = s.add_issue("ME", summary);
    s.issue(id)->custom_fields.push_back(
        {{"name", "Assignee"}, {"$type", "SingleUserIssueCustomField"}, {"value", {{"login", "me"}}}});
    return id;
  }
};

// The day counts as the half-open range [kMarch5, kMarch5 + kDay). ME-1 at kMarch5 and ME-5 at
// kMarch5 + kDay - 1 are covered and drop out. ME-2 at the next midnight, ME-4 one millisecond
// early and ME-3 with no items are listed. ME-6 is listed with an empty summary, which leaves a
// trailing space after the colon.
TEST_F(WorkCheck, ListsIssuesWithoutWorkInsideTheUtcDay) {
  tracker.with_state([&](TrackerState& s) {
    s.add_work_item(mine(s, "at the start"), kMarch5, 30);
    s.add_work_item(mine(s, "at the end"), kMarch5 + kDay, 30);
    mine(s, "no items");
    s.add_work_item(mine(s, "just before"), kMarch5 - 1, 30);
    s.add_work_item(mine(s, "last instant"), kMarch5 + kDay - 1, 30);
    mine(s, "");
    // Not assigned to "me", and the expected output leaves it out.
    s.add_issue("OTHER", "not mine");
  });
  auto r = vel({"work", "check", "--date", "2024-03-05"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "- ME-2: at the end\n- ME-3: no items\n- ME-4: just before\n- ME-6: \n");
  EXPECT_EQ(r.err, "");
  // A single search for the user's issues, asking only for the fields it needs, starting at the
  // first page of 100.
  auto search = tracker.requests("GET", "/api/issues");
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(search[0].query, "fields=idReadable,summary,updated&query=for:me&$top=100&$skip=0");

  // The --date=value form works too. --json still prints with --quiet, and --dry-run changes
  // nothing for this read-only command. JSON entries drop the "- " prefix.
  auto json = vel({"work", "check", "--date=2024-03-05", "--json", "--quiet", "--dry-run"});
  EXPECT_EQ(json.out,
            "[\n  \"ME-2: at the end\",\n  \"ME-3: no items\",\n  \"ME-4: just before\",\n  \"ME-6: \"\n]\n");
}

// With no issues to check, the message names the given date, or "today" when --date is absent.
// JSON gives an empty array.
TEST_F(WorkCheck, SaysWhenEveryIssueIsCovered) {
  EXPECT_EQ(vel({"work", "check", "--date", "2024-02-29"}).out,
            "All issues have work logged for 2024-02-29.\n");
  EXPECT_EQ(vel({"work", "check"}).out, "All issues have work logged for today.\n");
  EXPECT_EQ(vel({"work", "check", "--json"}).out, "[]\n");
}

// Rejected inputs include unpadded fields, a two-digit year, days that do not exist (February 30,
// and February 29 of the non-leap year 2023), surrounding spaces, a time part, slashes and an
// empty value. Each one must fail without a "Caused by" chain and before any request reaches the
// tracker.
TEST_F(WorkCheck, RefusesMalformedDatesBeforeAnyRequest) {
  for (const char* date : {"2024-3-5", "24-03-05", "2024-02-30", "2023-02-29", " 2024-03-05", "2024-03-05 ",
                           "2024-03-05T00:00", "2024/03/05", ""}) {
    auto r = vel({"work", "check", "--date", date});
    EXPECT_EQ(r.exit_code, 1) << date;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(std::string("Error: --date `") + date + "` not YYYY-MM-DD: "));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Caused by")));
  }
  EXPECT_TRUE(tracker.requests().empty());
}

// One issue's 403 becomes a warning and the run still exits 0. The readable issue has no work
// logged, so it is listed.
TEST_F(WorkCheck, WarnsAboutAnIssueItCouldNotRead) {
  tracker.with_state([&](TrackerState& s) {
    mine(s, "forbidden");
    mine(s, "readable");
  });
  tracker.script("GET", "/api/issues/ME-1/timeTracking/workItems",
                 {velmora::testing::tracker_error(403, "Forbidden", "no access")});
  auto r = vel({"work", "check", "--date", "2024-03-05"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "- ME-2: readable\n");
  EXPECT_THAT(r.err, HasSubstr("Warning: could not fetch work items for ME-1; skipping: HTTP 403 from "));
}

// When every per-issue fetch fails, the warnings are printed and the run ends as an error that
// reports how many issues were tried.
TEST_F(WorkCheck, FailsWhenNoIssueCouldBeRead) {
  tracker.with_state([&](TrackerState& s) {
    mine(s, "one");
    mine(s, "two");
  });
  for (const char* id : {"ME-1", "ME-2"}) {
    tracker.script("GET", std::string("/api/issues/") + id + "/timeTracking/workItems",
                   {velmora::testing::tracker_error(403, "Forbidden", "no access")});
  }
  auto r = vel({"work", "check", "--date", "2024-03-05"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Warning: could not fetch work items for ME-2; skipping: HTTP 403"));
  EXPECT_THAT(r.err,
              HasSubstr("Error: check work items\n\nCaused by:\n    could not fetch the work items of any "
                        "of the 2 issues\n"));
}

// A failed search is fatal, unlike a failed per-issue fetch, and carries the HTTP status in its
// cause.
TEST_F(WorkCheck, AFailingSearchFails) {
  tracker.script("GET", "/api/issues", {velmora::testing::tracker_error(400, "Bad Request", "bad query")});
  auto r = vel({"work", "check", "--date", "2024-03-05"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: check work items\n\nCaused by:\n    HTTP 400 from "));
}

}  // namespace
