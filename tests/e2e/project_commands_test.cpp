// `vel project` and `vel project vcs` against the stateful fake tracker.

#include <nlohmann/json.hpp>

#include "article_project_session.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Fixture seeding ABC ("Alpha", led by jdoe, described "First"), the archived OLD ("Legacy") with
// no leader, and one VCS server whose URL ends in a slash. id_ and server_ keep the ids the
// tracker assigned.
class Project : public velmora::testing::TrackerSession {
 protected:
  Project() {
    tracker_.with_state([&](velmora::testing::TrackerState& s) {
      id_ = s.add_project("ABC", "Alpha");
      s.projects.back().leader = {
          {"id", "1-1"}, {"login", "jdoe"}, {"fullName", "Jane Doe"}, {"email", ""}, {"banned", false}};
      s.projects.back().description = "First";
      s.add_project("OLD", "Legacy");
      s.projects.back().archived = true;
      server_ = s.add_vcs_server("https://git.example.com/");
    });
  }
  std::string id_;
  std::string server_;
};

TEST_F(Project, ListShowAndStates) {
  auto r = vel({"project", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each column is padded to its widest cell, so LEADER is as wide as the 15 characters of "Jane
  // Doe (jdoe)".
  EXPECT_NE(r.out.find("| SHORT NAME | NAME   | LEADER          | ARCHIVED | DESCRIPTION | ID  |"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("| ABC        | Alpha  | Jane Doe (jdoe) | no       | First       | " + id_ + " |"),
            std::string::npos)
      << r.out;
  // A missing leader leaves its cell blank, and archived prints as yes or no.
  EXPECT_NE(r.out.find("| OLD        | Legacy |                 | yes      |"), std::string::npos) << r.out;

  r = vel({"project", "list", "--json"});
  const auto projects = Json::parse(r.out);
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0]["leader"]["fullName"], "Jane Doe");
  EXPECT_TRUE(projects[1]["leader"].is_null());

  r = vel({"--quiet", "project", "show", "OLD"});
  // OLD was added second and its id reads 0-2. An empty leader and description still get their
  // lines.
  EXPECT_EQ(r.out,
            "short name:  OLD\nname:        Legacy\nid:          0-2\narchived:    yes\nleader:      \n"
            "description: \n");
  // Short names match case-sensitively, so "abc" does not find ABC.
  r = vel({"project", "show", "abc"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: project 'abc' not found\n");

  r = vel({"project", "states", "ABC"});
  EXPECT_NE(r.out.find("| STATE       | RESOLVED | DESCRIPTION |"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("| Fixed       | yes      |"), std::string::npos) << r.out;
  r = vel({"project", "states", "ABC", "--json"});
  EXPECT_EQ(Json::parse(r.out)[0], Json({{"name", "Open"}, {"description", ""}, {"isResolved", false}}));
  r = vel({"project", "states", "abc"});
  // For states, the not-found error is wrapped under the action's context in the "Caused by" form.
  EXPECT_EQ(r.err, "Error: list states for abc\n\nCaused by:\n    project 'abc' not found\n");
}

TEST_F(Project, ListWithoutProjects) {
  tracker_.with_state([](velmora::testing::TrackerState& s) { s.projects.clear(); });
  EXPECT_EQ(vel({"project", "list"}).out, "No projects.\n");
  EXPECT_EQ(vel({"project", "list", "--json"}).out, "[]\n");
}

TEST_F(Project, VcsProcessorLifecycle) {
  auto r = vel({"project", "vcs", "list", "ABC"});
  EXPECT_EQ(r.out, "No VCS integration configured for ABC.\n");

  // The server is given without the trailing slash of the configured URL and still matches it.
  r = vel({"project", "vcs", "add", "ABC", "--server", "https://git.example.com", "--path", "owner/repo",
           "--branch-spec", "+:refs/heads/*"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto posts =
      tracker_.requests("POST", "/api/admin/projects/" + id_ + "/plugins/vcsIntegrationSettings/processors");
  ASSERT_EQ(posts.size(), 1u);
  // The payload names the server by its configured id, not by the URL given, with enabled
  // defaulting to true.
  EXPECT_EQ(posts[0].body, Json({{"$type", "GiteaChangesProcessor"},
                                 {"server", {{"id", server_}}},
                                 {"path", "owner/repo"},
                                 {"branchSpecification", "+:refs/heads/*"},
                                 {"enabled", true}})
                               .dump());
  // The processor id is assigned by the tracker, so it is read back from the state.
  const std::string pid = tracker_.with_state(
      [&](velmora::testing::TrackerState& s) { return s.vcs_processors[id_][0]["id"].get<std::string>(); });
  EXPECT_EQ(r.out, "Added VCS processor " + pid + " (owner/repo) to ABC.\n");

  r = vel({"project", "vcs", "list", "ABC"});
  EXPECT_NE(r.out.find("| " + pid + " | https://git.example.com/ | owner/repo | yes     | Gitea |"),
            std::string::npos)
      << r.out;
  r = vel({"project", "vcs", "show", "ABC", pid});
  // Labels are padded to the longest one, and empty committers still gets a line.
  EXPECT_EQ(r.out, "id:                  " + pid +
                       "\ntype:                GiteaChangesProcessor\nenabled:             yes\n"
                       "server url:          https://git.example.com/\nserver id:           " +
                       server_ +
                       "\npath:                owner/repo\nbranch specification: +:refs/heads/*\n"
                       "committers:          \n");

  // Disabling the processor leaves the --enabled-only listing below empty. That listing then
  // prints the same message as having none.
  r = vel({"project", "vcs", "update", "ABC", pid, "--enabled", "false", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto updated = Json::parse(r.out);
  EXPECT_EQ(updated["enabled"], false);
  EXPECT_EQ(std::vector<std::string>({"id", "$type", "enabled", "path", "branchSpecification", "committers",
                                      "serverUrl", "serverId"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& item : updated.items()) keys.push_back(item.key());
              return keys;
            }());
  EXPECT_EQ(vel({"project", "vcs", "list", "ABC", "--enabled-only"}).out,
            "No VCS integration configured for ABC.\n");

  r = vel({"project", "vcs", "delete", "ABC", pid, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      Json::parse(r.out),
      Json({{"project", "ABC"}, {"action", "vcs-delete"}, {"id", pid}, {"dry_run", false}, {"ok", true}}));
  r = vel({"project", "vcs", "show", "ABC", pid});
  EXPECT_EQ(r.err, "Error: show VCS processor " + pid + " for ABC\n\nCaused by:\n    VCS processor '" + pid +
                       "' not found on project 'ABC'\n");
}

TEST_F(Project, VcsAddRefusesWhatItCannotSend) {
  // Host matching is case-sensitive here: GIT.example.com is not the configured server, so the
  // command stops before sending.
  auto r = vel({"project", "vcs", "add", "ABC", "--server", "https://GIT.example.com", "--path", "o/r"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: add VCS processor to ABC\n\nCaused by:\n    VCS server 'https://GIT.example.com' is not "
            "configured "
            "in YouTrack; add it under Administration > Integrations > VCS first\n");
  // A path made only of spaces counts as missing.
  r = vel({"project", "vcs", "add", "ABC", "--server", "https://git.example.com", "--path", "  "});
  EXPECT_EQ(r.err, "Error: add VCS processor to ABC\n\nCaused by:\n    path is required\n");
  r = vel({"project", "vcs", "update", "NOPE", "1"});
  EXPECT_EQ(r.err, "Error: update VCS processor 1 for NOPE\n\nCaused by:\n    project 'NOPE' not found\n");
  // None of the refused commands changed the tracker.
  EXPECT_TRUE(changes().empty());
}

TEST_F(Project, VcsDryRunsPrintWhatWouldBeSent) {
  // A dry run looks nothing up. The project shows as <ABC>, the server goes by its URL, and the
  // blank path a real add refuses passes through as given.
  auto r = vel({"--dry-run", "project", "vcs", "add", "ABC", "--server", "https://x", "--path", " ",
                "--disabled", "--branch-spec", "b"});
  EXPECT_EQ(r.out,
            "DRY-RUN: would send POST /api/admin/projects/<ABC>/plugins/vcsIntegrationSettings/processors\n"
            "payload: {\"$type\":\"GiteaChangesProcessor\",\"server\":{\"url\":\"https://x\"},\"path\":\" \","
            "\"enabled\":false,\"branchSpecification\":\"b\"}\n");
  // The processor id goes into the path exactly as typed, and with no options set the payload is
  // empty.
  r = vel({"project", "vcs", "update", "ABC", "a/b 1", "--dry-run"});
  EXPECT_EQ(
      r.out,
      "DRY-RUN: would send POST /api/admin/projects/<ABC>/plugins/vcsIntegrationSettings/processors/a/b 1\n"
      "payload: {}\n");
  // With --json, --quiet still prints the JSON report.
  r = vel({"project", "vcs", "update", "ABC", "42", "--enabled", "false", "--dry-run", "--json", "--quiet"});
  EXPECT_EQ(Json::parse(r.out),
            Json({{"project", "ABC"},
                  {"action", "vcs-update"},
                  {"dry_run", true},
                  {"endpoint", "POST /api/admin/projects/<ABC>/plugins/vcsIntegrationSettings/processors/42"},
                  {"payload", {{"enabled", false}}}}));
  r = vel({"project", "vcs", "delete", "ABC", "42", "--dry-run"});
  EXPECT_EQ(
      r.out,
      "DRY-RUN: would send DELETE /api/admin/projects/<ABC>/plugins/vcsIntegrationSettings/processors/42\n");
  r = vel({"project", "vcs", "delete", "ABC", "42", "--dry-run", "--json"});
  // A delete has no payload, which the JSON report gives as null.
  EXPECT_TRUE(Json::parse(r.out)["payload"].is_null());
  // Without --json, --quiet makes a dry-run delete print nothing.
  EXPECT_EQ(vel({"project", "vcs", "delete", "ABC", "42", "--dry-run", "--quiet"}).out, "");
  // None of the dry runs sent a request.
  EXPECT_TRUE(tracker_.requests().empty());
}

}  // namespace
