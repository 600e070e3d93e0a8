// `vel issue get-field`, `set-field`, `set-state`, `set-estimation`,
// `schedule` and `daily-sync` against the stateful fake tracker.

#include <gtest/gtest.h>

#include "e2e/tracker_cli.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;

// Every test here starts from one user, one project ABC with four custom fields and one issue
// ABC-1. The project's field list is what `vel` reads when it looks up a field's real type.
class IssueFields : public IssueE2E {
 protected:
  IssueFields() {
    tracker.with_state([](TrackerState& s) {
      s.add_user("jdoe", "Jane Doe");
      s.add_project("ABC");
      // The field list of the project that was just added. Fields pushed here belong to ABC and
      // not to the issue.
      auto& fields = s.projects.back().custom_fields;
      // Priority holds several values; Fix version one.
      fields.push_back(TrackerState::project_field("EnumProjectCustomField", "Priority", "enum[*]"));
      // Priority's bundle lists High and "Needs Review", the values that the tests below set and
      // read.
      fields.back()["bundle"] = {{"values", {{{"name", "High"}}, {{"name", "Needs Review"}}}}};
      fields.push_back(TrackerState::project_field("VersionProjectCustomField", "Fix version", "version[1]"));
      fields.back()["bundle"] = {{"values", {{{"name", "1.0"}}}}};
      // The two date fields for `schedule`. Deadline is only reached through --due-field. The
      // default due field name that the dry run shows, "Due date", is not defined here.
      fields.push_back(TrackerState::project_field("SimpleProjectCustomField", "Start date", "date"));
      fields.push_back(TrackerState::project_field("SimpleProjectCustomField", "Deadline", "date"));
      s.add_issue("ABC", "One");
    });
  }
  // The entries of the issue's "customFields" POSTs, in order.
  std::vector<Json> field_posts() const {
    std::vector<Json> out;
    for (const auto& body : bodies("POST", "/api/issues/ABC-1"))
      out.push_back(Json::parse(body)["customFields"][0]);
    return out;
  }
  // Reads the value stored in the fake tracker directly, not through `vel`. This is how a test
  // checks what was really saved.
  Json field_value(const std::string& name) {
    return tracker.with_state([&](TrackerState& s) {
      for (const auto& f : s.issue("ABC-1")->custom_fields) {
        if (f["name"] == name) return f["value"];
      }
      // A readable marker instead of an exception when the issue has no field by that name, so a
      // failed comparison shows what was wrong.
      return Json("<missing>");
    });
  }
};

