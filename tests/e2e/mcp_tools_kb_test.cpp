// An assistant session over `vel mcp stdio` with the official MCP SDK client:
// projects, comments, time, articles, boards and users, one call per tool, in
// one session against the stateful fake tracker.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_tracker.hpp"
#include "support/mcp_sdk_client.hpp"
#include "support/peer_skip.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::FakeTracker;
using velmora::testing::TrackerState;

// Keys in stored order. ordered_json keeps the order the server wrote them, so the key lists below
// pin field order too.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

using Keys = std::vector<std::string>;
// Expected field order for each entity kind, shared by every answer that returns that kind.
const Keys kProjectKeys = {"id", "shortName", "name", "description", "archived", "leader"};
const Keys kArticleKeys = {"id",          "idReadable",    "summary", "content", "updated",    "created",
                           "hasChildren", "parentArticle", "project", "tags",    "visibility", "reporter"};
const Keys kUserKeys = {"id", "login", "fullName", "email", "banned"};
const Keys kSprintKeys = {"id", "name", "isCurrent", "start", "finish", "archived"};

TEST(McpKbTools, AnAssistantSessionReachesEveryKnowledgeTimeAndAgileTool) {
  if (auto why = velmora::testing::sdk_unavailable()) SKIP_WITHOUT_PEER(*why);
  FakeTracker tracker;
  struct Seed {
    std::string project, board, old_work_item;
  };
  // with_state returns the lambda's value, here the ids the tracker assigned. Later calls and the
  // expected requests refer to these ids.
  const Seed seed = tracker.with_state([](TrackerState& s) {
    Seed out;
    out.project = s.add_project("DEMO", "Demo");
    s.add_issue("DEMO", "Login fails");
    s.add_user("jdoe", "Jane Doe", "jane@example.com");
    s.add_user("rroe", "Rick Roe", "rick@example.com");
    s.add_comment("DEMO-1", "First look", 1700000000000);
    // This work item is deleted later by its id, so only the one added in the session remains.
    out.old_work_item = s.add_work_item("DEMO-1", 1700000000000, 30, "Setup");
    out.board = s.add_board("Team Board");
    s.add_sprint(out.board, "Sprint 1", true, 1700000000000, 1701000000000);
    s.add_article(out.project, "Guide", "# Guide");
    // Stored as the tracker holds it, with committers and server nested; the tool's answer
    // flattens both.
    s.vcs_processors[out.project] = Json::parse(
        R"([{"id":"91-1","$type":"GiteaChangesProcessor","enabled":true,"path":"org/repo",
             "branchSpecification":"+:refs/heads/*","committers":{"$type":"UserGroup","name":"Developers"},
             "server":{"id":"92-1","url":"https://git.example.com"}}])");
    return out;
  });

  Json calls = Json::array();
  // Appends one call. Answers come back by position, so answer(i) below follows the order of these
  // add calls.
  auto add = [&](const char* name, Json arguments) {
    calls.push_back({{"name", name}, {"arguments", arguments}});
  };
  add("list_projects", Json::object());
  add("get_project", {{"short_name", "DEMO"}});
  add("list_project_states", {{"short_name", "DEMO"}});
  add("list_project_vcs_processors", {{"short_name", "DEMO"}});
  add("list_comments", {{"issue_id", "DEMO-1"}});
  add("add_comment", {{"issue_id", "DEMO-1"}, {"text", "Looks good to me"}});
  add("list_work_items", {{"issue_id", "DEMO-1"}});
  add("add_work_item", {{"issue_id", "DEMO-1"}, {"minutes", 90}, {"description", "Review"}});
  add("delete_work_item", {{"issue_id", "DEMO-1"}, {"work_item_id", seed.old_work_item}});
  add("list_articles", {{"project_short_name", "DEMO"}, {"query", "guide"}});
  add("get_article", {{"id", "DEMO-A-1"}});
  add("create_article", {{"project_short_name", "DEMO"}, {"summary", "Runbook"}, {"content", "Steps"}});
  add("update_article", {{"id", "DEMO-A-1"}, {"summary", "User guide"}});
  add("delete_article", {{"id", "DEMO-A-2"}});
  add("list_boards", Json::object());
  add("list_sprints", {{"board_name", "Team Board"}});
  add("set_issue_sprint",
      {{"issue_id", "DEMO-1"}, {"board_name", "Team Board"}, {"sprint_name", "Sprint 1"}});
  // Passes an argument the tool does not take, and the call must still succeed.
  add("get_current_user", {{"ignored", true}});
  add("list_users", {{"query", "jane"}, {"top", 10}});
  add("get_user", {{"login", "rroe"}});

  // Round-trips through text to turn the ordered_json list into the plain nlohmann::json the
  // client takes.
  const auto run = velmora::testing::call_tools_with_sdk(tracker, nlohmann::json::parse(calls.dump()));
  ASSERT_EQ(run.results.size(), calls.size());
  for (const auto& result : run.results) {
    // ASSERT stops at the first failing call, because the positional answers below would no longer
    // line up.
    ASSERT_FALSE(result.code) << result.name << ": " << result.message;
    ASSERT_FALSE(result.is_error) << result.name << ": " << result.text;
  }
  auto answer = [&](std::size_t i) { return run.results[i].json(); };

  // Projects.
  const Json projects = answer(0);
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(keys(projects[0]), kProjectKeys);
  // The seeded project has no leader, which comes back as null rather than as a missing key.
  EXPECT_TRUE(projects[0]["leader"].is_null());
  // get_project answers with the same object that list_projects gives for that project.
  EXPECT_EQ(answer(1), projects[0]);
  EXPECT_EQ(answer(2).dump(), R"([{"name":"Open","description":"","isResolved":false},)"
                              R"({"name":"In Progress","description":"","isResolved":false},)"
                              R"({"name":"Fixed","description":"","isResolved":true}])");
  // committers collapses to the group's name, and server splits into serverUrl and serverId after
  // the processor's own fields.
  EXPECT_EQ(
      answer(3).dump(),
      R"([{"id":"91-1","$type":"GiteaChangesProcessor","enabled":true,"path":"org/repo",)"
      R"("branchSpecification":"+:refs/heads/*","committers":"Developers","serverUrl":"https://git.example.com",)"
      R"("serverId":"92-1"}])");

  // Comments and time.
  const Json comments = answer(4);
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(keys(comments[0]), (Keys{"id", "created", "updated", "text", "author"}));
  EXPECT_EQ(comments[0]["text"], "First look");
  // A comment that was never edited has a null "updated".
  EXPECT_TRUE(comments[0]["updated"].is_null());
  EXPECT_EQ(answer(5).dump(), R"({"ok":true,"issue_id":"DEMO-1"})");
  const Json work = answer(6);
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(keys(work[0]), (Keys{"id", "date", "duration", "author", "text"}));
  // duration carries both the minute count and its text form, so 30 gives "30m".
  EXPECT_EQ(work[0]["duration"].dump(), R"({"minutes":30,"presentation":"30m"})");
  EXPECT_EQ(answer(7).dump(), R"({"ok":true,"issue_id":"DEMO-1","minutes":90})");
  EXPECT_EQ(answer(8).dump(), R"({"ok":true,"deleted_work_item_id":")" + seed.old_work_item + R"("})");

  // Articles (the listing's lighter selection is checked on the request below).
  const Json listed = answer(9);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(keys(listed[0]), kArticleKeys);
  EXPECT_EQ(listed[0]["idReadable"], "DEMO-A-1");
  const Json article = answer(10);
  EXPECT_EQ(keys(article), kArticleKeys);
  EXPECT_EQ(article["content"], "# Guide");
  EXPECT_EQ(article["reporter"].dump(), R"({"login":"fake.user","fullName":"Fake User"})");
  const Json created = answer(11);
  EXPECT_EQ(keys(created), kArticleKeys);
  // The seeded article is DEMO-A-1, so the created one is DEMO-A-2, which delete_article then
  // removes.
  EXPECT_EQ(created["idReadable"], "DEMO-A-2");
  EXPECT_EQ(created["content"], "Steps");
  EXPECT_EQ(answer(12)["summary"], "User guide");
  EXPECT_EQ(answer(13).dump(), R"({"ok":true,"deleted_article_id":"DEMO-A-2"})");

  // Boards and sprints.
  EXPECT_EQ(answer(14).dump(), R"([{"id":")" + seed.board + R"(","name":"Team Board"}])");
  const Json sprints = answer(15);
  ASSERT_EQ(sprints.size(), 1u);
  EXPECT_EQ(keys(sprints[0]), kSprintKeys);
  EXPECT_EQ(sprints[0]["finish"], 1701000000000);
  EXPECT_EQ(answer(16).dump(), R"({"ok":true,"issue_id":"DEMO-1","board":"Team Board","sprint":"Sprint 1"})");

  // Users.
  const Json me = answer(17);
  EXPECT_EQ(keys(me), kUserKeys);
  EXPECT_EQ(me["login"], "jdoe");
  const Json users = answer(18);
  ASSERT_EQ(users.size(), 1u);
  // Of the two seeded users, the query "jane" matches only Jane Doe.
  EXPECT_EQ(users[0]["email"], "jane@example.com");
  EXPECT_EQ(answer(19)["fullName"], "Rick Roe");

  // What the tracker received, call by call.
  std::vector<std::string> received;
  for (const auto& r : tracker.requests()) received.push_back(r.method + " " + r.path);
  const std::string p = "/api/admin/projects";
  const std::string issue = "/api/issues/DEMO-1";
  // Tools that take a project short name first list the projects to find its id. list_sprints
  // first lists the boards to find the board by name. The other tools send one request each.
  const std::vector<std::string> expected = {
      "GET " + p,                                                     // list_projects
      "GET " + p,                                                     // get_project
      "GET " + p, "GET " + p + "/" + seed.project + "/customFields",  // list_project_states
      "GET " + p, "GET " + p + "/" + seed.project,                    // list_project_vcs_processors
      // list_comments: the whole inspection of the issue
      "GET " + issue, "GET " + issue + "/comments", "GET " + issue + "/timeTracking/workItems",
      "GET " + issue + "/sprints", "GET " + issue + "/links",
      "POST " + issue + "/comments",                                        // add_comment
      "GET " + issue + "/timeTracking/workItems",                           // list_work_items
      "POST " + issue + "/timeTracking/workItems",                          // add_work_item
      "DELETE " + issue + "/timeTracking/workItems/" + seed.old_work_item,  // delete_work_item
      "GET /api/articles",                                                  // list_articles
      "GET /api/articles/DEMO-A-1",                                         // get_article
      "GET " + p, "POST /api/articles",                                     // create_article
      "POST /api/articles/DEMO-A-1",                                        // update_article
      "DELETE /api/articles/DEMO-A-2",                                      // delete_article
      "GET /api/agiles",                                                    // list_boards
      "GET /api/agiles", "GET /api/agiles/" + seed.board + "/sprints",      // list_sprints
      "POST /api/commands",                                                 // set_issue_sprint
      "GET /api/users/me",                                                  // get_current_user
      "GET /api/users",                                                     // list_users
      "GET /api/users/rroe",                                                // get_user
  };
  EXPECT_EQ(received, expected);

  auto target = [&](const std::string& method, const std::string& path) {
    const auto found = tracker.requests(method, path);
    // Gives the first matching request's full target, path plus query string, or empty when none
    // matched.
    return found.empty() ? std::string() : found.front().target;
  };
  // Percent-decoded, the query reads "project: {DEMO} guide": the braced short name comes before
  // the search text. The listing's field selection leaves out content.
  EXPECT_EQ(target("GET", "/api/articles"),
            "/api/articles?fields=id,idReadable,summary,updated,parentArticle(id,idReadable,summary),"
            "project(id,shortName,name)&query=project%3A%20%7BDEMO%7D%20guide&$top=100&$skip=0");
  // top 10 becomes $top=10, and the search text follows as query.
  EXPECT_EQ(target("GET", "/api/users"),
            "/api/users?fields=id,login,fullName,email,banned&$top=10&query=jane");
  EXPECT_EQ(target("POST", "/api/commands"), "/api/commands");
  // Moving an issue into a sprint is a tracker command that names the board and sprint in braces
  // and applies to DEMO-1.
  EXPECT_EQ(tracker.requests("POST", "/api/commands").front().body,
            R"({"query":"Board {Team Board} {Sprint 1}","issues":[{"idReadable":"DEMO-1"}]})");
  // The 90 minutes go as the duration text "90m", and description is sent as "text".
  EXPECT_EQ(tracker.requests("POST", issue + "/timeTracking/workItems").front().body,
            R"({"duration":{"presentation":"90m"},"text":"Review"})");
  // The project goes by its id, not its short name, which is why create_article lists projects
  // first.
  EXPECT_EQ(tracker.requests("POST", "/api/articles").front().body,
            R"({"project":{"id":")" + seed.project + R"("},"summary":"Runbook","content":"Steps"})");

  // The tracker's state after the session.
  tracker.with_state([&](TrackerState& s) {
    // The seeded comment plus the one added in the session.
    ASSERT_EQ(s.comments["DEMO-1"].size(), 2u);
    EXPECT_EQ(s.comments["DEMO-1"][1]["text"], "Looks good to me");
    // The seeded item was deleted and one was added, leaving only the "Review" item.
    ASSERT_EQ(s.work_items["DEMO-1"].size(), 1u);
    EXPECT_EQ(s.work_items["DEMO-1"][0]["text"], "Review");
    // Runbook was created and then deleted, leaving only the renamed guide.
    ASSERT_EQ(s.articles.size(), 1u);
    EXPECT_EQ(s.articles[0]["summary"], "User guide");
    EXPECT_EQ(s.boards[0].sprints[0].issues, std::vector<std::string>{"DEMO-1"});
  });

  // The call log names the calls, never the texts written.
  EXPECT_NE(run.stderr_text.find("issue_id=DEMO-1 minutes=90 has_description=true"), std::string::npos)
      << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("project=DEMO has_content=true"), std::string::npos) << run.stderr_text;
  EXPECT_EQ(run.stderr_text.find("Looks good to me"), std::string::npos);
  EXPECT_EQ(run.stderr_text.find("Runbook"), std::string::npos);
}

}  // namespace
