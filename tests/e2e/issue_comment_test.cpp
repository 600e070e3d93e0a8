// `vel issue comment`, `tag`, `apply` and `sprint` against the stateful
// fake tracker.

#include <gtest/gtest.h>

#include "e2e/tracker_cli.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;

// Each test starts with project ABC and two issues, ABC-1 and ABC-2; the helpers read comments and
// sprint contents straight from the fake state.
class IssueCommands : public IssueE2E {
 protected:
  IssueCommands() {
    tracker.with_state([](TrackerState& s) {
      s.add_project("ABC");
      s.add_issue("ABC", "One");
      s.add_issue("ABC", "Two");
    });
  }
  std::vector<std::string> comments_of(const std::string& issue) {
    return tracker.with_state([&](TrackerState& s) {
      std::vector<std::string> out;
      // A comment with no text field reads as an empty string.
      for (const auto& c : s.comments[issue]) out.push_back(c.value("text", ""));
      return out;
    });
  }
  std::vector<std::string> sprint_issues(const std::string& board_id, std::size_t sprint) {
    // at() throws for a sprint index that does not exist; index 1 is the second sprint added to
    // the board.
    return tracker.with_state([&](TrackerState& s) { return s.board(board_id)->sprints.at(sprint).issues; });
  }
};

TEST_F(IssueCommands, CommentFromWordsFileAndStdin) {
  // A file holding a single newline is not empty, so unlike empty.txt in CommentNeedsText it is
  // accepted and sent as-is.
  write_file(home.path() / "note.txt", "\n");
  auto words = vel({"issue", "comment", "ABC-1", "looks", "good", "now"});
  ASSERT_EQ(words.exit_code, 0) << words.err;
  EXPECT_EQ(words.out, "Comment added to ABC-1.\n");
  // Text given as words that is only whitespace is still sent, unchanged.
  EXPECT_EQ(vel({"issue", "comment", "ABC-1", "  "}).exit_code, 0);
  EXPECT_EQ(vel({"issue", "comment", "ABC-1", "--comment-file", "note.txt"}).exit_code, 0);
  // "--comment-file -" reads stdin; vel()'s second argument is what the process gets on stdin.
  EXPECT_EQ(vel({"issue", "comment", "ABC-1", "--comment-file", "-"}, "piped\ntext\n").exit_code, 0);
  // Words are joined with single spaces; text from the file and from stdin keeps its newlines
  // exactly.
  EXPECT_EQ(comments_of("ABC-1"), (std::vector<std::string>{"looks good now", "  ", "\n", "piped\ntext\n"}));
  EXPECT_EQ(tracker.requests("POST", "/api/issues/ABC-1/comments").at(0).query, "fields=id,text");
}