// Two Priority entries are stored, High first and then Low, so the expected "High" shows that only
// the first match is used.
TEST_F(IssueFields, GetFieldPrintsTheFirstMatchAsTextOrJson) {
  tracker.with_state([](TrackerState& s) {
    auto& fields = s.issue("ABC-1")->custom_fields;
    fields.push_back({{"name", "Priority"},
                      {"$type", "SingleEnumIssueCustomField"},
                      {"value", {{"$type", "EnumBundleElement"}, {"name", "High"}}}});
    fields.push_back(
        {{"name", "Priority"}, {"$type", "SingleEnumIssueCustomField"}, {"value", {{"name", "Low"}}}});
    fields.push_back({{"name", "Deadline"}, {"$type", "DateIssueCustomField"}, {"value", nullptr}});
  });
  // --quiet does not hide the value itself, because the value is the command's output.
  auto text = vel({"--quiet", "issue", "get-field", "ABC-1", "Priority"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "High\n");
  EXPECT_EQ(vel({"issue", "get-field", "ABC-1", "Priority", "--json"}).out,
            "{\n  \"field\": \"Priority\",\n  \"value\": \"High\",\n  \"type\": \"EnumBundleElement\",\n"
            "  \"raw\": {\n    \"$type\": \"EnumBundleElement\",\n    \"name\": \"High\"\n  }\n}\n");
  // A null value prints as an empty line. In JSON, type becomes "" and raw becomes null.
  EXPECT_EQ(vel({"issue", "get-field", "ABC-1", "Deadline"}).out, "\n");
  EXPECT_EQ(Json::parse(vel({"issue", "get-field", "ABC-1", "Deadline", "--json"}).out),
            (Json{{"field", "Deadline"}, {"value", nullptr}, {"type", ""}, {"raw", nullptr}}));

  // Field names are matched case-sensitively, so "priority" does not find "Priority".
  auto wrong_case = vel({"issue", "get-field", "ABC-1", "priority"});
  EXPECT_EQ(wrong_case.exit_code, 1);
  EXPECT_EQ(wrong_case.err, "Error: custom field 'priority' not found on ABC-1\n");
  auto missing = vel({"issue", "get-field", "ABC-9", "Priority"});
  // rfind(prefix, 0) == 0 is a starts-with check. The rest of the message holds the fake's URL,
  // which is not fixed.
  EXPECT_EQ(missing.err.rfind("Error: fetch custom fields\n\nCaused by:\n    HTTP 404 from ", 0), 0u)
      << missing.err;
}

TEST_F(IssueFields, SetFieldJoinsTheWordsAndRetriesWithTheDiscoveredType) {
  // The trailing words are joined with single spaces, so "Needs" and "Review" become "Needs
  // Review".
  auto r = vel({"issue", "set-field", "ABC-1", "Priority", "Needs", "Review"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Priority updated for ABC-1 -> Needs Review.\n");
  // Priority is a multi-value enum field: the first guess is refused with
  // 400, the retry names the multi-value type and sends a list.
  auto posts = field_posts();
  // Exactly two POSTs: the refused single-value guess, then one retry with the discovered type.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0], (Json{{"name", "Priority"},
                            {"$type", "SingleEnumIssueCustomField"},
                            {"value", {{"name", "Needs Review"}}}}));
  EXPECT_EQ(posts[1], (Json{{"name", "Priority"},
                            {"$type", "MultiEnumIssueCustomField"},
                            {"value", Json::array({{{"name", "Needs Review"}}})}}));
  EXPECT_EQ(field_value("Priority"), Json::array({{{"name", "Needs Review"}}}));
  // The update asks the tracker to echo back the issue's id and its field values.
  EXPECT_EQ(tracker.requests("POST", "/api/issues/ABC-1")[0].query,
            "fields=idReadable,customFields(name,value(name))");
  // The admin endpoint is keyed by the project's internal id, not its short name, so the id is
  // read from the fake's state.
  const std::string project = tracker.with_state([](TrackerState& s) { return s.projects[0].id; });
  // Type discovery reads the first page of at most 100 project fields and asks for each field's
  // multi-value flag.
  EXPECT_EQ(tracker.requests("GET", "/api/admin/projects/" + project + "/customFields").at(0).query,
            "fields=$type,field(name,fieldType(isMultiValue))&$top=100&$skip=0");

  // A single-value field of another bundle kind is retried under its own type.
  tracker.clear_requests();
  auto version = vel({"issue", "set-field", "ABC-1", "Fix version", "1.0"});
  ASSERT_EQ(version.exit_code, 0) << version.err;
  posts = field_posts();
  // Fix version is refused on the first guess too. The retry uses the version bundle's
  // single-value type, because the field is declared "version[1]".
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1], (Json{{"name", "Fix version"},
                            {"$type", "SingleVersionIssueCustomField"},
                            {"value", {{"name", "1.0"}}}}));
}

