// `vel issue inspect` against the stateful fake tracker: every section of the
// text form, warnings for side reads that fail, and the JSON record.

#include <gtest/gtest.h>

#include "e2e/tracker_cli.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;

// Fixture with three issues in project ABC: ABC-1 has a CRLF description, ABC-2 ("Other") serves
// as a link target, and ABC-3 has an empty description and no custom fields. Each test adds what
// it needs through with_state before running vel.
class IssueInspect : public IssueE2E {
 protected:
  IssueInspect() {
    tracker.with_state([](TrackerState& s) {
      s.add_project("ABC");
      // The text form prints this description as two indented lines. The carriage return and the
      // final newline leave no trace there, while the JSON record keeps the raw string (see
      // JsonCarriesEveryKeyButTheSprints).
      s.add_issue("ABC", "Login fails", "first\r\nsecond\n");
      s.add_issue("ABC", "Other");
      s.add_issue("ABC", "Empty one", "");
      // An empty custom-field array is what makes every field of ABC-3 print N/A.
      s.issue("ABC-3")->custom_fields = Json::array();
    });
  }
};

TEST_F(IssueInspect, PrintsEverySection) {
  tracker.with_state([](TrackerState& s) {
    // Only State and a multi-user Assignee(s) field are set, so Type, Priority, Estimation and
    // Spent time fall back to N/A. The two users are shown by fullName and joined with ", ".
    s.issue("ABC-1")->custom_fields = Json::array({
        {{"name", "State"}, {"$type", "StateIssueCustomField"}, {"value", {{"name", "Open"}}}},
        {{"name", "Assignee(s)"},
         {"$type", "MultiUserIssueCustomField"},
         {"value",
          Json::array({{{"login", "a"}, {"fullName", "Ann"}}, {{"login", "b"}, {"fullName", "Bob"}}})}},
    });
    // Seven comments, one minute apart. The text form keeps only the last five (3 to 7), and the
    // newline inside each text is printed as a single space.
    for (int i = 1; i <= 7; ++i)
      s.add_comment("ABC-1", "comment\n" + std::to_string(i), 1767225600000 + i * 60000);
    // With no created value, the seventh comment prints "-" where the time would be, and the row
    // is still listed.
    s.comments["ABC-1"][6].erase("created");
    s.add_work_item("ABC-1", 1767225600000, 90, "work");
    // With an empty presentation string, the duration is printed from its 90 minutes as "1h 30m".
    s.work_items["ABC-1"][0]["duration"]["presentation"] = "";
    const std::string board = s.add_board("Team");
    const std::string sprint = s.add_sprint(board, "Sprint 1", true);
    // Putting ABC-1 into the sprint is what lets its name appear under Sprints, tagged [current].
    s.board(board)->sprints[0].issues.push_back("ABC-1");
    (void)sprint;
    s.add_link_type("Depend", "depends on", "is required for");
    // The link prints as the type name, then the target's id and summary.
    s.links.push_back({s.link_types[0]["id"].get<std::string>(), "ABC-1", "ABC-2"});
  });
  auto r = vel({"issue", "inspect", "ABC-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ABC-1: Login fails\n"
            "\n"
            "Description:\n"
            "  first\n"
            "  second\n"
            "\n"
            "Fields:\n"
            "  Type:        N/A\n"
            "  State:       Open\n"
            "  Priority:    N/A\n"
            "  Assignee:    Ann, Bob\n"
            "  Estimation:  N/A\n"
            "  Spent time:  N/A\n"
            "\n"
            "Sprints:\n"
            "  - Sprint 1 [current]\n"
            "\n"
            "Recent comments:\n"
            "  - 2026-01-01 00:03 Me Myself: comment 3\n"
            "  - 2026-01-01 00:04 Me Myself: comment 4\n"
            "  - 2026-01-01 00:05 Me Myself: comment 5\n"
            "  - 2026-01-01 00:06 Me Myself: comment 6\n"
            "  - - Me Myself: comment 7\n"
            "\n"
            "Recent work items:\n"
            "  - 2026-01-01 00:00 1h 30m Me Myself: work\n"
            "\n"
            "Links:\n"
            "  - Depend: ABC-2 Other\n");
}

TEST_F(IssueInspect, EmptyIssuePrintsNoneAndNotApplicable) {
  auto r = vel({"issue", "inspect", "ABC-3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ABC-3: Empty one\n\nDescription:\n  (none)\n\nFields:\n"
            "  Type:        N/A\n  State:       N/A\n  Priority:    N/A\n  Assignee:    N/A\n"
            "  Estimation:  N/A\n  Spent time:  N/A\n\n"
            "Sprints:\n  (none)\n\nRecent comments:\n  (none)\n\nRecent work items:\n  (none)\n\n"
            "Links:\n  (none)\n");
}

// Three side reads fail with different statuses and the links read returns one good entry and one
// malformed one. The command must still exit 0, keep stderr empty and collect every problem in a
// Warnings section on stdout.
TEST_F(IssueInspect, FailedSideReadsBecomeWarnings) {
  tracker.script("GET", "/api/issues/ABC-1/comments", {tracker_error(403, "Forbidden", "no comments")});
  tracker.script("GET", "/api/issues/ABC-1/timeTracking/workItems",
                 {tracker_error(404, "Not Found", "no items")});
  tracker.script("GET", "/api/issues/ABC-1/sprints", {tracker_error(400, "Bad Request", "no sprints")});
  // A hand-written links response replaces the fake's own. The first entry's "resolved" is a
  // non-boolean value and still prints the [resolved] tag. The second entry carries only a numeric
  // linkType.
  tracker.route("GET", "/api/issues/ABC-1/links", [](const HttpRequest&) {
    return HttpResponse::json(
        200,
        Json::array({
            {{"direction", "INWARD"},
             {"linkType", {{"name", "Depend"}, {"targetToSource", "is required for"}, {"directed", true}}},
             {"issues", Json::array({{{"idReadable", "ABC-2"}, {"summary", "Other"}, {"resolved", 5}}})}},
            {{"linkType", 7}},
        }));
  });
  auto r = vel({"issue", "inspect", "ABC-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A failed sprints read leaves the section printed as (none) rather than dropped.
  const auto at = r.out.find("Sprints:\n  (none)\n");
  EXPECT_NE(at, std::string::npos) << r.out;
  // Warnings come directly after the Links section, separated by a blank line.
  const auto links = r.out.find("Links:\n  - Depend: ABC-2 Other [resolved]\n\nWarnings:\n");
  ASSERT_NE(links, std::string::npos) << r.out;
  const std::string warnings = r.out.substr(r.out.find("Warnings:\n"));
  const std::string base = tracker.base_url();
  // rfind(prefix, 0) == 0 is a starts-with check. The comments warning must open the section and
  // carry the status and the full URL.
  EXPECT_EQ(
      warnings.rfind("Warnings:\n  - comments: HTTP 403 from " + base + "/api/issues/ABC-1/comments", 0), 0u)
      << warnings;
  // For the remaining warnings only their presence is checked. "skipped entry 1" counts from zero,
  // so it names the second, malformed link entry.
  for (const char* part : {"\n  - work items: HTTP 404 from ", "\n  - sprints: HTTP 400 from ",
                           "\n  - links: skipped entry 1: "}) {
    EXPECT_NE(warnings.find(part), std::string::npos) << part << "\n" << warnings;
  }
}

// What the tracker sends as null (a deleted user as author, a work item
// without text, a link type) costs neither the list nor the command.
TEST_F(IssueInspect, NullAuthorsTextsAndLinkTypesKeepEveryList) {
  // The first comment and the work item are added before delete_user. In both forms they come out
  // with no author, while the comment added afterwards shows Me Myself.
  tracker.with_state([](TrackerState& s) {
    s.add_comment("ABC-1", "old", 1767225600000);
    s.add_work_item("ABC-1", 1767225600000, 30);
    s.delete_user("me");
    s.add_comment("ABC-1", "new", 1767225660000);
    s.add_link_type("Depend", "depends on", "is required for");
    s.add_link_type("Hidden", "hides", "is hidden by");
    // Marking the Hidden type in null_link_types makes its link arrive with a null link type. It
    // sits at zero-based entry 2, after Depend's two entries.
    s.null_link_types.push_back(s.link_types[1]["id"].get<std::string>());
    s.links.push_back({s.link_types[0]["id"].get<std::string>(), "ABC-1", "ABC-2"});
    s.links.push_back({s.link_types[1]["id"].get<std::string>(), "ABC-1", "ABC-3"});
  });
  auto r = vel({"issue", "inspect", "ABC-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string tail = r.out.substr(r.out.find("Recent comments:"));
  EXPECT_EQ(tail,
            "Recent comments:\n"
            "  - 2026-01-01 00:00 unknown: old\n"
            "  - 2026-01-01 00:01 Me Myself: new\n"
            "\n"
            "Recent work items:\n"
            "  - 2026-01-01 00:00 30m unknown: \n"
            "\n"
            "Links:\n"
            "  - Depend: ABC-2 Other\n"
            "\n"
            "Warnings:\n"
            "  - links: skipped entry 2: link type is null\n");

  // The JSON form keeps the null authors as null instead of the "unknown" used in text, and keeps
  // the missing work-item text as "".
  auto json = vel({"issue", "inspect", "ABC-1", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto out = Json::parse(json.out);
  EXPECT_EQ(out["comments"][0]["author"], nullptr);
  EXPECT_EQ(out["comments"][1]["author"], (Json{{"login", "me"}, {"fullName", "Me Myself"}}));
  EXPECT_EQ(out["workItems"][0]["author"], nullptr);
  EXPECT_EQ(out["workItems"][0]["text"], "");
  ASSERT_EQ(out["links"].size(), 2u);  // Depend's outward and inward slots
  EXPECT_EQ(out["warnings"], Json::array({"links: skipped entry 2: link type is null"}));
}

// Only the sprints read fails here, so exactly one warning is expected. The key list shows that
// sprints never form a key of their own, even when readable.
TEST_F(IssueInspect, JsonCarriesEveryKeyButTheSprints) {
  tracker.script("GET", "/api/issues/ABC-1/sprints", {tracker_error(400, "Bad Request", "no sprints")});
  tracker.with_state([](TrackerState& s) {
    s.add_comment("ABC-1", "hello", 1767225600000);
    // Relates is undirected with an empty inward verb. Its link, stored from ABC-2 to ABC-1, is
    // reported on ABC-1 with direction BOTH and the outward verb.
    s.add_link_type("Relates", "relates to", "", false);
    s.links.push_back({s.link_types[0]["id"].get<std::string>(), "ABC-2", "ABC-1"});
  });
  // --quiet does not suppress the JSON record.
  auto r = vel({"--quiet", "issue", "inspect", "ABC-1", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = Json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& item : out.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"issue", "comments", "workItems", "links", "warnings"}));
  EXPECT_EQ(out["issue"]["description"], "first\r\nsecond\n");
  EXPECT_EQ(out["comments"][0]["text"], "hello");
  EXPECT_EQ(out["links"][0]["direction"], "BOTH");
  EXPECT_EQ(out["links"][0]["verb"], "relates to");
  EXPECT_EQ(out["links"][0]["issues"][0]["idReadable"], "ABC-2");
  ASSERT_EQ(out["warnings"].size(), 1u);
  EXPECT_EQ(out["warnings"][0].get<std::string>().rfind("sprints: HTTP 400 from ", 0), 0u);
}

// A field value nested 70,000 levels deep (about 140 KB) is refused as it
// is read, with a clear decode error, instead of overflowing the stack when
// the value is written out.
TEST_F(IssueInspect, ADeeplyNestedFieldValueIsADecodeError) {
  tracker.with_state([](TrackerState& s) {
    s.issue("ABC-1")->raw_custom_fields = R"([{"name":"Notes","$type":"SimpleIssueCustomField","value":)" +
                                          std::string(70000, '[') + std::string(70000, ']') + "}]";
  });
  // Both the text and the JSON form are run, and each must fail the same way, so the limit applies
  // while the response is decoded, before any output is chosen.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"issue", "inspect", "ABC-1"}, {"issue", "inspect", "ABC-1", "--json"}}) {
    auto r = vel(args);
    // The signal is printed on failure so that a crash shows up as a signal rather than as a bare
    // wrong exit code.
    EXPECT_EQ(r.exit_code, 1) << "signal " << r.signal;
    EXPECT_EQ(r.out, "");
    // The decode error names the issue URL, which is followed by a query string, so the check
    // stops at "?".
    EXPECT_EQ(r.err.rfind("Error: inspect issue\n\nCaused by:\n    0: decode response from " +
                              tracker.base_url() + "/api/issues/ABC-1?",
                          0),
              0u)
        << r.err.substr(0, 500);
    EXPECT_NE(r.err.find(": recursion limit exceeded at line 1 column "), std::string::npos)
        << r.err.substr(0, 500);
  }
}

// When the main issue read fails, the command fails with nothing on stdout.
TEST_F(IssueInspect, AnUnreadableIssueFailsTheCommand) {
  auto r = vel({"issue", "inspect", "ABC-404"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: inspect issue\n\nCaused by:\n    HTTP 404 from ", 0), 0u) << r.err;
  // Exactly one request was made, so no side read is attempted once the issue itself cannot be
  // read.
  EXPECT_EQ(tracker.requests().size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
