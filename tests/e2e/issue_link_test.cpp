// `vel issue link` and `unlink` against the stateful fake tracker: the verb a
// link type resolves to, the command sent, the envelope and the failures.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "e2e/tracker_cli.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;

class IssueLink : public IssueE2E {
 protected:
  IssueLink() {
    tracker.with_state([](TrackerState& s) {
      s.add_project("ABC");
      s.add_issue("ABC", "Source");
      s.add_issue("ABC", "Target");
      s.add_link_type("Relates", "relates to", "", false);
      s.add_link_type("Depend", "depends on", "is required for");
      s.add_link_type("Subtask", "parent for", "subtask of");
    });
  }
  std::vector<Json> commands() const {
    std::vector<Json> out;
    for (const auto& body : bodies("POST", "/api/commands")) out.push_back(Json::parse(body));
    return out;
  }
  std::size_t link_count() {
    return tracker.with_state([](TrackerState& s) { return s.links.size(); });
  }
};

TEST_F(IssueLink, ResolvesTheRequestedTypeToAVerbAndAppliesIt) {
  struct Case {
    std::vector<std::string> type_args;
    std::string verb;
  } cases[] = {
      {{}, "relates to"},                                  // default "relates": a type name
      {{"--type", "DEPENDS ON"}, "depends on"},            // outward verb, any ASCII case
      {{"--type", "is required for"}, "is required for"},  // inward verb
      {{"--type", " subtask "}, "parent for"},             // type name, trimmed
  };
  for (const auto& c : cases) {
    tracker.clear_requests();
    std::vector<std::string> args = {"issue", "link", "ABC-1", "ABC-2"};
    args.insert(args.end(), c.type_args.begin(), c.type_args.end());
    auto r = vel(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Linked ABC-1 " + c.verb + " ABC-2.\n");
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0], (Json{{"query", c.verb + " ABC-2"}, {"issues", {{{"idReadable", "ABC-1"}}}}}));
    EXPECT_EQ(tracker.requests("GET", "/api/issueLinkTypes").at(0).query,
              "fields=name,localizedName,sourceToTarget,targetToSource,directed&$top=100&$skip=0");
  }
  EXPECT_EQ(link_count(), 4u);
}

// The link types are looked up as their list is read, each next page
// after the rows already given: a tracker that gives every row from
// `$skip` on is read once, to its end, and a verb past the first hundred
// types is found.
TEST_F(IssueLink, TheVerbIsFoundOnATrackerThatGivesMoreRowsThanAsked) {
  tracker.with_state([](TrackerState& s) {
    for (int i = 0; i < 147; ++i) s.add_link_type(fmt::format("T{}", i), fmt::format("t{} out", i), "");
    s.paging.rows_per_answer = std::numeric_limits<std::uint64_t>::max();
  });
  auto r = vel({"issue", "link", "ABC-1", "ABC-2", "--type", "T140"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Linked ABC-1 t140 out ABC-2.\n");
  EXPECT_EQ(commands().back()["query"], "t140 out ABC-2");
  std::vector<std::string> skips;
  for (const auto& request : tracker.requests("GET", "/api/issueLinkTypes"))
    skips.push_back(request.query_param("$skip").value_or(""));
  EXPECT_EQ(skips, (std::vector<std::string>{"0", "150"}));
}

TEST_F(IssueLink, UnlinkRemovesTheLinkWithTheSameVerb) {
  ASSERT_EQ(vel({"issue", "link", "ABC-1", "ABC-2", "--type", "is required for"}).exit_code, 0);
  ASSERT_EQ(link_count(), 1u);
  auto r = vel({"issue", "unlink", "ABC-1", "ABC-2", "--type", "is required for"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Unlinked ABC-1 is required for ABC-2.\n");
  EXPECT_EQ(commands().back()["query"], "remove is required for ABC-2");
  EXPECT_EQ(link_count(), 0u);
}

TEST_F(IssueLink, UnknownTypeListsTheSortedOutwardVerbsAndSendsNothing) {
  auto r = vel({"issue", "link", "ABC-1", "ABC-2", "--type", " blocks "});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: link type ' blocks ' not found; available: depends on, parent for, relates to\n");
  EXPECT_TRUE(changes().empty());
}

// The verbs the error names are gathered as the tools' are: 64 KiB of
// them at most, then how many more.
TEST_F(IssueLink, UnknownTypeNamesAt64KiBOfVerbsThenHowManyMore) {
  std::vector<std::string> verbs;
  tracker.with_state([&](TrackerState& s) {
    for (int i = 0; i < 70; ++i) {
      verbs.push_back(fmt::format("a{:02} ", i) + std::string(1'000, 'x'));
      s.add_link_type(fmt::format("V{}", i), verbs.back(), "");
    }
  });
  // 1,004 bytes each and ", " between: 65 fit in 64 KiB; the three short
  // verbs of the fixture sort after them and are counted too.
  verbs.resize(65);
  auto r = vel({"issue", "link", "ABC-1", "ABC-2", "--type", "blocks"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("Error: link type 'blocks' not found; available: {}, and 8 more\n",
                               fmt::join(verbs, ", ")));
  EXPECT_TRUE(changes().empty());
}

TEST_F(IssueLink, DryRunReadsTheTypesButChangesNothing) {
  auto text = vel({"--dry-run", "issue", "unlink", "ABC-1", "ABC-2", "--type", "Depend"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "DRY-RUN: would unlink ABC-1 with `remove depends on ABC-2`.\n");
  EXPECT_EQ(vel({"--dry-run", "--quiet", "issue", "link", "ABC-1", "ABC-2"}).out, "");

  auto json = vel({"--dry-run", "--quiet", "issue", "link", "ABC-1", "ABC-2", "--type", "Depend", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n"
            "  \"issue\": \"ABC-1\",\n"
            "  \"action\": \"link\",\n"
            "  \"link_type\": \"Depend\",\n"
            "  \"verb\": \"depends on\",\n"
            "  \"command\": \"depends on ABC-2\",\n"
            "  \"target\": \"ABC-2\",\n"
            "  \"dry_run\": true,\n"
            "  \"ok\": true\n"
            "}\n");
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(tracker.requests("GET", "/api/issueLinkTypes").size(), 3u);
}

TEST_F(IssueLink, JsonEnvelopeAfterARealLink) {
  auto r = vel({"--quiet", "issue", "link", "ABC-1", "ABC-2", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = Json::parse(r.out);
  EXPECT_EQ(out["action"], "link");
  EXPECT_EQ(out["dry_run"], false);
  EXPECT_EQ(out["command"], "relates to ABC-2");
  EXPECT_EQ(link_count(), 1u);
}

TEST_F(IssueLink, FailuresCarryTheirContext) {
  auto refused = vel({"issue", "unlink", "ABC-1", "ABC-2"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err.rfind(
                "Error: apply `remove relates to ABC-2` to ABC-1\n\nCaused by:\n    HTTP 400 from ", 0),
            0u)
      << refused.err;

  tracker.script("GET", "/api/issueLinkTypes", {tracker_error(403, "Forbidden", "no access")});
  auto types = vel({"issue", "link", "ABC-1", "ABC-2"});
  EXPECT_EQ(types.exit_code, 1);
  EXPECT_EQ(types.err.rfind(
                "Error: fetch /api/issueLinkTypes to resolve link-type verb\n\nCaused by:\n    HTTP 403 ", 0),
            0u)
      << types.err;
  EXPECT_EQ(link_count(), 0u);
}

}  // namespace
}  // namespace velmora::testing
