// Reading back what the tracker holds when it is made of more short texts
// or rows than one user's calls may hold (fields, issues, articles,
// comments): the result is cut at a row, never refused for memory, and its
// note names how many rows each list kept and, for a tool that pages, the
// call that reads on; it names, once each, only the lists the result shows
// or is made from, never one the call read for another use, and a read the
// call makes for its own use is never cut so. The call's work is counted by
// an account that refuses past a user's part, as the service's ledger does.
// Which list each tool's note names is shown with answers cut at a small
// bound, where a list of a few hundred rows passes it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/counting_account.hpp"
#include "support/fake_tracker.hpp"
#include "velmora_client/api/projects.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/tools/catalogue.hpp"
#include "velmora_mcp/tools/util.hpp"
#include "velmora_mcp/web/limits.hpp"

#include "tool_server_fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::CountingAccount;
using velmora::testing::TrackerState;
using namespace velmora_mcp;

constexpr std::int64_t kMiB = 1024 * 1024;
// What a call may hold at most: a user's part less a margin for what a busy
// service adds beside it (as text_bounds_test.cpp).
constexpr std::int64_t kMargin = 8 * kMiB;

// Each list passes what a call may keep by a third or more: past the part
// whole, and (for articles) past it again once their texts are cut.
constexpr std::size_t kFields = 20'000;
constexpr std::size_t kIssues = 12'000;
constexpr std::size_t kArticles = 2'000;
constexpr std::size_t kComments = 20'000;
// Each list passes the 4 KiB of rows that an answer read after the bound
// keeps.
constexpr std::size_t kTags = 2'000;
constexpr std::size_t kSprints = 200;
constexpr std::size_t kLinkTypes = 100;

// A text of `bytes` that starts with `head`.
std::string text_of(const std::string& head, std::size_t bytes) {
  std::string text = head;
  text.resize(bytes, 'x');
  return text;
}