// Severity is not a field of the project, so discovery finds no type. No retry is sent, and the
// error reports the first 400.
TEST_F(IssueFields, SetFieldWithoutADiscoverableTypeReportsTheFirstRefusal) {
  auto r = vel({"issue", "set-field", "ABC-1", "Severity", "High"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: set Severity on ABC-1\n\nCaused by:\n    HTTP 400 from ", 0), 0u) << r.err;
  EXPECT_EQ(field_posts().size(), 1u);
}

// Each case must fail from its arguments alone. With both field name and value blank, the value is
// reported first, which fixes the order of the checks.
TEST_F(IssueFields, ArgumentChecksComeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"set-field", "ABC-1", " ", "  "}, "Error: value is required\n"},
      {{"set-field", "ABC-1", " ", "High"}, "Error: field name is required\n"},
      {{"set-state", "ABC-1", " "}, "Error: state value is required\n"},
      {{"set-estimation", "ABC-1", "0"}, "Error: minutes must be a positive integer\n"},
      {{"schedule", "ABC-1"}, "Error: pass at least one of --start-date / --due-date\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"issue"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vel(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(tracker.requests().empty());
  // Minutes and dates are checked before the client is built.
  configure("''", "''");
  EXPECT_EQ(vel({"issue", "set-estimation", "ABC-1", "0"}).err,
            "Error: minutes must be a positive integer\n");
}

TEST_F(IssueFields, SetStateAndEstimation) {
  // The state words are joined with a space just like set-field values.
  auto state = vel({"issue", "set-state", "ABC-1", "In", "Progress"});
  ASSERT_EQ(state.exit_code, 0) << state.err;
  EXPECT_EQ(state.out, "State updated for ABC-1 -> In Progress.\n");
  auto estimation = vel({"issue", "set-estimation", "ABC-1", "90", "--json"});
  ASSERT_EQ(estimation.exit_code, 0) << estimation.err;
  EXPECT_EQ(estimation.out,
            "{\n  \"issue\": \"ABC-1\",\n  \"action\": \"set-estimation\",\n  \"minutes\": 90,\n"
            "  \"dry_run\": false,\n  \"ok\": true\n}\n");
  auto posts = field_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(
      posts[0],
      (Json{{"name", "State"}, {"$type", "StateIssueCustomField"}, {"value", {{"name", "In Progress"}}}}));
  // 90 minutes is sent as the period presentation "90m".
  EXPECT_EQ(posts[1], (Json{{"name", "Estimation"},
                            {"$type", "PeriodIssueCustomField"},
                            {"value", {{"presentation", "90m"}, {"$type", "PeriodValue"}}}}));

  // The fake refuses an unknown state with 400, and the error context is "update state".
  auto refused = vel({"issue", "set-state", "ABC-1", "Nope"});
  EXPECT_EQ(refused.err.rfind("Error: update state\n\nCaused by:\n    HTTP 400 from ", 0), 0u) << refused.err;
  // Scripts the next POST to an issue path to fail with 500, which surfaces under the estimation
  // context.
  tracker.script("POST", "/api/issues/{id}", {tracker_error(500, "Server Error", "x")});
  auto failed = vel({"issue", "set-estimation", "ABC-1", "5"});
  EXPECT_EQ(failed.err.rfind("Error: update estimation\n\nCaused by:\n    HTTP 500 from ", 0), 0u)
      << failed.err;
}

TEST_F(IssueFields, ScheduleSetsEachDateInOrder) {
  // --due-date comes first on the command line, yet the start date is posted first. The order is
  // fixed by the command, not by the arguments.
  auto r = vel({"issue", "schedule", "ABC-1", "--due-date", "2026-01-09", "--start-date", "2026-01-05",
                "--due-field", "Deadline"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Scheduled ABC-1 (Start date=2026-01-05, Deadline=2026-01-09).\n");
  auto posts = field_posts();
  ASSERT_EQ(posts.size(), 2u);
  // 12:00 UTC of each day, as the tracker keeps dates.
  EXPECT_EQ(posts[0],
            (Json{{"name", "Start date"}, {"$type", "DateIssueCustomField"}, {"value", 1767614400000}}));
  EXPECT_EQ(posts[1]["name"], "Deadline");
  EXPECT_EQ(posts[1]["value"], 1767960000000);
  // Users on either side of UTC see the day that was given.
  tracker.with_state([](TrackerState& s) {
    // Noon UTC plus or minus 11 hours stays within the same calendar day, so every offset here
    // shows the day that was given.
    for (int offset_hours : {-11, -8, -5, 0, 1, 9, 11}) {
      EXPECT_EQ(s.date_shown("ABC-1", "Start date", offset_hours * 60), "2026-01-05") << offset_hours;
      EXPECT_EQ(s.date_shown("ABC-1", "Deadline", offset_hours * 60), "2026-01-09") << offset_hours;
    }
  });
  // Reading the date back gives the same day.
  auto timeline = vel({"issue", "timeline", "ABC-1", "--json", "--due-field", "Deadline"});
  ASSERT_EQ(timeline.exit_code, 0) << timeline.err;
  const Json entry = Json::parse(timeline.out)["entries"][0];
  EXPECT_EQ(entry["start_date"], "2026-01-05") << entry;
  EXPECT_EQ(entry["end_date"], "2026-01-09") << entry;

  // With only a due date, the JSON "fields" list holds a single entry.
  auto one =
      vel({"issue", "schedule", "ABC-1", "--due-date", "2026-03-01", "--due-field", "Deadline", "--json"});
  EXPECT_EQ(Json::parse(one.out), (Json{{"issue", "ABC-1"},
                                        {"action", "schedule"},
                                        {"fields", {{{"field", "Deadline"}, {"date", "2026-03-01"}}}},
                                        {"dry_run", false},
                                        {"ok", true}}));
}

TEST_F(IssueFields, ScheduleStopsAtTheFirstFailedDate) {
  // An impossible calendar day is rejected while the start date is being set. The error names that
  // field, and no change request is sent.
  auto bad = vel({"issue", "schedule", "ABC-1", "--start-date", "2026-02-30", "--due-date", "2026-03-01",
                  "--due-field", "Deadline"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err,
            "Error: set Start date on ABC-1\n\nCaused by:\n    expected YYYY-MM-DD, got `2026-02-30`\n");
  EXPECT_TRUE(changes().empty());

  // The start date stays set when the due date then fails.
  auto due_fails = vel({"issue", "schedule", "ABC-1", "--start-date", "2026-01-05", "--due-date",
                        "2026-01-09", "--due-field", "Nope"});
  EXPECT_EQ(due_fails.exit_code, 1);
  // No success line is printed when any date fails.
  EXPECT_EQ(due_fails.out, "");
  EXPECT_EQ(due_fails.err.rfind("Error: set Nope on ABC-1\n\nCaused by:\n    HTTP 400 from ", 0), 0u)
      << due_fails.err;
  // The start date kept is the same noon value that the earlier test expected for that day.
  EXPECT_EQ(field_value("Start date"), Json(1767614400000));
}

TEST_F(IssueFields, DryRunsSendNoChangeAndPrintTheirEnvelopes) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
    Json envelope;
  } cases[] = {
      {{"set-field", "ABC-1", "Priority", "Needs", "Review"},
       "DRY-RUN: would set Priority on ABC-1 to Needs Review.\n",
       {{"issue", "ABC-1"}, {"action", "set-field"}, {"field", "Priority"}, {"value", "Needs Review"}}},
      {{"set-state", "ABC-1", "Fixed"},
       "DRY-RUN: would set state of ABC-1 to Fixed.\n",
       {{"issue", "ABC-1"}, {"action", "set-state"}, {"state", "Fixed"}}},
      {{"set-estimation", "ABC-1", "30"},
       "DRY-RUN: would set estimation of ABC-1 to 30 minutes.\n",
       {{"issue", "ABC-1"}, {"action", "set-estimation"}, {"minutes", 30}}},
      {{"schedule", "ABC-1", "--start-date", "2026-02-30", "--due-date", "soon"},
       "DRY-RUN: would set Start date=2026-02-30, Due date=soon on ABC-1.\n",
       {{"issue", "ABC-1"},
        {"action", "schedule"},
        {"fields",
         {{{"field", "Start date"}, {"date", "2026-02-30"}}, {{"field", "Due date"}, {"date", "soon"}}}}}},
  };
  // Each case runs three times: plain, --quiet, and --quiet --json.
  for (const auto& c : cases) expect_dry_run(c.args, c.line, c.envelope);
  // None of the twelve dry runs reach the tracker.
  EXPECT_TRUE(tracker.requests().empty());
}

TEST_F(IssueFields, DailySyncRunsItsStepsInOrder) {
  // The steps run in a fixed order: work item, comment, then state.
  auto r = vel({"issue", "daily-sync", "ABC-1", "--minutes", "45", "--work", "coding", "--comment", "pushed",
                "--state", "In Progress"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Daily sync completed for ABC-1.\n- logged 45 minutes\n- added comment\n- set state to In Progress\n");
  EXPECT_EQ(changes(),
            (std::vector<std::string>{"POST /api/issues/ABC-1/timeTracking/workItems",
                                      "POST /api/issues/ABC-1/comments", "POST /api/issues/ABC-1"}));
  // The --work text becomes the work item's text.
  EXPECT_EQ(Json::parse(bodies("POST", "/api/issues/ABC-1/timeTracking/workItems").at(0))["text"], "coding");

  tracker.clear_requests();
  // Without --work, the comment text is used as the work item's text, as the next check shows.
  auto comment_only = vel({"issue", "daily-sync", "ABC-1", "--minutes", "30", "--comment", "reviewed"});
  EXPECT_EQ(comment_only.out, "Daily sync completed for ABC-1.\n- logged 30 minutes\n- added comment\n");
  EXPECT_EQ(Json::parse(bodies("POST", "/api/issues/ABC-1/timeTracking/workItems").at(0))["text"],
            "reviewed");
  // -q is the short form of --quiet and suppresses the completion summary.
  EXPECT_EQ(vel({"-q", "issue", "daily-sync", "ABC-1", "--minutes", "0", "--comment", "done"}).out, "");
}

TEST_F(IssueFields, DailySyncListsWhatWasDoneBeforeAFailure) {
  // Only the comment step is scripted to fail. The work item before it succeeds and the state step
  // after it is never sent.
  tracker.script("POST", "/api/issues/{id}/comments", {tracker_error(500, "Server Error", "down")});
  auto r = vel({"issue", "daily-sync", "ABC-1", "--minutes", "45", "--work", "coding", "--comment", "pushed",
                "--state", "Fixed"});
  EXPECT_EQ(r.exit_code, 1);
  // Standard output lists the steps that finished before the failure.
  EXPECT_EQ(r.out, "Partial sync for ABC-1:\n- logged 45 minutes\n");
  EXPECT_EQ(r.err.rfind("Error: HTTP 500 from ", 0), 0u) << r.err;
  EXPECT_EQ(changes(), (std::vector<std::string>{"POST /api/issues/ABC-1/timeTracking/workItems",
                                                 "POST /api/issues/ABC-1/comments"}));

  // Failing the first step leaves no completed steps, so nothing is printed on standard output.
  tracker.script("POST", "/api/issues/{id}/timeTracking/workItems",
                 {tracker_error(500, "Server Error", "down")});
  auto first = vel({"issue", "daily-sync", "ABC-1", "--minutes", "5", "--work", "x"});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(first.out, "");
}

// The three real-run errors below are not raised under --dry-run. --work alone does not count as
// something to do, and --minutes needs text from --work or --comment.
TEST_F(IssueFields, DailySyncChecksItsInputsOnlyOnARealRun) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "Error: nothing to do: provide --minutes, --comment, or --state\n"},
      {{"--work", "coding"}, "Error: nothing to do: provide --minutes, --comment, or --state\n"},
      {{"--minutes", "30"}, "Error: work log requires --work or --comment when --minutes is set\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"issue", "daily-sync", "ABC-1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vel(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(tracker.requests().empty());

  // An empty dry run prints just the header, with no steps.
  EXPECT_EQ(vel({"--dry-run", "issue", "daily-sync", "ABC-1"}).out,
            "DRY-RUN: would run daily sync for ABC-1:\n");
  // The work item text in parentheses is empty when neither --work nor --comment was given.
  EXPECT_EQ(vel({"--dry-run", "issue", "daily-sync", "ABC-1", "--minutes", "30"}).out,
            "DRY-RUN: would run daily sync for ABC-1:\n- log 30 minutes ()\n");
  // With --comment but no --work, the comment also fills the work item text "(c)".
  EXPECT_EQ(vel({"--dry-run", "issue", "daily-sync", "ABC-1", "--minutes", "30", "--comment", "c", "--state",
                 "Fixed"})
                .out,
            "DRY-RUN: would run daily sync for ABC-1:\n- log 30 minutes (c)\n- add comment: c\n- set state "
            "to Fixed\n");
  EXPECT_EQ(vel({"-q", "--dry-run", "issue", "daily-sync", "ABC-1", "--minutes", "30"}).out, "");
  EXPECT_TRUE(tracker.requests().empty());
}

}  // namespace
}  // namespace velmora::testing