TEST_F(IssueCommands, ARedirectedCommentFailsInsteadOfLandingElsewhere) {
  HttpServer elsewhere;
  elsewhere.route("*", "/comments",
                  [](const auto&) { return HttpResponse::json(200, {{"id", "4-1"}, {"text", "hi"}}); });
  // Both a 302 and a 307, which keeps the method, are refused.
  for (int status : {302, 307}) {
    SCOPED_TRACE(status);
    // The comment POST is answered with a redirect to the other server.
    tracker.script("POST", "/api/issues/{id}/comments",
                   {HttpResponse::redirect(status, elsewhere.origin() + "/comments")});
    auto r = vel({"issue", "comment", "ABC-1", "hello"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("redirected to " + elsewhere.origin() +
                         "/comments; the redirect of a change is not followed\n"),
              std::string::npos)
        << r.err;
  }
  // The other server got no request, so the redirect was not followed even once, and the fake's
  // own state has no comment.
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(comments_of("ABC-1").empty());
}

TEST_F(IssueCommands, CommentNeedsText) {
  write_file(home.path() / "empty.txt", "");
  // A lone 0xE9 byte is not valid UTF-8; counting c=0, a=1, f=2, it sits at byte 3, the offset in
  // the expected message.
  write_file(home.path() / "latin1.txt", "caf\xe9");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "Error: comment text is required: pass it positionally or via --comment-file\n"},
      {{"--comment-file", "empty.txt"},
       "Error: comment text is required: pass it positionally or via --comment-file\n"},
      {{"--comment-file", "latin1.txt"},
       "Error: body file 'latin1.txt' is not valid UTF-8\n\nCaused by:\n    invalid UTF-8 sequence at byte "
       "3\n"},
  };
  for (const auto& c : cases) {
    // --dry-run keeps any case that passes the checks from sending; each case here fails before a
    // request is made.
    std::vector<std::string> args = {"--dry-run", "issue", "comment", "ABC-1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vel(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(tracker.requests().empty());
}

TEST_F(IssueCommands, CommentFailureHasItsContext) {
  tracker.script("POST", "/api/issues/{id}/comments", {tracker_error(403, "Forbidden", "no")});
  auto refused = vel({"issue", "comment", "ABC-1", "hi"});
  EXPECT_EQ(refused.exit_code, 1);
  // The 403 is wrapped under the "add comment" context.
  EXPECT_EQ(refused.err.rfind("Error: add comment\n\nCaused by:\n    HTTP 403 from ", 0), 0u) << refused.err;
}

TEST_F(IssueCommands, TagAddAndRemove) {
  auto add = vel({"issue", "tag", "add", "ABC-1", "wip"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.out, "Tagged ABC-1 with `wip`.\n");
  tracker.with_state(
      [](TrackerState& s) { EXPECT_EQ(s.issue("ABC-1")->tags, std::vector<std::string>{"wip"}); });
  auto remove = vel({"issue", "tag", "remove", "ABC-1", "wip", "--json"});
  ASSERT_EQ(remove.exit_code, 0) << remove.err;
  EXPECT_EQ(remove.out,
            "{\n  \"issue\": \"ABC-1\",\n  \"action\": \"tag-remove\",\n  \"tag\": \"wip\",\n  \"dry_run\": "
            "false,\n"
            "  \"ok\": true\n}\n");
  // Tags go through the command endpoint: add sends "tag wip" and remove sends "remove tag wip",
  // each naming the issue by idReadable.
  auto queries = bodies("POST", "/api/commands");
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(Json::parse(queries[0]), (Json{{"query", "tag wip"}, {"issues", {{{"idReadable", "ABC-1"}}}}}));
  EXPECT_EQ(Json::parse(queries[1])["query"], "remove tag wip");

  tracker.script("POST", "/api/commands", {tracker_error(400, "Bad Request", "no such tag")});
  auto refused = vel({"issue", "tag", "add", "ABC-1", "x"});
  // The context quotes the whole command that failed, `tag x`, and the issue it was for.
  EXPECT_EQ(refused.err.rfind("Error: apply `tag x` to ABC-1\n\nCaused by:\n    HTTP 400 from ", 0), 0u)
      << refused.err;
}

TEST_F(IssueCommands, ApplySendsOneCommandForAllIssues) {
  // All the issue ids go into a single command request, in the order given.
  auto r = vel({"issue", "apply", "ABC-1", "ABC-2", "-c", "state Fixed"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Applied `state Fixed` to ABC-1, ABC-2.\n");
  EXPECT_EQ(
      Json::parse(bodies("POST", "/api/commands").at(0)),
      (Json{{"query", "state Fixed"}, {"issues", {{{"idReadable", "ABC-1"}}, {{"idReadable", "ABC-2"}}}}}));

  // Nothing is scripted here; the 400 comes from the fake itself, which rejects "state Nope", and
  // "--command" is the long form of "-c".
  auto refused = vel({"issue", "apply", "ABC-1", "--command", "state Nope"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.rfind("Error: apply `state Nope`\n\nCaused by:\n    HTTP 400 from ", 0), 0u)
      << refused.err;
}

TEST_F(IssueCommands, ApplyChecksComeFirstAlsoInADryRun) {
  // Argument checks run before the dry-run stop: a blank command or no issue ids fail even though
  // nothing would be sent.
  auto blank = vel({"--dry-run", "issue", "apply", "ABC-1", "-c", "  "});
  EXPECT_EQ(blank.err, "Error: --command is required\n");
  auto none = vel({"--dry-run", "issue", "apply", "-c", "state Fixed"});
  EXPECT_EQ(none.err, "Error: at least one issue id is required\n");
  auto dry = vel({"--dry-run", "issue", "apply", "ABC-1", "ABC-2", "-c", "state Fixed"});
  EXPECT_EQ(dry.out, "DRY-RUN: would POST /api/commands with `state Fixed` on 2 issue(s): ABC-1, ABC-2\n");
  EXPECT_TRUE(tracker.requests().empty());
}

TEST_F(IssueCommands, SprintShowListsAndMarksTheCurrentSprint) {
  // Both sprints of board Team hold ABC-1; only S2 is the current one.
  tracker.with_state([](TrackerState& s) {
    const auto board = s.add_board("Team");
    s.add_sprint(board, "S1");
    s.add_sprint(board, "S2", true);
    s.board(board)->sprints[0].issues = {"ABC-1"};
    s.board(board)->sprints[1].issues = {"ABC-1"};
  });
  auto r = vel({"-q", "issue", "sprint", "show", "ABC-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The current sprint is marked with "*" and "[current]", the others are indented by two spaces.
  EXPECT_EQ(r.out, "Sprints for issue 'ABC-1':\n  S1\n* S2 [current]\n");
  EXPECT_EQ(vel({"issue", "sprint", "show", "ABC-2"}).out, "Sprints for issue 'ABC-2':\n  (none)\n");
  auto json = Json::parse(vel({"issue", "sprint", "show", "ABC-1", "--json"}).out);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1]["name"], "S2");
  EXPECT_EQ(json[1]["isCurrent"], true);
  // ABC-9 does not exist, so the fake answers 404, reported under "list issue sprints".
  auto missing = vel({"issue", "sprint", "show", "ABC-9"});
  EXPECT_EQ(missing.err.rfind("Error: list issue sprints\n\nCaused by:\n    HTTP 404 from ", 0), 0u)
      << missing.err;
}

TEST_F(IssueCommands, SprintSetResolvesBoardThenCurrentSprintEvenInADryRun) {
  std::string board;
  tracker.with_state([&](TrackerState& s) {
    board = s.add_board("Team");
    s.add_sprint(board, "S1");
    s.add_sprint(board, "S2", true);
  });
  // Without --sprint, vel reads the board's sprints to find the current one, S2; those GETs go out
  // even under --dry-run, while changes() stays empty.
  auto dry = vel({"--dry-run", "issue", "sprint", "set", "ABC-1", "ABC-2", "--board", "Team"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "DRY-RUN: would move ABC-1, ABC-2 to sprint S2 on board Team.\n");
  EXPECT_TRUE(changes().empty());
  EXPECT_FALSE(tracker.requests("GET", "/api/agiles").empty());

  auto r = vel({"issue", "sprint", "set", "ABC-1", "ABC-2", "--board", "Team", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), (Json{{"issues", {"ABC-1", "ABC-2"}},
                                      {"action", "sprint-set"},
                                      {"board", "Team"},
                                      {"sprint", "S2"},
                                      {"dry_run", false},
                                      {"ok", true}}));
  // The board and sprint names are each wrapped in braces inside the command query.
  EXPECT_EQ(Json::parse(bodies("POST", "/api/commands").at(0))["query"], "Board {Team} {S2}");
  // Index 1 is S2, which now holds both issues.
  EXPECT_EQ(sprint_issues(board, 1), (std::vector<std::string>{"ABC-1", "ABC-2"}));
}

TEST_F(IssueCommands, SprintSetTakesConfiguredNamesWithoutReadingSprints) {
  std::string board;
  tracker.with_state([&](TrackerState& s) {
    board = s.add_board("Team");
    s.add_sprint(board, "S1", true);
    s.add_sprint(board, "Next");
  });
  // The configured board_name takes over from the blank --board, and default_sprint "Next" is used
  // instead of the current sprint S1, so the command POST is the only request.
  configure(tracker.base_url(), tracker.token(), "board_name: Team\ndefault_sprint: Next\n");
  auto r = vel({"issue", "sprint", "set", "ABC-1", "--board", "  "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Sprint updated for ABC-1 -> Next (Team).\n");
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /api/commands"}));
  EXPECT_EQ(sprint_issues(board, 1), (std::vector<std::string>{"ABC-1"}));
}

TEST_F(IssueCommands, SprintSetFailures) {
  tracker.with_state([](TrackerState& s) { s.add_board("Empty"); });
  // No --board and no configured board: the command fails before any request is made.
  auto no_board = vel({"issue", "sprint", "set", "ABC-1"});
  EXPECT_EQ(no_board.err,
            "Error: no board specified: pass --board <name> or set `config set board <name>`\n");
  EXPECT_TRUE(tracker.requests().empty());

  auto unknown = vel({"issue", "sprint", "set", "ABC-1", "--board", "Nope"});
  // Board Nope is not found among the boards, while Empty exists but has no sprint to choose as
  // the current one.
  EXPECT_EQ(unknown.err, "Error: list sprints\n\nCaused by:\n    board 'Nope' not found\n");
  auto empty = vel({"--dry-run", "issue", "sprint", "set", "ABC-1", "--board", "Empty"});
  EXPECT_EQ(empty.err,
            "Error: could not determine current sprint for board 'Empty' (no sprints found); pass --sprint "
            "<name>\n");

  // With --sprint given, no sprint lookup is needed, yet missing ids are still refused, under the
  // "apply sprint to issues" context.
  auto no_ids = vel({"issue", "sprint", "set", "--board", "Empty", "--sprint", "S"});
  EXPECT_EQ(no_ids.err,
            "Error: apply sprint to issues\n\nCaused by:\n    at least one issue id is required\n");
  EXPECT_EQ(vel({"--dry-run", "issue", "sprint", "set", "--board", "Empty", "--sprint", "S"}).out,
            "DRY-RUN: would move  to sprint S on board Empty.\n");

  // Names go into the command between braces: a brace would end them early.
  auto braces = vel({"issue", "sprint", "set", "ABC-1", "--board", "Empty", "--sprint", "S} {x"});
  // The brace in the sprint name makes the command fail, and no change is recorded, as the final
  // check shows.
  EXPECT_EQ(braces.exit_code, 1);
  EXPECT_NE(braces.err.find("Error: apply sprint to issues\n\nCaused by:\n"), std::string::npos)
      << braces.err;
  EXPECT_TRUE(changes().empty());
}

TEST_F(IssueCommands, DryRunsSendNoChangeAndPrintTheirEnvelopes) {
  // Board Team with a current sprint S1, which the sprint case's dry run resolves.
  tracker.with_state([](TrackerState& s) { s.add_sprint(s.add_board("Team"), "S1", true); });
  struct Case {
    std::vector<std::string> args;
    std::string line;
    Json envelope;
  } cases[] = {
      {{"comment", "ABC-1", "hi", "there"},
       "DRY-RUN: would POST a comment to ABC-1: hi there\n",
       {{"issue", "ABC-1"}, {"action", "comment"}, {"text", "hi there"}}},
      {{"tag", "add", "ABC-1", "wip"},
       "DRY-RUN: would tag ABC-1 with `wip`.\n",
       {{"issue", "ABC-1"}, {"action", "tag-add"}, {"tag", "wip"}}},
      {{"tag", "remove", "ABC-1", "wip"},
       "DRY-RUN: would remove tag `wip` from ABC-1.\n",
       {{"issue", "ABC-1"}, {"action", "tag-remove"}, {"tag", "wip"}}},
      {{"sprint", "set", "ABC-1", "--board", "Team"},
       "DRY-RUN: would move ABC-1 to sprint S1 on board Team.\n",
       {{"issues", {"ABC-1"}}, {"action", "sprint-set"}, {"board", "Team"}, {"sprint", "S1"}}},
  };
  // Each case gives the plain dry-run line and the JSON envelope expected for the same arguments.
  for (const auto& c : cases) expect_dry_run(c.args, c.line, c.envelope);
  EXPECT_TRUE(changes().empty());
}

}  // namespace
}  // namespace velmora::testing
