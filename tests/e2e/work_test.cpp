// `vel work add|list|delete` as a user runs them against the fake tracker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/time_session.hpp"

namespace {

using ::testing::HasSubstr;
using velmora::testing::TrackerState;
using Json = nlohmann::ordered_json;

class Work : public velmora::testing::TimeSession {
 protected:
  // The POSTs that the fake tracker recorded for this issue's work items, in the order they
  // arrived.
  std::vector<velmora::testing::HttpRequest> posts(const std::string& issue) {
    return tracker.requests("POST", "/api/issues/" + issue + "/timeTracking/workItems");
  }
};

// The minutes travel as a presentation string, "45m". Every argument after the minutes is joined
// with single spaces, so "two words" stays intact inside the text.
TEST_F(Work, AddSendsTheMinutesAndTheJoinedDescription) {
  auto r = vel({"work", "add", "ABC-1", "45", "code", "review", "two words"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Work item added successfully.\n");
  auto sent = posts("ABC-1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"duration":{"presentation":"45m"},"text":"code review two words"})");

  // "--" ends option parsing, so "-x" becomes the description instead of an unknown flag. The
  // second POST is appended after the first.
  auto dashed = vel({"work", "add", "ABC-1", "30", "--", "-x"});
  EXPECT_EQ(dashed.exit_code, 0) << dashed.err;
  ASSERT_EQ(posts("ABC-1").size(), 2u);
  EXPECT_EQ(posts("ABC-1")[1].body, R"({"duration":{"presentation":"30m"},"text":"-x"})");
}

// The description is validated first: {"0", ""} reports the missing description, not the zero
// minutes. Zero passes argument parsing but is refused as not positive, with exit 1 rather than
// the usage exit 2.
TEST_F(Work, AddChecksTheDescriptionBeforeTheMinutesAndSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : {Case{{"0", ""}, "Error: description is required\n"},
                        Case{{"0", "review"}, "Error: minutes must be a positive integer\n"},
                        Case{{"5", ""}, "Error: description is required\n"}}) {
    std::vector<std::string> args{"work", "add", "ABC-1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vel(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_EQ(writes(), 0u);
}

// Under --dry-run, plain output is one sentence. --json replaces it with an envelope even when
// --quiet is given. --quiet alone prints nothing.
TEST_F(Work, AddUnderDryRunQuietAndJson) {
  const std::string envelope_dry =
      "{\n  \"issue\": \"ABC-1\",\n  \"action\": \"work-add\",\n  \"minutes\": 45,\n  \"description\": "
      "\"review\",\n  \"dry_run\": true,\n  \"ok\": true\n}\n";
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  };
  for (const Case& c : {Case{{"--dry-run"}, "DRY-RUN: would log 45 minutes to ABC-1 (review).\n"},
                        Case{{"--dry-run", "--json"}, envelope_dry}, Case{{"--dry-run", "--quiet"}, ""},
                        Case{{"--dry-run", "--quiet", "--json"}, envelope_dry}}) {
    std::vector<std::string> args{"work", "add", "ABC-1", "45", "review"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = vel(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(writes(), 0u);

  // Without --dry-run both runs post, which makes two POSTs. A -q placed before the subcommand is
  // still honoured, and the JSON envelope then reports dry_run false.
  auto quiet = vel({"work", "add", "ABC-1", "45", "review", "--quiet"});
  EXPECT_EQ(quiet.out, "");
  auto json = vel({"-q", "work", "add", "ABC-1", "45", "review", "--json"});
  EXPECT_EQ(Json::parse(json.out)["dry_run"], false);
  EXPECT_EQ(posts("ABC-1").size(), 2u);
}

// A negative value, one more than the largest 32-bit unsigned value, and a non-number all fail at
// argument parsing with exit 2, before any request is made.
TEST_F(Work, BadMinuteCountsAreUsageErrors) {
  for (const char* minutes : {"-5", "4294967296", "ten"}) {
    auto r = vel({"work", "add", "ABC-1", minutes, "review"});
    EXPECT_EQ(r.exit_code, 2) << minutes;
  }
  EXPECT_TRUE(tracker.requests().empty());
}

// The first item keeps the tracker's own "90m". The others lose their presentation, so the table
// builds one from the minutes: 61 becomes "1h 1m", 360 becomes "1d", and 0 leaves the cell blank.
// Date 0 prints as "unknown-date". Rows keep tracker order, not date order.
TEST_F(Work, ListShowsATableInTrackerOrder) {
  tracker.with_state([](TrackerState& s) {
    s.add_work_item("ABC-1", 1709596800000, 90, "first");
    s.add_work_item("ABC-1", 0, 61, "no presentation");
    s.add_work_item("ABC-1", 1709596860000, 360, "a day");
    s.add_work_item("ABC-1", 1709596800000, 0, "nothing");
    auto& rows = s.work_items["ABC-1"];
    // Clears the presentation on rows 1 to 3 only; row 0 keeps "90m".
    for (int i = 1; i < 4; ++i) rows[i]["duration"]["presentation"] = "";
    // An empty fullName makes the AUTHOR column fall back to the login.
    rows[3]["author"] = {{"login", "bob"}, {"fullName", ""}};
  });
  auto r = vel({"work", "list", "ABC-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "+-----+------------------+----------+-----------+-----------------+\n"
            "| ID  | DATE             | DURATION | AUTHOR    | TEXT            |\n"
            "+=================================================================+\n"
            "| 8-1 | 2024-03-05 00:00 | 90m      | Me Myself | first           |\n"
            "|-----+------------------+----------+-----------+-----------------|\n"
            "| 8-2 | unknown-date     | 1h 1m    | Me Myself | no presentation |\n"
            "|-----+------------------+----------+-----------+-----------------|\n"
            "| 8-3 | 2024-03-05 00:01 | 1d       | Me Myself | a day           |\n"
            "|-----+------------------+----------+-----------+-----------------|\n"
            "| 8-4 | 2024-03-05 00:00 |          | bob       | nothing         |\n"
            "+-----+------------------+----------+-----------+-----------------+\n");

  // JSON keeps the raw millisecond date and both the minutes and the tracker's presentation,
  // unlike the table.
  auto json = vel({"work", "list", "ABC-1", "--json"});
  auto items = Json::parse(json.out);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].dump(),
            R"({"id":"8-1","date":1709596800000,"duration":{"minutes":90,"presentation":"90m"},)"
            R"("author":{"login":"me","fullName":"Me Myself"},"text":"first"})");
}

// A work item without a text, by a user the tracker no longer knows: the
// tracker sends both as null.
TEST_F(Work, ListShowsNullAuthorsAndTexts) {
  tracker.with_state([](TrackerState& s) {
    // Added before the user is deleted, so this item's author comes back null. The item added
    // after the deletion still shows "Me Myself".
    s.add_work_item("ABC-1", 1709596800000, 30);
    s.delete_user("me");
    s.add_work_item("ABC-1", 1709596800000, 15, "later");
  });
  auto r = vel({"work", "list", "ABC-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("| 8-1 | 2024-03-05 00:00 | 30m      | unknown   |       |\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("| 8-2 | 2024-03-05 00:00 | 15m      | Me Myself | later |\n"), std::string::npos)
      << r.out;

  auto json = vel({"work", "list", "ABC-1", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // In JSON a null author stays null, while a null text becomes an empty string.
  EXPECT_EQ(
      Json::parse(json.out)[0].dump(),
      R"({"id":"8-1","date":1709596800000,"duration":{"minutes":30,"presentation":"30m"},"author":null,"text":""})");
}

// An issue with no work items gets a sentence in plain output and an empty array in JSON.
TEST_F(Work, ListOfAnIssueWithoutItems) {
  EXPECT_EQ(vel({"work", "list", "ABC-9"}).out, "No work items on ABC-9.\n");
  EXPECT_EQ(vel({"work", "list", "ABC-9", "--json"}).out, "[]\n");
}

// 250 items in pages of 100 take three requests, at skip 0, 100 and 200; the last page holds 50.
TEST_F(Work, ListReadsEveryPage) {
  tracker.with_state([](TrackerState& s) {
    for (int i = 0; i < 250; ++i) s.add_work_item("ABC-1", 1709596800000, 30);
  });
  auto r = vel({"work", "list", "ABC-1", "--json"});
  EXPECT_EQ(Json::parse(r.out).size(), 250u);
  auto pages = tracker.requests("GET", "/api/issues/ABC-1/timeTracking/workItems");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_THAT(pages[2].query, HasSubstr("$top=100&$skip=200"));
}

// The answer is trimmed and compared without case, and only "y" and "yes" confirm. A partial word,
// an empty line or end of input (nullopt) aborts, and an abort still exits 0.
TEST_F(Work, DeleteAsksAndAcceptsOnlyYesAnswers) {
  struct Case {
    std::optional<std::string> answer;
    bool deletes;
  };
  for (const Case& c :
       {Case{"y\n", true}, Case{"yes\n", true}, Case{"Y\n", true}, Case{"  YES \n", true}, Case{"n\n", false},
        Case{"ye\n", false}, Case{"\n", false}, Case{std::nullopt, false}}) {
    // with_state returns the lambda's result here, the id of a fresh item, so each case deletes
    // its own item.
    std::string id = tracker.with_state([](TrackerState& s) { return s.add_work_item("ABC-1", 1, 30); });
    auto r = vel({"work", "delete", "ABC-1", id}, c.answer);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string prompt = "Delete work item " + id + " from ABC-1? [y/N] ";
    EXPECT_EQ(r.out, prompt + (c.deletes ? "Deleted work item " + id + " from ABC-1.\n" : "Aborted.\n"))
        << c.answer.value_or("<eof>");
    EXPECT_EQ(tracker.requests("DELETE", "/api/issues/ABC-1/timeTracking/workItems/" + id).size(),
              c.deletes ? 1u : 0u);
  }
}

// An aborted delete with --json prints the envelope right after the prompt, with ok false and
// aborted true. With -q only the prompt remains. --dry-run skips the prompt, and none of these
// runs reaches the tracker.
TEST_F(Work, DeleteOutcomesUnderJsonQuietAndDryRun) {
  auto aborted = vel({"work", "delete", "ABC-1", "8-7", "--json"}, "no\n");
  EXPECT_EQ(aborted.exit_code, 0);
  EXPECT_EQ(
      aborted.out,
      "Delete work item 8-7 from ABC-1? [y/N] {\n  \"issue\": \"ABC-1\",\n  \"action\": \"work-delete\",\n  "
      "\"work_id\": \"8-7\",\n  \"dry_run\": false,\n  \"ok\": false,\n  \"aborted\": true\n}\n");
  EXPECT_EQ(vel({"work", "delete", "ABC-1", "8-7", "-q"}, "no\n").out,
            "Delete work item 8-7 from ABC-1? [y/N] ");

  auto dry = vel({"work", "delete", "ABC-1", "8-7", "--dry-run"});
  EXPECT_EQ(dry.out, "DRY-RUN: would delete work item 8-7 from ABC-1.\n");
  auto dry_json = vel({"--dry-run", "work", "delete", "ABC-1", "8-7", "--json"});
  EXPECT_EQ(Json::parse(dry_json.out),
            Json::parse(R"({"issue":"ABC-1","action":"work-delete","work_id":"8-7",)"
                        R"("dry_run":true,"ok":true,"aborted":false})"));
  EXPECT_EQ(vel({"work", "delete", "ABC-1", "8-7", "--dry-run", "-q"}).out, "");
  EXPECT_TRUE(tracker.requests().empty());
}

// --yes skips the prompt. The space and the slash in the issue id are percent-encoded, so the id
// stays one path segment, and "ü" is sent as its UTF-8 bytes. The error text keeps the id as
// typed, and the fake answers 404 for the unknown issue.
TEST_F(Work, DeleteEncodesIdsInThePathOnly) {
  auto r = vel({"work", "delete", "A B/1", "8-ü", "--yes"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: delete work item 8-ü\n\nCaused by:\n    HTTP 404 from "));
  auto sent = tracker.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/issues/A%20B%2F1/timeTracking/workItems/8-%C3%BC");
}

}  // namespace
