// `vel sprint list|current|create|update` against the fake tracker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/time_session.hpp"

namespace {

using ::testing::HasSubstr;
using velmora::testing::TrackerState;
using Json = nlohmann::ordered_json;

class Sprint : public velmora::testing::TimeSession {
 protected:
  // The board named in the configuration is "Team". "Other" is added first, and the board field
  // holds the id returned for "Team", which later tests use in request paths.
  Sprint() {
    configure("board_name: Team\n");
    board = tracker.with_state([](TrackerState& s) {
      s.add_board("Other");
      return s.add_board("Team");
    });
  }
  std::string board;
};

TEST_F(Sprint, ListMarksTheSprintTheTrackerFlagsCurrent) {
  tracker.with_state([&](TrackerState& s) {
    s.add_sprint(board, "S1");
    // S2 is the sprint the tracker flags current. S3 gets start 0 and finish 86400000, one day in
    // milliseconds, as its JSON record shows.
    s.add_sprint(board, "S2", true);
    s.add_sprint(board, "S3", false, 0, 86400000);
  });
  auto r = vel({"sprint", "list"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Sprints in board 'Team':\n  S1\n* S2 [current]\n  S3\n");

  auto json = Json::parse(vel({"sprint", "list", "--json"}).out);
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[2].dump(),
            R"({"id":"5-5","name":"S3","isCurrent":false,"start":0,"finish":86400000,"archived":false})");
  EXPECT_EQ(json[0]["start"], nullptr);
}

TEST_F(Sprint, BoardComesFromTheOptionUnlessBlankThenFromTheConfiguration) {
  EXPECT_EQ(vel({"sprint", "list", "--board", "Other"}).out, "Sprints in board 'Other':\n");
  // A --board of only blanks falls back to the configured board. "Team " is used as given, without
  // trimming, and so it is not found.
  EXPECT_EQ(vel({"sprint", "list", "--board", "  "}).out, "Sprints in board 'Team':\n");
  EXPECT_EQ(vel({"sprint", "list", "--json"}).out, "[]\n");

  auto trailing = vel({"sprint", "list", "--board", "Team "});
  EXPECT_EQ(trailing.exit_code, 1);
  EXPECT_EQ(trailing.err, "Error: list sprints\n\nCaused by:\n    board 'Team ' not found\n");

  // With the board_name line gone and no --board option, the command fails before naming any
  // board.
  configure("");
  auto none = vel({"sprint", "current"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "Error: no board specified: pass --board <name> or set `config set board <name>`\n");
}

TEST_F(Sprint, CurrentFallsBackAndSaysWhenThereIsNone) {
  // When a board has no sprints, text mode says so and --json prints null, both with status 0.
  EXPECT_EQ(vel({"sprint", "current"}).out, "No sprints found for board 'Team'.\n");
  auto null = vel({"sprint", "current", "--json"});
  EXPECT_EQ(null.exit_code, 0);
  EXPECT_EQ(null.out, "null\n");

  tracker.with_state([&](TrackerState& s) {
    // Neither sprint is flagged current and both have the same dates, yet the fallback picks
    // "Sprint 11". Once "Now" is flagged current, it is chosen instead.
    s.add_sprint(board, "Sprint 9", false, 0, 1);
    s.add_sprint(board, "Sprint 11", false, 0, 1);
  });
  EXPECT_EQ(vel({"sprint", "current"}).out, "Current sprint for board 'Team': Sprint 11\n");
  tracker.with_state([&](TrackerState& s) { s.add_sprint(board, "Now", true); });
  EXPECT_EQ(Json::parse(vel({"sprint", "current", "--json"}).out)["name"], "Now");
}

TEST_F(Sprint, CreateSendsUtcMidnightsAndPrintsTheResult) {
  auto r = vel({"sprint", "create", "--name", "S1", "--start", "1970-01-01", "--finish", "1970-01-02"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Created sprint 'S1' on board 'Team'.\n");
  auto sent = tracker.requests("POST", "/api/agiles/" + board + "/sprints");
  ASSERT_EQ(sent.size(), 1u);
  // Dates are sent as UTC midnights in milliseconds: 1970-01-01 becomes 0 and 1970-01-02 becomes
  // 86400000.
  EXPECT_EQ(sent[0].body, R"({"name":"S1","start":0,"finish":86400000})");
  EXPECT_EQ(sent[0].query, "fields=id,name,isCurrent,start,finish,archived");

  // The name " S2 " is kept untrimmed on create, and --board=Other works in the attached form.
  // Without dates, start and finish come back null, in JSON indented by two spaces.
  auto json = vel({"sprint", "create", "--name", " S2 ", "--board=Other", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"id\": \"5-4\",\n  \"name\": \" S2 \",\n  \"isCurrent\": false,\n  \"start\": null,\n"
            "  \"finish\": null,\n  \"archived\": false\n}\n");
}

TEST_F(Sprint, CreateAndUpdateRefuseBadInputBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each case must fail with status 1 and an empty stdout. For create, a bad --start is reported
  // before a blank name. For update, a blank or empty --name is refused even when --start is
  // valid.
  for (const Case& c : {
           Case{{"create", "--name", " "},
                "Error: create sprint\n\nCaused by:\n    sprint name is required\n"},
           Case{{"create", "--name", " ", "--start", "2024-13-01"},
                "Error: --start\n\nCaused by:\n    expected YYYY-MM-DD, got `2024-13-01`\n"},
           Case{{"create", "--name", "S", "--finish", "2024/01/01"},
                "Error: --finish\n\nCaused by:\n    expected YYYY-MM-DD, got `2024/01/01`\n"},
           Case{{"update", "S1"},
                "Error: update sprint\n\nCaused by:\n    nothing to update: pass at least one of --name, "
                "--start, "
                "--finish\n"},
           Case{{"update", "S1", "--name", ""},
                "Error: update sprint\n\nCaused by:\n    the new sprint name must not be empty\n"},
           Case{{"update", "S1", "--name", "  ", "--start", "2024-01-01"},
                "Error: update sprint\n\nCaused by:\n    the new sprint name must not be empty\n"},
       }) {
    std::vector<std::string> args{"sprint"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vel(args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
  }
  // Across all cases the tracker saw no request at all, not even a board lookup.
  EXPECT_TRUE(tracker.requests().empty());
}

TEST_F(Sprint, DryRunSendsNothing) {
  tracker.with_state([&](TrackerState& s) { s.add_sprint(board, "S1"); });
  // --dry-run works before the subcommand or after its arguments. The update dry run prints its
  // text line even with --json.
  auto create = vel({"--dry-run", "sprint", "create", "--name", "S2", "--start", "2024-01-01"});
  EXPECT_EQ(create.exit_code, 0) << create.err;
  EXPECT_EQ(create.out, "DRY-RUN: would create sprint 'S2' on board 'Team'.\n");
  auto update = vel({"sprint", "update", "S1", "--name", "S9", "--json", "--dry-run"});
  EXPECT_EQ(update.exit_code, 0) << update.err;
  EXPECT_EQ(update.out, "DRY-RUN: would update sprint 'S1' on board 'Team'.\n");
  EXPECT_TRUE(tracker.requests().empty());
}

TEST_F(Sprint, UpdateFindsTheSprintByExactNameOnAnyPage) {
  std::string target;
  tracker.with_state([&](TrackerState& s) {
    // 220 + 1 + 1 + 28 + 1 = 251 sprints span three pages of 100. The target "Release" sits at
    // index 221 on the third page, ahead of a later duplicate "Release" and after the lower-case
    // "release".
    for (int i = 0; i < 220; ++i) s.add_sprint(board, "S" + std::to_string(i));
    s.add_sprint(board, "release");
    target = s.add_sprint(board, "Release");
    for (int i = 0; i < 28; ++i) s.add_sprint(board, "T" + std::to_string(i));
    s.add_sprint(board, "Release");
  });
  // The positional sprint name may follow an option, as here after --finish.
  auto r = vel({"sprint", "update", "--finish", "2024-03-05", "Release", "--name", "Release 1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Updated sprint 'Release 1' on board 'Team'.\n");
  auto pages = tracker.requests("GET", "/api/agiles/" + board + "/sprints");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[2].query, "fields=id,name,isCurrent,start,finish&$top=100&$skip=200");
  auto sent = tracker.requests("POST", "/api/agiles/" + board + "/sprints/" + target);
  ASSERT_EQ(sent.size(), 1u);
  // 2024-03-05 is 19787 days after the epoch, and 19787 × 86400000 = 1709596800000. The body holds
  // only the fields passed, with the name before the finish.
  EXPECT_EQ(sent[0].body, R"({"name":"Release 1","finish":1709596800000})");

  // Matching is case-sensitive, so "RELEASE" finds no sprint.
  auto missing = vel({"sprint", "update", "RELEASE", "--start", "2024-01-01"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "Error: update sprint\n\nCaused by:\n    sprint 'RELEASE' not found on board 'Team'\n");
}

TEST_F(Sprint, QuietDoesNotSilenceTheStatusLine) {
  // -q does not suppress the result line of create.
  EXPECT_EQ(vel({"-q", "sprint", "create", "--name", "S1"}).out, "Created sprint 'S1' on board 'Team'.\n");
}

}  // namespace
