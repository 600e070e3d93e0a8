// `vel issue create`, `update` and `delete` against the stateful fake
// tracker: what the user sees and what the tracker received.

#include <gtest/gtest.h>

#include "e2e/tracker_cli.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;

// Fixture with user jdoe, project ABC and issue ABC-1 ("Existing", "old text"), so the next issue
// created is ABC-2.
class IssueLifecycle : public IssueE2E {
 protected:
  IssueLifecycle() {
    tracker.with_state([](TrackerState& s) {
      s.add_user("jdoe", "Jane Doe");
      s.add_project("ABC", "Alpha");
      s.add_issue("ABC", "Existing", "old text");
    });
  }
  // Reads the internal id the fake gave ABC, because create bodies refer to the project by that
  // id, not by its short name.
  std::string project_id() {
    return tracker.with_state([](TrackerState& s) { return s.project_by_short_name("ABC")->id; });
  }
};

TEST_F(IssueLifecycle, CreateSendsTheBodyInOrderAndNamesTheNewIssue) {
  // The type " Task " is sent trimmed. The type and the assignee become typed custom fields, with
  // the assignee given by login.
  auto r = vel({"issue", "create", "--project", "ABC", "--summary", "Fix login", "--description", "Steps",
                "--type", " Task ", "--assignee", "jdoe"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Created ABC-2: Fix login\n");
  auto posts = bodies("POST", "/api/issues");
  ASSERT_EQ(posts.size(), 1u);
  // Json is ordered_json, so this comparison also checks key order: project, summary, description,
  // then customFields.
  Json expected = {
      {"project", {{"id", project_id()}}},
      {"summary", "Fix login"},
      {"description", "Steps"},
      {"customFields",
       {{{"name", "Type"}, {"$type", "SingleEnumIssueCustomField"}, {"value", {{"name", "Task"}}}},
        {{"name", "Assignee"}, {"$type", "SingleUserIssueCustomField"}, {"value", {{"login", "jdoe"}}}}}}};
  EXPECT_EQ(Json::parse(posts[0]), expected);
}

TEST_F(IssueLifecycle, CreateLeavesOutEmptyDescriptionAndBlankTypeAndPrintsJsonUnderQuiet) {
  // An empty description and a whitespace-only type are left out of the body entirely, and --quiet
  // still prints the JSON.
  auto r = vel({"--quiet", "issue", "create", "--project", "ABC", "--summary", "S", "--description", "",
                "--type", "  ", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(bodies("POST", "/api/issues").at(0)),
            (Json{{"project", {{"id", project_id()}}}, {"summary", "S"}}));
  auto printed = Json::parse(r.out);
  EXPECT_EQ(printed["idReadable"], "ABC-2");
  // The printed record starts with idReadable, uses two-space indentation and ends with a newline.
  EXPECT_EQ(printed.begin().key(), "idReadable");
  EXPECT_EQ(r.out.substr(0, 4), "{\n  ");
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(IssueLifecycle, CreateReadsTheDescriptionFromAFileOrStdin) {
  // The file is written into home.path() and passed by bare name, so the CLI finds it there.
  write_file(home.path() / "body.md", "line one\nline two\n");
  ASSERT_EQ(vel({"issue", "create", "--project", "ABC", "--summary", "F", "--description-file", "body.md"})
                .exit_code,
            0);
  ASSERT_EQ(
      vel({"issue", "create", "--project", "ABC", "--summary", "G", "--description-file", "-"}, "from stdin")
          .exit_code,
      0);
  auto posts = bodies("POST", "/api/issues");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Json::parse(posts[0])["description"], "line one\nline two\n");
  EXPECT_EQ(Json::parse(posts[1])["description"], "from stdin");
}

TEST_F(IssueLifecycle, CreateFailuresCarryTheirContext) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--project", "ABC", "--summary", "  "},
       "Error: create issue\n\nCaused by:\n    summary is required\n"},
      {{"--project", " ", "--summary", "S"},
       "Error: create issue\n\nCaused by:\n    project short name is required\n"},
      {{"--project", "NOPE", "--summary", "S"},
       "Error: create issue\n\nCaused by:\n    project 'NOPE' not found\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"issue", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vel(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // No issue was created by any of the three runs.
  EXPECT_TRUE(changes().empty());
}

TEST_F(IssueLifecycle, DescriptionFileThatIsNotUtf8FailsEvenInADryRun) {
  // The invalid bytes follow "ok", so the reported offset is byte 2, counted from zero. The file
  // is checked even though --dry-run sends nothing.
  write_file(home.path() / "bad.txt", "ok\xff\xfe");
  auto r = vel({"--dry-run", "issue", "create", "--project", "ABC", "--summary", "S", "--description-file",
                "bad.txt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.err,
      "Error: body file 'bad.txt' is not valid UTF-8\n\nCaused by:\n    invalid UTF-8 sequence at byte 2\n");
  auto missing = vel({"issue", "update", "ABC-1", "--description-file", "nope.txt"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "Error: read body file 'nope.txt'\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // Neither the dry run nor the missing-file run sent any request.
  EXPECT_TRUE(tracker.requests().empty());
}

TEST_F(IssueLifecycle, CreateDryRunSendsNothingButNeedsACompleteInstance) {
  // A dry run skips the summary check: the blank summary is echoed in quotes, and --json still
  // gives the text line.
  auto r = vel({"--dry-run", "issue", "create", "--project", "ABC", "--summary", "  ", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "DRY-RUN: would POST /api/issues for project 'ABC' with summary '  '\n");
  // -q silences the dry-run line.
  EXPECT_EQ(vel({"-q", "--dry-run", "issue", "create", "--project", "ABC", "--summary", "S"}).out, "");
  EXPECT_TRUE(tracker.requests().empty());

  // After configure replaces the stored credentials, even a dry run fails with the url-and-token
  // message.
  configure(tracker.base_url(), "''");
  auto unconfigured = vel({"--dry-run", "issue", "create", "--project", "ABC", "--summary", "S"});
  EXPECT_EQ(unconfigured.exit_code, 1);
  EXPECT_EQ(unconfigured.err, "Error: url and token must be set; run 'vel auth login --base-url <url>'\n");
}

// The summary goes by a POST to the issue, and the state goes as a command whose query is "state
// In Progress". The order of the two is checked through changes().
TEST_F(IssueLifecycle, UpdateSendsTopLevelFieldsBeforeTheCommand) {
  auto r = vel({"issue", "update", "ABC-1", "--summary", "New title", "--state", "In Progress"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Updated ABC-1.\n");
  EXPECT_EQ(changes(), (std::vector<std::string>{"POST /api/issues/ABC-1", "POST /api/commands"}));
  EXPECT_EQ(Json::parse(bodies("POST", "/api/issues/ABC-1").at(0)), (Json{{"summary", "New title"}}));
  EXPECT_EQ(Json::parse(bodies("POST", "/api/commands").at(0))["query"], "state In Progress");
  tracker.with_state([](TrackerState& s) { EXPECT_EQ(s.issue("ABC-1")->summary, "New title"); });
}

TEST_F(IssueLifecycle, UpdateStopsWhenTheTopLevelPostFails) {
  // Every POST to an issue path is made to fail with 500.
  tracker.script("POST", "/api/issues/{id}", {tracker_error(500, "Server Error", "boom")});
  // An empty --description is sent on update as a real change, unlike on create.
  auto r = vel({"issue", "update", "ABC-1", "--description", "", "--state", "Fixed"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: update top-level fields\n\nCaused by:\n    HTTP 500 from ", 0), 0u) << r.err;
  // The command is never posted once the top-level POST has failed.
  EXPECT_EQ(changes(), (std::vector<std::string>{"POST /api/issues/ABC-1"}));
  EXPECT_EQ(Json::parse(bodies("POST", "/api/issues/ABC-1").at(0)), (Json{{"description", ""}}));
}

TEST_F(IssueLifecycle, UpdateReportsARefusedCommandUnderItsText) {
  // The fake refuses the unknown state with 400, and the error context quotes the command text in
  // backticks.
  auto r = vel({"issue", "update", "ABC-1", "--state", "Nope"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error: apply command `state Nope`\n\nCaused by:\n    HTTP 400 from ", 0), 0u)
      << r.err;
}

// No flags at all is an error listing every option. Flags whose values are all empty are instead a
// successful no-op, with or without --dry-run.
TEST_F(IssueLifecycle, UpdateWithNothingToChange) {
  auto none = vel({"issue", "update", "ABC-1"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(
      none.err,
      "Error: no fields to update: pass --summary, --description, --description-file, --state, --priority, "
      "--type, or --assignee\n");
  auto empty = vel({"issue", "update", "ABC-1", "--state", ""});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "Nothing to update on ABC-1.\n");
  EXPECT_EQ(vel({"--dry-run", "issue", "update", "ABC-1", "--assignee", ""}).out,
            "DRY-RUN: nothing to update on ABC-1.\n");
  EXPECT_TRUE(tracker.requests().empty());
}

TEST_F(IssueLifecycle, UpdateJsonNamesWhatChanged) {
  // The JSON keys come in the order id, command, summary_updated, description_updated.
  auto r = vel({"issue", "update", "ABC-1", "--description", "d", "--type", "Bug", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"id\": \"ABC-1\",\n  \"command\": \"type Bug\",\n  \"summary_updated\": false,\n"
            "  \"description_updated\": true\n}\n");
}

TEST_F(IssueLifecycle, UpdateDryRunListsThePlanOnly) {
  // With --dry-run, --json still yields the text plan. State, priority, type and assignee are
  // folded into one command, with the assignee written as "for me".
  auto r = vel({"--dry-run", "issue", "update", "ABC-1", "--summary", "S", "--description", "D", "--state",
                "Open", "--priority", "Major", "--type", "Task", "--assignee", "me", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "DRY-RUN: would update ABC-1\n"
            "  - POST /api/issues/ABC-1 with new summary\n"
            "  - POST /api/issues/ABC-1 with new description\n"
            "  - POST /api/commands with `state Open priority Major type Task for me`\n");
  EXPECT_EQ(vel({"--dry-run", "-q", "issue", "update", "ABC-1", "--summary", "S"}).out, "");
  EXPECT_TRUE(tracker.requests().empty());
}

// Only "y" or "yes", trimmed and in any case, deletes. A blank line, end of input (nullopt), "no"
// and "yes please" all abort. The prompt is printed without a newline, even under --quiet.
TEST_F(IssueLifecycle, DeleteAsksAndOnlyYesDeletes) {
  struct Case {
    std::optional<std::string> answer;
    bool deletes;
  } cases[] = {{"y\n", true},         {" YES \n", true}, {"\n", false},
               {std::nullopt, false}, {"no\n", false},   {"yes please\n", false}};
  for (const auto& c : cases) {
    // Recreates ABC-1 after a deleting case. The new issue would get the next number, so its
    // id_readable is reset to ABC-1.
    tracker.with_state([](TrackerState& s) {
      if (!s.issue("ABC-1")) {
        s.add_issue("ABC", "again");
        s.issues.back().id_readable = "ABC-1";
      }
    });
    // Clearing requests makes changes() reflect only this case's run.
    tracker.clear_requests();
    auto r = vel({"--quiet", "issue", "delete", "ABC-1"}, c.answer);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (c.deletes) {
      EXPECT_EQ(r.out, "Delete issue ABC-1? [y/N] ");
      EXPECT_EQ(changes(), (std::vector<std::string>{"DELETE /api/issues/ABC-1"}));
    } else {
      EXPECT_EQ(r.out, "Delete issue ABC-1? [y/N] Aborted.\n") << c.answer.value_or("<eof>");
      EXPECT_TRUE(changes().empty());
    }
  }
}

TEST_F(IssueLifecycle, DeleteWithYesOrDryRun) {
  auto dry = vel({"--dry-run", "issue", "delete", "ABC-1"});
  EXPECT_EQ(dry.out, "DRY-RUN: would DELETE /api/issues/ABC-1\n");
  EXPECT_TRUE(tracker.requests().empty());

  // -y and --yes skip the prompt. A second delete gets 404 and names the issue in its context.
  auto yes = vel({"issue", "delete", "-y", "ABC-1"});
  ASSERT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_EQ(yes.out, "Deleted issue ABC-1.\n");
  EXPECT_EQ(tracker.with_state([](TrackerState& s) { return s.issue("ABC-1"); }), nullptr);

  auto gone = vel({"issue", "delete", "--yes", "ABC-1"});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.err.rfind("Error: delete ABC-1\n\nCaused by:\n    HTTP 404 from ", 0), 0u) << gone.err;
}

TEST_F(IssueLifecycle, IssueIdsAreEncodedInPaths) {
  // The id is sent as one percent-encoded path segment, so "/", " " and "?" cannot change the
  // path.
  auto r = vel({"issue", "delete", "-y", "A/B ?1"});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(tracker.requests().size(), 1u);
  EXPECT_EQ(tracker.requests()[0].target.find("/api/issues/A%2FB%20%3F1"), 0u)
      << tracker.requests()[0].target;
  // ".." is refused without any request; the count stays at one.
  auto dots = vel({"issue", "delete", "-y", ".."});
  EXPECT_EQ(dots.exit_code, 1);
  EXPECT_EQ(tracker.requests().size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