struct ToolReadCut : velmora::testing::ToolServerFixture {
  // WIDE-1: 20,000 fields of 4,000 characters (80 MB), and 2,000 tags,
  // first of every search; WIDE-2: 20,000 comments of 1,000 characters (20
  // MB), on 200 sprints, linked to WIDE-1 by 100 link types; BULK: 12,000
  // issues whose summaries are 4,000 characters (48 MB) and 2,000 articles
  // with summaries of 60 KiB (120 MB).
  void seed(TrackerState& s) override {
    s.add_project("WIDE", "Wide");
    issue = s.add_issue("WIDE", "Many fields");
    Json fields = Json::array();
    for (std::size_t i = 0; i < kFields; ++i) {
      fields.push_back({{"name", fmt::format("Field {}", i)},
                        {"$type", "SimpleIssueCustomField"},
                        {"value", text_of(fmt::format("value {} ", i), 4'000)}});
    }
    s.issue(issue)->custom_fields = std::move(fields);
    for (std::size_t i = 0; i < kTags; ++i) s.issue(issue)->tags.push_back(fmt::format("tag {}", i));
    const std::string chatty = s.add_issue("WIDE", "Many comments");
    for (std::size_t i = 0; i < kComments; ++i)
      s.add_comment(chatty, text_of(fmt::format("comment {} ", i), 1'000), static_cast<std::int64_t>(i));
    const std::string board = s.add_board("Wide");
    for (std::size_t i = 0; i < kSprints; ++i) {
      s.add_sprint(board, fmt::format("Sprint {}", i));
      s.board(board)->sprints.back().issues.push_back(chatty);
    }
    for (std::size_t i = 0; i < kLinkTypes; ++i) {
      const std::string type = s.add_link_type(fmt::format("Kind {}", i), fmt::format("kind {} of", i),
                                               fmt::format("has kind {}", i));
      s.links.push_back({type, chatty, issue});
    }
    const std::string bulk = s.add_project("BULK", "Bulk");
    for (std::size_t i = 0; i < kIssues; ++i)
      s.add_issue("BULK", text_of(fmt::format("issue {} ", i), 4'000));
    for (std::size_t i = 0; i < kArticles; ++i)
      s.add_article(bulk, text_of(fmt::format("article {} ", i), 60 * 1024), "");
  }
};

// A list the result holds (by its JSON pointer) and the sentence its note
// says of it, given the rows it kept.
struct ListSaid {
  std::string at;
  std::function<std::string(std::size_t kept)> sentence;
};

std::string rows(std::size_t count) {
  return count == 1 ? std::string("1 row") : fmt::format("{} rows", count);
}

TEST_F(ToolReadCut, AReadPastAUsersPartIsCutAtARowAndSaysWhatItKept) {
  auto of_all = [](std::string name, std::size_t all) {
    return [name, all](std::size_t kept) {
      return fmt::format("{} ends after {} of its {} rows; the other {} were left out.", name, kept, all,
                         all - kept);
    };
  };
  auto read_on = [](std::size_t kept) {
    return fmt::format("The list ends after its first {}; call again with skip={} to read on.", rows(kept),
                       kept);
  };
  auto rest_gone = [](std::string name) {
    return [name](std::size_t kept) {
      return fmt::format("{} ends after its first {}; the rest were left out.", name, rows(kept));
    };
  };
  struct Case {
    const char* tool;
    Json arguments;
    std::vector<ListSaid> lists;
    // Lists it is made from and does not show: named once each.
    std::vector<std::string> made_from = {};
  };
  const std::vector<Case> cases = {
      {"get_issue",
       {{"issue_id", "WIDE-1"}},
       {{"/issue/customFields", of_all("The list `customFields`", kFields)},
        {"/links", rest_gone("The list `links`")}}},
      {"list_issue_custom_fields", {{"issue_id", "WIDE-1"}}, {{"", of_all("The list", kFields)}}},
      // The first issue found has its fields cut, and is the only one.
      {"search_issues",
       Json::object(),
       {{"", read_on}, {"/0/customFields", of_all("The list `customFields`", kFields)}}},
      {"search_issues", {{"query", "project: BULK"}, {"top", 6'000}}, {{"", read_on}}},
      {"list_articles", {{"top", kArticles}}, {{"", of_all("The list", kArticles)}}},
      {"list_comments", {{"issue_id", "WIDE-2"}}, {{"", rest_gone("The list")}}},
      {"get_issue",
       {{"issue_id", "WIDE-2"}},
       {{"/comments", rest_gone("The list `comments`")},
        {"/issue/sprints", rest_gone("The list `sprints`")},
        {"/links", rest_gone("The list `links`")}}},
      {"get_issue_timeline", {{"issue_ids", Json::array({"WIDE-1"})}}, {}, {"customFields", "links"}},
  };
  // Lists some of the calls read and lost rows of, which a result names
  // only when it says so above: WIDE-1's tags and links, WIDE-2's sprints
  // and links.
  const std::vector<std::string> read_for_another_use = {"tags", "sprints", "links", "issues",
                                                         "customFields"};
  for (const auto& c : cases) {
    const std::string what = fmt::format("{} {}", c.tool, c.arguments.dump());
    SCOPED_TRACE(what);
    CountingAccount account(static_cast<std::int64_t>(web::kHeldRequestBytesPerUser),
                            velmora::memory::Taken::too_large);
    std::string answer;
    const Json reply = call_counted(c.tool, c.arguments, account, answer);
    const std::int64_t peak = account.peak();
    std::cout << fmt::format("  {:<60} peak {:>6.1f} MiB of a {} MiB part\n", what.substr(0, 60),
                             static_cast<double>(peak) / kMiB, web::kHeldRequestBytesPerUser / kMiB);
    EXPECT_LE(peak, static_cast<std::int64_t>(web::kHeldRequestBytesPerUser) - kMargin);
    const Json& result = reply.contains("result") ? reply["result"] : Json::object();
    if (result.value("isError", true) || result["content"].size() != 2) {
      ADD_FAILURE() << "not a result with a note: " << reply.dump().substr(0, 400);
      continue;
    }
    const std::string note = result["content"][1]["text"];
    EXPECT_TRUE(note.starts_with("This result was cut to fit in one answer")) << note;
    const Json shown = Json::parse(result["content"][0]["text"].get<std::string>());
    std::vector<std::string> named;
    for (const auto& list : c.lists) {
      const Json& rows_kept = shown.at(Json::json_pointer(list.at));
      ASSERT_TRUE(rows_kept.is_array()) << list.at;
      EXPECT_GT(rows_kept.size(), 0u) << list.at;
      EXPECT_NE(note.find(list.sentence(rows_kept.size())), std::string::npos)
          << list.at << " kept " << rows_kept.size() << "; the note: " << note;
      named.push_back(list.at.substr(list.at.rfind('/') + 1));
    }
    for (const auto& list : c.made_from) {
      EXPECT_NE(note.find(fmt::format(" The list `{}` read from the tracker ends after its first ", list)),
                std::string::npos)
          << note;
      named.push_back(list);
    }
    // Each list named is named once; any other, not at all, nor any list
    // in general words beside them.
    for (const auto& list : read_for_another_use) {
      const std::string quoted = fmt::format("`{}`", list);
      std::size_t times = 0;
      for (auto at = note.find(quoted); at != std::string::npos; at = note.find(quoted, at + 1)) ++times;
      EXPECT_EQ(times, std::count(named.begin(), named.end(), list) > 0 ? 1u : 0u) << list << ": " << note;
    }
    EXPECT_EQ(note.find("A list read from the tracker"), std::string::npos) << note;
  }
}

// Reads a call makes for its own use, never shown as they came: a lookup
// by name reads its whole list however long, and answers read one by one,
// each used and dropped, count only while they are used.

constexpr std::size_t kProjects = 3'502;
constexpr std::size_t kTimelineIssues = 1'500;

// 3,502 projects whose descriptions are 8,000 characters (28 MB, past what
// a call keeps of a list), the one looked for last.
struct ToolLookup : velmora::testing::ToolServerFixture {
  void seed(TrackerState& s) override {
    for (std::size_t i = 0; i + 1 < kProjects; ++i) {
      const std::string id = s.add_project(fmt::format("P{}", i));
      s.project_by_id(id)->description = text_of(fmt::format("project {} ", i), 8'000);
    }
    const std::string id = s.add_project("PROJ", "Looked for");
    s.project_by_id(id)->description = text_of("the last ", 8'000);
  }

  // The requests for the project list the tracker received since the last
  // call, each as sent.
  std::vector<std::string> project_reads() {
    std::vector<std::string> targets;
    for (const auto& request : tracker.requests("GET", "/api/admin/projects"))
      targets.push_back(request.target);
    tracker.clear_requests();
    return targets;
  }
};

TEST_F(ToolLookup, FindsTheLastProjectOfAListPastWhatACallKeepsWithTheSameRequests) {
  // The command line reads every page of the list, whole.
  const velmora_client::client::Client client(tracker.base_url(), tracker.token());
  tracker.clear_requests();
  ASSERT_EQ(velmora_client::api::list_projects(client).size(), kProjects);
  const std::vector<std::string> pages = project_reads();
  ASSERT_EQ(pages.size(), kProjects / 100 + 1);

  struct Case {
    const char* tool;
    Json arguments;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"get_project",
       {{"short_name", "PROJ"}},
       [](const Json& project) {
         EXPECT_EQ(project["shortName"], "PROJ");
         EXPECT_EQ(project["description"], text_of("the last ", 8'000));
       }},
      {"list_project_states",
       {{"short_name", "PROJ"}},
       [](const Json& states) {
         std::vector<std::string> names;
         for (const auto& state : states) names.push_back(state["name"]);
         EXPECT_EQ(names, (std::vector<std::string>{"Open", "In Progress", "Fixed"}));
       }},
      {"create_issue",
       {{"project_short_name", "PROJ"}, {"summary", "Made in the last project"}},
       [](const Json& issue) { EXPECT_EQ(issue["idReadable"], "PROJ-1"); }},
      {"create_article",
       {{"project_short_name", "PROJ"}, {"summary", "Written in the last project"}},
       [](const Json& article) { EXPECT_EQ(article["summary"], "Written in the last project"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    CountingAccount account(static_cast<std::int64_t>(web::kHeldRequestBytesPerUser),
                            velmora::memory::Taken::too_large);
    std::string answer;
    const Json reply = call_counted(c.tool, c.arguments, account, answer);
    EXPECT_LE(account.peak(), static_cast<std::int64_t>(web::kHeldRequestBytesPerUser) - kMargin);
    const Json& result = reply.contains("result") ? reply["result"] : Json::object();
    if (result.value("isError", true) || result["content"].size() != 1) {
      ADD_FAILURE() << "not a whole result: " << reply.dump().substr(0, 400);
      continue;
    }
    c.check(Json::parse(result["content"][0]["text"].get<std::string>()));
    EXPECT_EQ(project_reads(), pages);
  }
  tracker.with_state([](TrackerState& s) {
    const std::string proj = s.project_by_short_name("PROJ")->id;
    ASSERT_NE(s.issue("PROJ-1"), nullptr);
    EXPECT_EQ(s.issue("PROJ-1")->project_id, proj);
    ASSERT_EQ(s.articles.size(), 1u);
    EXPECT_EQ(s.articles[0]["project"]["id"], proj);
  });
}

// 1,500 issues of about 22 KB each (33 MB together, past what a call
// keeps): ten long text fields, then the two dates a timeline reads.
struct ToolTimelineReads : velmora::testing::ToolServerFixture {
  void seed(TrackerState& s) override {
    s.add_project("PLAN", "Plan");
    for (std::size_t i = 0; i < kTimelineIssues; ++i) {
      const std::string id = s.add_issue("PLAN", fmt::format("Step {}", i));
      Json fields = Json::array();
      for (std::size_t f = 0; f < 10; ++f) {
        fields.push_back({{"name", fmt::format("Notes {}", f)},
                          {"$type", "TextIssueCustomField"},
                          {"value", text_of(fmt::format("notes {} of {} ", f, i), 2'200)}});
      }
      fields.push_back({{"name", "Start date"}, {"$type", "DateIssueCustomField"}, {"value", kDay * 20'000}});
      fields.push_back({{"name", "Due date"}, {"$type", "DateIssueCustomField"}, {"value", kDay * 20'010}});
      s.issue(id)->custom_fields = std::move(fields);
    }
  }
  static constexpr std::int64_t kDay = 86'400'000;
};

TEST_F(ToolTimelineReads, EveryIssueOfATimelineHasItsDatesThoughTheirAnswersPassWhatACallKeeps) {
  CountingAccount account(static_cast<std::int64_t>(web::kHeldRequestBytesPerUser),
                          velmora::memory::Taken::too_large);
  std::string answer;
  const Json reply = call_counted("get_issue_timeline", {{"query", "project: PLAN"}}, account, answer);
  EXPECT_LE(account.peak(), static_cast<std::int64_t>(web::kHeldRequestBytesPerUser) - kMargin);
  const Json& result = reply.contains("result") ? reply["result"] : Json::object();
  ASSERT_FALSE(result.value("isError", true)) << reply.dump().substr(0, 400);
  // The result is far within its own budget: whole, with no note.
  EXPECT_EQ(result["content"].size(), 1u) << result["content"].back().dump().substr(0, 400);
  const Json timeline = Json::parse(result["content"][0]["text"].get<std::string>());
  ASSERT_EQ(timeline["entries"].size(), kTimelineIssues);
  std::size_t dated = 0;
  for (const auto& entry : timeline["entries"])
    dated += entry.value("start_date", "") == "2024-10-04" && entry.value("end_date", "") == "2024-10-14";
  EXPECT_EQ(dated, kTimelineIssues);
}

// Each tool whose result is a list the tracker answers, and each that
// shows a list of a record, names that list when it is cut: run as the
// server runs a call, but with answers cut once 2,000 bytes are kept
// instead of 24 MiB, over lists of 150 rows (each passes the bound within
// its first page).
constexpr std::size_t kListed = 150;

struct ToolListCut : ::testing::Test {
  velmora::testing::FakeTracker tracker;
  tools::ToolContext ctx;
  std::string article_id;

  void SetUp() override {
    ctx.client = std::make_shared<velmora_client::client::Client>(tracker.base_url(), tracker.token());
    tracker.with_state([&](TrackerState& s) {
      const std::string project = s.add_project("DEMO", "Demo");
      const std::string issue = s.add_issue("DEMO", "Listed");
      const std::string board = s.add_board("Planning");
      article_id = s.add_article(project, "Tagged", "");
      Json processors = Json::array();
      Json tags = Json::array();
      for (std::size_t i = 0; i < kListed; ++i) {
        s.add_board(fmt::format("Board {}", i));
        s.add_sprint(board, fmt::format("Sprint {}", i));
        s.add_project(fmt::format("P{}", i));
        s.add_user(fmt::format("user{}", i), fmt::format("User {}", i));
        s.add_link_type(fmt::format("Kind {}", i), fmt::format("kind {} of", i),
                        fmt::format("has kind {}", i));
        s.attachments.push_back({.issue_id = issue,
                                 .id = s.new_id("8"),
                                 .name = fmt::format("file {}.txt", i),
                                 .mime_type = "text/plain",
                                 .bytes = "x"});
        s.add_activity(issue, "CommentsCategory", static_cast<std::int64_t>(i));
        s.add_work_item(issue, static_cast<std::int64_t>(i) * 86'400'000, 30, "work");
        processors.push_back({{"id", s.new_id("93")},
                              {"$type", "GiteaChangesProcessor"},
                              {"enabled", true},
                              {"path", fmt::format("owner/repo-{}", i)},
                              {"branchSpecification", "+:refs/heads/*"},
                              {"committers", nullptr},
                              {"server", {{"id", "92-1"}, {"url", "https://git.example"}}}});
        tags.push_back({{"id", fmt::format("6-{}", i)}, {"name", fmt::format("tag {}", i)}});
      }
      s.vcs_processors[project] = std::move(processors);
      s.articles.back()["tags"] = std::move(tags);
    });
  }

  // The result and its note.
  std::pair<Json, std::string> run(std::string_view name, const Json& arguments) {
    const auto all = tools::catalogue();
    const auto tool =
        std::find_if(all.begin(), all.end(), [&](const tools::Tool& t) { return t.name == name; });
    if (tool == all.end()) throw std::runtime_error("no such tool");
    const velmora_client::client::ClippedAnswers clipped(1 << 20, 4 * 1024, 2'000, 1'000, 1'000, 8);
    tools::util::CutNotes notes;
    const std::string text = tool->prepare(arguments).run(ctx);
    notes.heard_received(clipped.lists_cut());
    return {Json::parse(text), notes.note()};
  }
};

TEST_F(ToolListCut, EachListToolNamesItsCutListAndTheRowsItKept) {
  struct Case {
    const char* tool;
    Json arguments;
    // Where the list is in the result, and its name in the note: none for
    // the result's own.
    std::string at = "";
    std::string name = "";
    // Whether one answer brought the whole list, so the note knows its
    // length; else it was read page by page.
    bool one_answer = false;
  };
  const std::vector<Case> cases = {
      {"list_boards", Json::object()},
      {"list_sprints", {{"board_name", "Planning"}}},
      {"list_projects", Json::object()},
      {"list_users", {{"top", kListed}}, "", "", true},
      {"list_link_types", Json::object()},
      {"list_issue_attachments", {{"issue_id", "DEMO-1"}}},
      {"get_issue_activities", {{"issue_id", "DEMO-1"}, {"limit", kListed}}},
      {"list_work_items", {{"issue_id", "DEMO-1"}}},
      {"list_project_vcs_processors", {{"short_name", "DEMO"}}, "", "", true},
      {"get_issue", {{"issue_id", "DEMO-1"}}, "/workItems", "workItems"},
      {"get_article", {{"id", article_id}}, "/tags", "tags", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto [result, note] = run(c.tool, c.arguments);
    const Json& list = result.at(Json::json_pointer(c.at));
    ASSERT_TRUE(list.is_array());
    const std::size_t kept = list.size();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 100u);
    const std::string named = c.name.empty() ? "The list" : fmt::format("The list `{}`", c.name);
    const std::string said =
        c.one_answer ? fmt::format("{} ends after {} of its {} rows; the other {} were left out.", named,
                                   kept, kListed, kListed - kept)
                     : fmt::format("{} ends after its first {}; the rest were left out.", named, rows(kept));
    // (`get_issue` names the links it shows too: a slot for each of the
    // 150 link types.)
    EXPECT_TRUE(note.starts_with("This result was cut to fit in one answer.")) << note;
    EXPECT_NE(note.find(". " + said), std::string::npos) << note;
  }
}

}  // namespace
