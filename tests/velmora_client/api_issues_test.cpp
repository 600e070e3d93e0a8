// Issue search and lifecycle, custom-field updates and commands, boards and
// sprints, projects and users, against the stateful fake tracker.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "support/fake_tracker.hpp"
#include "velmora_client/api/api.hpp"
#include "velmora_client/output.hpp"

namespace {

namespace api = velmora_client::api;
using api::ApiError;
using velmora::testing::FakeTracker;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora::testing::tracker_error;
using velmora::testing::TrackerState;
using velmora_client::client::Client;
using Json = nlohmann::ordered_json;

// The exact project-list target, with its field selection, that each page of list_projects sends
// ahead of its $top and $skip.
constexpr const char* kProjectsPath =
    "/api/admin/"
    "projects?fields=id,shortName,name,description,archived,leader(id,login,fullName,email,banned)";
// The field selection sent by every issue search; it stands unencoded before the encoded query in
// the expected targets.
constexpr const char* kSearchFields =
    "idReadable,summary,customFields(name,value(login,fullName,presentation,name)),assignee(fullName,login)";

// g_events collects each log line the api module writes during a test, parsed as JSON. The mutex
// serialises appends made through capture_log.
std::mutex g_log_mutex;
std::vector<Json> g_events;
// Installed as the log sink in SetUp. Json::parse throws on a line that is not JSON, so the logger
// must stay in json format while this sink is set.
void capture_log(std::string_view line) {
  std::lock_guard lock(g_log_mutex);
  g_events.push_back(Json::parse(line));
}

// Appends "?query" only when a query exists, so query-free requests such as POST /api/commands
// compare as the bare path.
std::string target_of(const HttpRequest& r) {
  return r.query.empty() ? r.path : r.path + "?" + r.query;
}

// Runs `f`, which must fail with an ApiError.
template <class F>
ApiError api_error_of(F&& f) {
  // Returns the caught ApiError by value. If f returns normally, the runtime_error fails the test;
  // any other exception type passes straight through.
  try {
    f();
  } catch (const ApiError& e) {
    return e;
  }
  throw std::runtime_error("expected an ApiError");
}

class ApiIssuesTest : public ::testing::Test {
 protected:
  // global_init runs before any Client is built. The sink is set before configure, and the filter
  // admits info-level events from velmora_client::api, which the search and sprint tests count.
  void SetUp() override {
    velmora_client::client::global_init();
    g_events.clear();
    velmora::log::set_sink(&capture_log);
    velmora::log::configure(
        {*velmora::log::parse_filter("velmora_client::api=info"), velmora::log::Format::json, false});
  }
  // Detaches the sink and restores the default configuration, so no later test writes into
  // g_events.
  void TearDown() override {
    velmora::log::set_sink(nullptr);
    velmora::log::configure({});
  }

  // A new Client per call, always pointed at the fixture's tracker; tests with their own
  // FakeTracker build their own Client.
  Client client() const { return Client(tracker.base_url(), tracker.token()); }

  // Every request the tracker received, as "METHOD path?query".
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests()) out.push_back(r.method + " " + target_of(r));
    return out;
  }
  // Parses each matching request body as JSON, so a request with an empty or non-JSON body makes
  // this throw.
  std::vector<Json> bodies(std::string_view method, std::string_view path) const {
    std::vector<Json> out;
    for (const auto& r : tracker.requests(method, path)) out.push_back(Json::parse(r.body));
    return out;
  }
  // Matches the message anywhere in the dumped event, fields included, so the message given must
  // be specific enough not to match other events.
  std::vector<Json> events(std::string_view message) const {
    std::vector<Json> out;
    for (const auto& e : g_events) {
      if (e.dump().find(message) != std::string::npos) out.push_back(e);
    }
    return out;
  }

  FakeTracker tracker;
};

// ---- paged reads --------------------------------------------------------

TEST_F(ApiIssuesTest, ProjectListIsAPagedReadOfTheProjectSelection) {
  struct Row {
    int projects;
    std::vector<int> skips;
  };
  // With 0 projects, one read at skip 0 returns nothing. With exactly 100, the full first page
  // forces a second read at skip 100, which comes back empty and ends the list.
  for (const Row& row : {Row{0, {0}}, Row{100, {0, 100}}}) {
    // A fresh tracker per row keeps the projects and request logs of the rows apart.
    FakeTracker local;
    local.with_state([&](TrackerState& s) {
      for (int i = 0; i < row.projects; ++i) s.add_project("P" + std::to_string(i));
    });
    const auto projects = api::list_projects(Client(local.base_url(), local.token()));
    EXPECT_EQ(projects.size(), static_cast<std::size_t>(row.projects));
    if (row.projects > 0) {
      EXPECT_EQ(projects.back().short_name, "P" + std::to_string(row.projects - 1));
    }
    std::vector<std::string> expected;
    for (int skip : row.skips) expected.push_back(fmt::format("{}&$top=100&$skip={}", kProjectsPath, skip));
    std::vector<std::string> got;
    for (const auto& r : local.requests()) got.push_back(target_of(r));
    EXPECT_EQ(got, expected) << row.projects << " projects";
  }
}

// ---- issue search -------------------------------------------------------

TEST_F(ApiIssuesTest, SearchPageSendsPageParametersOnlyWhenGiven) {
  // The query is percent-encoded: ':' as %3A, space as %20 and '#' as %23.
  const std::string base =
      fmt::format("/api/issues?fields={}&query=project%3A%20P%20%23Unresolved", kSearchFields);
  struct Row {
    std::optional<std::uint32_t> top, skip;
    std::string tail;
  };
  // $top and $skip appear only when given, in that order, and an explicit skip of 0 is still sent.
  for (const Row& row :
       {Row{{}, {}, ""}, Row{{}, 5, "&$skip=5"}, Row{10, {}, "&$top=10"}, Row{10, 0, "&$top=10&$skip=0"}}) {
    tracker.clear_requests();
    EXPECT_TRUE(api::fetch_issues_page(client(), "project: P #Unresolved", row.top, row.skip).issues.empty());
    EXPECT_EQ(sent(), std::vector<std::string>{"GET " + base + row.tail});  // no match: no sprint reads
  }
}

TEST_F(ApiIssuesTest, SprintEnrichmentLogsAndReportsAFailedIssueAndKeepsIt) {
  tracker.with_state([](TrackerState& s) {
    for (const char* summary : {"one", "two", "three"}) s.add_issue("P", summary);
    const auto board = s.add_board("Team");
    s.add_sprint(board, "S1");
    for (auto& sprint : s.boards[0].sprints) sprint.issues = {"P-1", "P-2", "P-3"};
  });
  // Two failures are scripted because the loop below reads P-2's sprints twice, once through each
  // search call.
  tracker.script("GET", "/api/issues/P-2/sprints",
                 {tracker_error(404, "Not Found", "gone"), tracker_error(404, "Not Found", "gone")});

  // Pass 0 uses the single-page call and pass 1 the full search. Both must keep P-2 with no
  // sprints, report it once in unread, and log one warning carrying the issue id and the error.
  for (int with_paging = 0; with_paging < 2; ++with_paging) {
    g_events.clear();
    const auto [issues, unread] =
        with_paging ? api::fetch_issues(client(), "project: P")
                    : api::fetch_issues_page(client(), "project: P", std::nullopt, std::nullopt);
    ASSERT_EQ(unread.size(), 1U);
    EXPECT_EQ(unread[0].issue, "P-2");
    EXPECT_NE(unread[0].error.find("HTTP 404"), std::string::npos) << unread[0].error;
    EXPECT_EQ(api::unread_sprints_warning(unread[0]),
              "could not fetch sprints for P-2; listed without sprints: " + unread[0].error);
    ASSERT_EQ(issues.size(), 3U);
    EXPECT_EQ(issues[0].id_readable, "P-1");
    ASSERT_EQ(issues[0].sprints.size(), 1U);
    EXPECT_EQ(issues[0].sprints[0].name, "S1");
    EXPECT_TRUE(issues[1].sprints.empty());
    EXPECT_EQ(issues[2].sprints.size(), 1U);
    const auto warns = events("could not fetch sprints for issue; continuing");
    ASSERT_EQ(warns.size(), 1U);
    EXPECT_EQ(warns[0]["fields"]["issue"], "P-2");
    EXPECT_NE(warns[0]["fields"]["error"].get<std::string>().find("HTTP 404"), std::string::npos);
  }
  // Sprint enrichment asks only for id and name and pages the list explicitly.
  EXPECT_EQ(tracker.requests("GET", "/api/issues/P-1/sprints").front().query,
            "fields=id,name&$top=100&$skip=0");
}

TEST_F(ApiIssuesTest, SearchAllReadsPagesUntilAShortOneAndLogsThem) {
  struct Row {
    int matches;
    std::vector<std::uint64_t> lens;
  };
  // 230 matches give pages of 100, 100 and 30, and the short one ends the search. 100 matches need
  // a second read returning 0 before the search stops. 0 matches give one empty page. Each page
  // logs its length, and one completion event carries the total.
  for (const Row& row : {Row{230, {100, 100, 30}}, Row{100, {100, 0}}, Row{0, {0}}}) {
    FakeTracker local;
    local.with_state([&](TrackerState& s) {
      s.add_project("P");
      for (int i = 0; i < row.matches; ++i) s.add_issue("P", "issue");
    });
    g_events.clear();
    const auto issues =
        api::fetch_issues_all(Client(local.base_url(), local.token()), "project: P", 100).issues;
    EXPECT_EQ(issues.size(), static_cast<std::size_t>(row.matches));
    std::vector<std::string> searches;
    // Cuts the fields and query off the target, leaving only the paging part to compare.
    for (const auto& r : local.requests("GET", "/api/issues"))
      searches.push_back(r.query.substr(r.query.find("&$top")));
    std::vector<std::string> expected;
    std::vector<std::uint64_t> lens;
    for (std::size_t i = 0; i < row.lens.size(); ++i)
      expected.push_back(fmt::format("&$top=100&$skip={}", i * 100));
    for (const auto& e : events("fetched issue page")) lens.push_back(e["fields"]["page_len"]);
    EXPECT_EQ(searches, expected);
    EXPECT_EQ(lens, row.lens);
    const auto done = events("issue search complete");
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0]["fields"]["total"], row.matches);
  }
  // A page size of 0 is refused as Invalid.
  EXPECT_EQ(api_error_of([&] { api::fetch_issues_all(client(), "x", 0); }).kind, ApiError::Kind::Invalid);
}

// The search moved between two pages (an issue created in front): the issue
// read twice is listed once and its sprints are read once.
TEST_F(ApiIssuesTest, SearchAllKeepsAnIssueReadTwiceOnceWithOneSprintRead) {
  tracker.with_state([](TrackerState& s) {
    s.add_project("P");
    for (int i = 0; i < 150; ++i) s.add_issue("P", "issue");
  });
  // This route replaces the fake's search: every page after the first starts one issue early, as
  // if an issue had been added in front of the results.
  tracker.route("GET", "/api/issues", [](const HttpRequest& r) {
    const auto skip = std::stoul(r.query_param("$skip").value_or("0"));
    Json page = Json::array();
    // For skip 100 the loop starts at index 99, so the second page holds P-100 to P-150, 51
    // issues. Being short, that page ends the search, and dropping the repeated P-100 leaves 150.
    for (std::size_t i = skip == 0 ? 0 : skip - 1; i < 150 && page.size() < 100; ++i)
      page.push_back({{"idReadable", fmt::format("P-{}", i + 1)}, {"summary", "issue"}});
    return HttpResponse::json(200, page);
  });
  const auto found = api::fetch_issues_all(client(), "project: P", 100).issues;
  ASSERT_EQ(found.size(), 150u);
  EXPECT_EQ(found[99].id_readable, "P-100");
  EXPECT_EQ(found[100].id_readable, "P-101");
  EXPECT_EQ(tracker.requests("GET", "/api/issues/P-100/sprints").size(), 1u);
}

// ---- issue lifecycle ----------------------------------------------------

TEST_F(ApiIssuesTest, CreateIssueChecksInOrderBeforeSending) {
  tracker.with_state([](TrackerState& s) { s.add_project("P"); });
  struct Row {
    std::string project, summary, message;
    std::size_t requests;
  };
  // Checks run in order: a blank summary is reported before a blank project, and both fail with no
  // request. The project is then looked up by its exact short name, untrimmed and case-sensitive,
  // so " P " and "p" each cost one lookup and then fail.
  for (const Row& row :
       {Row{"", "  ", "summary is required", 0}, Row{" \t", "S", "project short name is required", 0},
        Row{" P ", "S", "project ' P ' not found", 1}, Row{"p", "S", "project 'p' not found", 1}}) {
    tracker.clear_requests();
    api::CreateIssueRequest request{row.project, row.summary, "", std::nullopt, std::nullopt};
    const ApiError e = api_error_of([&] { api::create_issue(client(), request); });
    EXPECT_EQ(e.kind, ApiError::Kind::Invalid);
    EXPECT_EQ(std::string(e.what()), row.message);
    EXPECT_EQ(tracker.requests().size(), row.requests) << row.message;
  }
}

TEST_F(ApiIssuesTest, CreateIssueBody) {
  std::string project_id;
  tracker.with_state([&](TrackerState& s) {
    project_id = s.add_project("P");
    s.add_user("jane", "Jane Doe");
  });
  struct Row {
    std::string description;
    std::optional<std::string> type, assignee;
    Json tail;  // the body after "project" and "summary"
  };
  const Json type_entry = {
      {"name", "Type"}, {"$type", "SingleEnumIssueCustomField"}, {"value", {{"name", "Task"}}}};
  const Json user_entry = {
      {"name", "Assignee"}, {"$type", "SingleUserIssueCustomField"}, {"value", {{"login", "jane"}}}};
  // A description is sent when non-empty, even if it is only spaces. Type and assignee are trimmed
  // and left out when blank. When both are given, the Type entry comes before the Assignee entry.
  for (const Row& row : {
           Row{"", std::nullopt, std::nullopt, Json::object()},
           Row{"", " ", "", Json::object()},
           Row{"  ", " Task ", std::nullopt, {{"description", "  "}, {"customFields", {type_entry}}}},
           Row{"d", "Task", "\tjane ", {{"description", "d"}, {"customFields", {type_entry, user_entry}}}},
           Row{"", std::nullopt, "jane", {{"customFields", {user_entry}}}},
       }) {
    tracker.clear_requests();
    // The summary is sent exactly as given, surrounding spaces included.
    const auto issue = api::create_issue(client(), {"P", " Sum ", row.description, row.type, row.assignee});
    EXPECT_EQ(issue.summary, " Sum ");
    Json expected = {{"project", {{"id", project_id}}}, {"summary", " Sum "}};
    // Overlays the row's tail onto project and summary. ordered_json keeps insertion order, so
    // comparing the dumps also checks key order.
    for (const auto& [k, v] : row.tail.items()) expected[k] = v;
    const auto sent_bodies = bodies("POST", "/api/issues");
    ASSERT_EQ(sent_bodies.size(), 1U);
    EXPECT_EQ(sent_bodies[0].dump(), expected.dump());
    EXPECT_EQ(tracker.requests("POST", "/api/issues")[0].query,
              "fields=idReadable,summary,customFields(name,value(login,fullName,presentation,name))");
  }
}

TEST_F(ApiIssuesTest, UpdateDeleteAndIssueSprints) {
  tracker.with_state([](TrackerState& s) { s.add_issue("P", "old"); });
  // An update with neither summary nor description still posts an empty object and returns the
  // current issue. An empty description is sent, not dropped.
  EXPECT_EQ(api::update_issue(client(), "P-1", std::nullopt, std::nullopt).summary, "old");
  EXPECT_EQ(api::update_issue(client(), "P-1", "new", "").summary, "new");
  EXPECT_EQ(bodies("POST", "/api/issues/P-1"),
            (std::vector<Json>{Json::object(), {{"summary", "new"}, {"description", ""}}}));

  EXPECT_TRUE(api::list_issue_sprints(client(), "P-1").empty());
  EXPECT_EQ(tracker.requests("GET", "/api/issues/P-1/sprints")[0].query,
            "fields=id,name,isCurrent,start,finish,archived&$top=100&$skip=0");

  tracker.clear_requests();
  // The id is percent-encoded into the path, so "P 1" goes out as P%201, and the tracker's 404
  // comes back as a client error.
  EXPECT_EQ(api_error_of([&] { api::delete_issue(client(), "P 1"); }).client_error->status, 404);
  api::delete_issue(client(), "P-1");
  EXPECT_EQ(sent(), (std::vector<std::string>{"DELETE /api/issues/P%201", "DELETE /api/issues/P-1"}));
  EXPECT_TRUE(tracker.with_state([](TrackerState& s) { return s.issues.empty(); }));
}

// ---- typed custom-field updates -----------------------------------------

TEST_F(ApiIssuesTest, TypedUpdateRetriesOnceUnderTheDiscoveredType) {
  // update_state first posts the State value as StateIssueCustomField. Only a 400 on an id that
  // names a project leads to one project read. The retry is sent only when the type derived from
  // the project's field differs from the first one. With the same type, or a project type that
  // maps to no issue type, the 400 stands. A 404, a 500, or an id without a project part is never
  // followed by a lookup.
  struct Row {
    const char* name;
    const char* issue;
    std::optional<HttpResponse> first;  // scripted first answer; none: the fake decides
    const char* project_type;           // the project's State field type
    std::vector<std::string> types_sent;
    int error_status;  // 0: success
    std::size_t project_reads;
  };
  const std::vector<Row> rows = {
      {"accepted at once", "P-1", std::nullopt, "StateProjectCustomField", {"StateIssueCustomField"}, 0, 0},
      {"400, other type found",
       "P-1",
       std::nullopt,
       "SingleEnumProjectCustomField",
       {"StateIssueCustomField", "SingleEnumIssueCustomField"},
       0,
       1},
      {"400, same type found",
       "P-1",
       tracker_error(400, "Bad Request", "no"),
       "StateProjectCustomField",
       {"StateIssueCustomField"},
       400,
       1},
      {"400, type not a project field type",
       "P-1",
       tracker_error(400, "Bad Request", "no"),
       "StateField",
       {"StateIssueCustomField"},
       400,
       1},
      {"404",
       "P-1",
       tracker_error(404, "Not Found", "no"),
       "SingleEnumProjectCustomField",
       {"StateIssueCustomField"},
       404,
       0},
      {"500",
       "P-1",
       tracker_error(500, "Server Error", "no"),
       "SingleEnumProjectCustomField",
       {"StateIssueCustomField"},
       500,
       0},
      {"400, no project in the id",
       "-1",
       tracker_error(400, "Bad Request", "no"),
       "SingleEnumProjectCustomField",
       {"StateIssueCustomField"},
       400,
       0},
  };
  for (const Row& row : rows) {
    FakeTracker local;
    local.with_state([&](TrackerState& s) {
      s.add_issue("P", "x");
      // Sets the type of the project's first custom field, the State field that the type lookup
      // finds.
      s.projects[0].custom_fields[0]["$type"] = row.project_type;
    });
    if (row.first) local.script("POST", "/api/issues/{id}", {*row.first});
    const Client c(local.base_url(), local.token());
    if (row.error_status == 0) {
      api::update_state(c, row.issue, "Fixed");
    } else {
      EXPECT_EQ(api_error_of([&] { api::update_state(c, row.issue, "Fixed"); }).client_error->status,
                row.error_status)
          << row.name;
    }
    std::vector<std::string> types;
    // Every post must carry one State entry with the value Fixed. Only its $type may differ
    // between the first try and the retry, and those types are collected in order.
    for (const auto& r : local.requests("POST", std::string("/api/issues/") + row.issue)) {
      const Json body = Json::parse(r.body);
      EXPECT_EQ(r.query, "fields=idReadable,customFields(name,value(name))");
      EXPECT_EQ(body.dump(), Json({{"customFields",
                                    {{{"name", "State"},
                                      {"$type", body["customFields"][0]["$type"]},
                                      {"value", {{"name", "Fixed"}}}}}}})
                                 .dump());
      types.push_back(body["customFields"][0]["$type"]);
    }
    EXPECT_EQ(types, row.types_sent) << row.name;
    EXPECT_EQ(local.requests("GET", "/api/admin/projects").size(), row.project_reads) << row.name;
  }
}

// The retry's type looked up in a list the tracker fails to give: the
// first answer stands when the read fails, and is sent no second time; a
// list that never ends is what the call says, not the first answer, which
// would hide why the change was not sent again.
TEST_F(ApiIssuesTest, TypedUpdateRetryWhoseLookupFailsSaysWhy) {
  struct Row {
    const char* name;
    std::function<HttpResponse(const HttpRequest&)> fields;  // the project's fields, each page
    ApiError::Kind kind;
    const char* says;
  };
  const std::vector<Row> rows = {
      {"the read fails", [](const HttpRequest&) { return tracker_error(500, "Server Error", "down"); },
       ApiError::Kind::Client, "HTTP 400"},
      {"the list never ends",
       [](const HttpRequest& request) {
         // A full page of new fields, whatever the page asked for.
         const std::uint64_t skip =
             velmora::text::parse_u64(request.query_param("$skip").value_or("0")).value_or(0);
         // An absent $skip counts as 0 and an absent $top as 42, the tracker's default page.
         // Either way every page is full, so the list never ends.
         const std::uint64_t top =
             velmora::text::parse_u64(request.query_param("$top").value_or("42")).value_or(42);
         Json page = Json::array();
         for (std::uint64_t n = skip; n < skip + top; ++n) {
           page.push_back({{"id", fmt::format("f-{}", n)},
                           {"$type", "SingleEnumProjectCustomField"},
                           {"field", {{"name", fmt::format("Other {}", n)}}}});
         }
         return HttpResponse::json(200, page);
       },
       ApiError::Kind::Invalid, "did not end: 1000000 rows were read without reaching its end"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTracker local;
    local.with_state([&](TrackerState& s) { s.add_issue("P", "x"); });
    local.script("POST", "/api/issues/{id}", {tracker_error(400, "Bad Request", "no")});
    // route_first places this handler ahead of the fake's own customFields route, so every field
    // page the lookup reads comes from the row.
    local.server().route_first("GET", "/api/admin/projects/{id}/customFields", row.fields);
    const Client c(local.base_url(), local.token());
    // When the lookup read fails, the call reports the original 400. When the list never ends, the
    // reader gives up with an Invalid error naming the row count.
    const ApiError error = api_error_of([&] { api::update_state(c, "P-1", "Fixed"); });
    EXPECT_EQ(error.kind, row.kind);
    EXPECT_NE(std::string(error.what()).find(row.says), std::string::npos) << error.what();
    EXPECT_EQ(local.requests("POST", "/api/issues/P-1").size(), 1U);
  }
}

// The retry's type for each project-side type the tracker has.
TEST(IssueFieldType, BundleKindsTakeTheirMultiplicity) {
  // The project-side suffix becomes the issue-side one. Enum, User, Version, Build, Owned and
  // Group also take a Single or Multi prefix from the multiplicity. StateField and the empty
  // string, which lack that suffix, give no issue type.
  struct Row {
    const char* project_type;
    bool multi;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"EnumProjectCustomField", false, "SingleEnumIssueCustomField"},
      {"EnumProjectCustomField", true, "MultiEnumIssueCustomField"},
      {"UserProjectCustomField", false, "SingleUserIssueCustomField"},
      {"UserProjectCustomField", true, "MultiUserIssueCustomField"},
      {"VersionProjectCustomField", true, "MultiVersionIssueCustomField"},
      {"BuildProjectCustomField", false, "SingleBuildIssueCustomField"},
      {"OwnedProjectCustomField", true, "MultiOwnedIssueCustomField"},
      {"GroupProjectCustomField", false, "SingleGroupIssueCustomField"},
      // Kinds without a multiplicity, and names that already carry one,
      // keep the plain rewrite.
      {"StateProjectCustomField", true, "StateIssueCustomField"},
      {"PeriodProjectCustomField", false, "PeriodIssueCustomField"},
      {"SimpleProjectCustomField", false, "SimpleIssueCustomField"},
      {"TextProjectCustomField", false, "TextIssueCustomField"},
      {"SingleEnumProjectCustomField", true, "SingleEnumIssueCustomField"},
      {"MultiUserProjectCustomField", false, "MultiUserIssueCustomField"},
      {"enumProjectCustomField", false, "enumIssueCustomField"},  // case-sensitive
      {"ProjectCustomField", false, "IssueCustomField"},
      {"StateField", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(api::issue_field_type(row.project_type, row.multi), row.expected)
        << row.project_type << row.multi;
  }
}

TEST_F(ApiIssuesTest, TypedUpdateRetryReadsTheFieldsMultiplicity) {
  tracker.with_state([](TrackerState& s) {
    s.add_issue("P", "x");
    auto& fields = s.projects[0].custom_fields;
    // enum[*] marks Tags as a multi-value field, and ownedField[1] marks Subsystem as
    // single-value.
    fields.push_back(TrackerState::project_field("EnumProjectCustomField", "Tags", "enum[*]"));
    fields.back()["bundle"] = {{"values", {{{"name", "ui"}}}}};
    fields.push_back(TrackerState::project_field("OwnedProjectCustomField", "Subsystem", "ownedField[1]"));
    fields.back()["bundle"] = {{"values", {{{"name", "core"}}}}};
  });
  api::update_enum_field(client(), "P-1", "Tags", "ui");
  api::update_enum_field(client(), "P-1", "Subsystem", "core");
  api::update_enum_field(client(), "P-1", "Type", "Bug");  // a single-value enum: the first guess fits
  std::vector<std::string> sent;
  for (const Json& body : bodies("POST", "/api/issues/P-1")) sent.push_back(body["customFields"][0].dump());
  // update_enum_field first tries SingleEnumIssueCustomField each time. Tags is then retried as
  // MultiEnum with its value wrapped in a list, and Subsystem as SingleOwned. Type fits at once,
  // so there are five posts in all.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"name":"Tags","$type":"SingleEnumIssueCustomField","value":{"name":"ui"}})",
                      R"({"name":"Tags","$type":"MultiEnumIssueCustomField","value":[{"name":"ui"}]})",
                      R"({"name":"Subsystem","$type":"SingleEnumIssueCustomField","value":{"name":"core"}})",
                      R"({"name":"Subsystem","$type":"SingleOwnedIssueCustomField","value":{"name":"core"}})",
                      R"({"name":"Type","$type":"SingleEnumIssueCustomField","value":{"name":"Bug"}})",
                  }));
}

// A date field is sent as 12:00 UTC of the day, as the tracker keeps dates.
TEST_F(ApiIssuesTest, DateFieldsAreSentAsMiddayUtc) {
  tracker.with_state([](TrackerState& s) { s.add_issue("P", "x"); });
  // Each value is the day count since 1970-01-01 times 86400000, plus 43200000. 2024-03-01 is day
  // 19783, giving 1709251200000 + 43200000 = 1709294400000. 1969-12-31 is day -1, giving
  // -43200000.
  const std::vector<std::pair<const char*, std::int64_t>> rows = {
      {"2024-03-01", 1709294400000}, {"2024-02-29", 1709208000000},   {"1970-01-01", 43200000},
      {"1969-12-31", -43200000},     {"9999-12-31", 253402257600000},
  };
  for (const auto& [date, ms] : rows) {
    tracker.clear_requests();
    api::set_date_field(client(), "P-1", "Due Date", date);
    EXPECT_EQ(bodies("POST", "/api/issues/P-1").at(0)["customFields"][0]["value"], ms) << date;
    // format_ymd_utc turns each value back into the same date.
    EXPECT_EQ(velmora_client::output::format_ymd_utc(ms), date);
  }
}

TEST_F(ApiIssuesTest, SecondFailureOfTheTypedUpdateReplacesTheFirst) {
  tracker.with_state([](TrackerState& s) {
    s.add_issue("P", "x");
    // The State field is a single enum on the project side, so the first 400 leads to a retry
    // under that type.
    s.projects[0].custom_fields[0]["$type"] = "SingleEnumProjectCustomField";
  });
  tracker.script("POST", "/api/issues/P-1",
                 {tracker_error(400, "Bad Request", "first"), tracker_error(403, "Forbidden", "second")});
  // The call reports the retry's 403, not the first 400.
  EXPECT_EQ(api_error_of([&] { api::update_state(client(), "P-1", "Fixed"); }).client_error->status, 403);
}

TEST_F(ApiIssuesTest, EstimationDateAndEnumBodies) {
  tracker.with_state([](TrackerState& s) { s.add_issue("P", "x"); });
  // Estimation minutes go out as a PeriodValue presentation: 90 as "90m" and 0 as "0m".
  api::update_estimation(client(), "P-1", 90);
  api::update_estimation(client(), "P-1", 0);
  api::set_date_field(client(), "P-1", "Due Date", "2024-03-01");
  api::update_enum_field(client(), "P-1", "Type", "Bug");
  const auto sent_bodies = bodies("POST", "/api/issues/P-1");
  ASSERT_EQ(sent_bodies.size(), 4U);
  EXPECT_EQ(
      sent_bodies[0].dump(),
      R"({"customFields":[{"name":"Estimation","$type":"PeriodIssueCustomField","value":{"presentation":"90m","$type":"PeriodValue"}}]})");
  EXPECT_EQ(sent_bodies[1]["customFields"][0]["value"]["presentation"], "0m");
  EXPECT_EQ(sent_bodies[2].dump(),
            R"({"customFields":[{"name":"Due Date","$type":"DateIssueCustomField","value":1709294400000}]})");
  EXPECT_EQ(
      sent_bodies[3].dump(),
      R"({"customFields":[{"name":"Type","$type":"SingleEnumIssueCustomField","value":{"name":"Bug"}}]})");
  const auto fields = api::list_issue_custom_fields(client(), "P-1");
  EXPECT_EQ(fields.size(), 4U);  // State, Estimation, Due Date, Type

  tracker.clear_requests();
  // 2024-02-30 is no real day, so the date is refused before any request.
  const ApiError bad_date =
      api_error_of([&] { api::set_date_field(client(), "P-1", "Due Date", "2024-02-30"); });
  EXPECT_EQ(std::string(bad_date.what()), "expected YYYY-MM-DD, got `2024-02-30`");
  EXPECT_TRUE(tracker.requests().empty());

  // An issue answer without customFields yields an empty list rather than an error.
  tracker.script("GET", "/api/issues/P-1", {HttpResponse::json(200, {{"idReadable", "P-1"}})});
  EXPECT_TRUE(api::list_issue_custom_fields(client(), "P-1").empty());
  EXPECT_EQ(tracker.requests("GET", "/api/issues/P-1").back().query,
            "fields=customFields(name,value($type,name,presentation,fullName,login,minutes,text))");
}

TEST_F(ApiIssuesTest, ProjectShortNameFromIssueId) {
  // The project part is everything before the last '-', so "MY-PROJ-12" keeps its inner dash and
  // "P-x" is not checked for a number. An empty prefix, or no dash at all, gives nullopt.
  EXPECT_EQ(api::project_short_from_issue_id("MY-PROJ-12"), "MY-PROJ");
  EXPECT_EQ(api::project_short_from_issue_id("P-x"), "P");
  EXPECT_EQ(api::project_short_from_issue_id("-12"), std::nullopt);
  EXPECT_EQ(api::project_short_from_issue_id("P12"), std::nullopt);
}

// ---- commands ------------------------------------------------------------

TEST_F(ApiIssuesTest, CommandsAndSprintAssignment) {
  tracker.with_state([](TrackerState& s) {
    s.add_issue("P", "a");
    s.add_issue("P", "b");
    s.add_sprint(s.add_board("Team A"), "Sprint 1");
  });
  // The command body keeps the given issue order, and the post carries no query string. The fake
  // applies "tag later", which the tags read below confirms.
  api::apply_command(client(), "tag later", {"P-2", "P-1"});
  EXPECT_EQ(bodies("POST", "/api/commands")[0].dump(),
            R"({"query":"tag later","issues":[{"idReadable":"P-2"},{"idReadable":"P-1"}]})");
  EXPECT_EQ(tracker.requests("POST", "/api/commands")[0].query, "");
  EXPECT_EQ(tracker.with_state([](TrackerState& s) { return s.issue("P-1")->tags; }),
            std::vector<std::string>{"later"});

  struct Row {
    std::vector<std::string> ids;
    std::string board, sprint, message;
  };
  // These checks run before any request: board name, then sprint name, then at least one issue id,
  // then braces in the board name.
  for (const Row& row :
       {Row{{}, " ", "", "board name is required"}, Row{{}, "B", "\t", "sprint name is required"},
        Row{{}, "B", "S", "at least one issue id is required"},
        Row{{"P-1"}, "B}", "S", "board name `B}` may not contain '{' or '}'"}}) {
    tracker.clear_requests();
    const ApiError e =
        api_error_of([&] { api::set_issues_sprint(client(), row.ids, row.board, row.sprint); });
    EXPECT_EQ(e.kind, ApiError::Kind::Invalid);
    EXPECT_EQ(std::string(e.what()), row.message);
    EXPECT_TRUE(tracker.requests().empty());
  }

  // The command wraps the board and sprint names in braces, and the issue then lists that sprint.
  api::set_issues_sprint(client(), {"P-1"}, "Team A", "Sprint 1");
  EXPECT_EQ(bodies("POST", "/api/commands").back()["query"], "Board {Team A} {Sprint 1}");
  const auto sprints = api::list_issue_sprints(client(), "P-1");
  ASSERT_EQ(sprints.size(), 1U);
  EXPECT_EQ(sprints[0].name, "Sprint 1");
  // Once P-2 is Fixed, only P-1 is left unresolved.
  api::apply_command_one(client(), "State Fixed", "P-2");
  EXPECT_EQ(api::fetch_issues(client(), "#Unresolved").issues.size(), 1U);
}

// ---- boards and sprints ---------------------------------------------------

TEST_F(ApiIssuesTest, BoardAndSprintLookupsMatchExactNamesOverSeveralPages) {
  // The 151st board, Team, sits on the second page of 100, read at skip 100. Its 122 sprints also
  // span two pages, and of the two named Dup, the one updated is at index 120.
  std::string wanted;
  tracker.with_state([&](TrackerState& s) {
    for (int i = 0; i < 150; ++i) s.add_board("Board " + std::to_string(i));
    wanted = s.add_board("Team");
    s.add_board("Team");  // a later board of the same name is never chosen
    for (int i = 0; i < 120; ++i) s.add_sprint(wanted, "S" + std::to_string(i));
    s.add_sprint(wanted, "Dup");
    s.add_sprint(wanted, "Dup");
  });
  EXPECT_EQ(api::resolve_board(client(), "Team").id, wanted);
  EXPECT_EQ(tracker.requests("GET", "/api/agiles").size(), 2U);
  EXPECT_EQ(tracker.requests("GET", "/api/agiles")[1].query, "fields=id,name&$top=100&$skip=100");

  // Board names match case-sensitively, so "team" is not found.
  const ApiError no_board = api_error_of([&] { api::list_sprints(client(), "team"); });
  EXPECT_EQ(no_board.kind, ApiError::Kind::BoardNotFound);
  EXPECT_EQ(std::string(no_board.what()), "board 'team' not found");

  const auto sprints = api::list_sprints(client(), "Team");
  ASSERT_EQ(sprints.size(), 122U);
  EXPECT_EQ(tracker.requests("GET", "/api/agiles/" + wanted + "/sprints").back().query,
            "fields=id,name,isCurrent,start,finish&$top=100&$skip=100");

  tracker.clear_requests();
  const auto changed = api::update_sprint(client(), "Team", "Dup", std::nullopt, std::nullopt, -86400000);
  EXPECT_EQ(changed.id, sprints[120].id);
  EXPECT_EQ(changed.finish, -86400000);
  const auto posts = tracker.requests("POST", "/api/agiles/" + wanted + "/sprints/" + sprints[120].id);
  ASSERT_EQ(posts.size(), 1U);
  // Only the given field, finish, is posted, and a value before 1970 passes through unchanged.
  EXPECT_EQ(posts[0].body, R"({"finish":-86400000})");
  EXPECT_EQ(posts[0].query, "fields=id,name,isCurrent,start,finish,archived");

  // Sprints are found by name only; passing a sprint's id fails as not found.
  const ApiError by_id =
      api_error_of([&] { api::update_sprint(client(), "Team", sprints[0].id, "x", {}, {}); });
  EXPECT_EQ(by_id.kind, ApiError::Kind::SprintNotFound);
  EXPECT_EQ(std::string(by_id.what()), fmt::format("sprint '{}' not found on board 'Team'", sprints[0].id));
}

TEST_F(ApiIssuesTest, SprintWritesCheckFirstAndSendOnlyWhatIsGiven) {
  std::string board;
  tracker.with_state([&](TrackerState& s) {
    board = s.add_board("Team");
    s.add_sprint(board, "S1");
  });
  struct Row {
    std::function<void()> call;
    std::string message;
  };
  // Both calls fail their own checks before the board is looked up, so the missing board Nowhere
  // never surfaces and no request is sent.
  for (const Row& row :
       {Row{[&] { api::create_sprint(client(), "Nowhere", " \t", 1, 2); }, "sprint name is required"},
        Row{[&] { api::update_sprint(client(), "Nowhere", "S1", {}, {}, {}); },
            "nothing to update: pass at least one of --name, --start, --finish"}}) {
    tracker.clear_requests();
    EXPECT_EQ(std::string(api_error_of(row.call).what()), row.message);
    EXPECT_TRUE(tracker.requests().empty());
  }
  // Sprint names are sent untrimmed, and start and finish are left out of the body when not given.
  const auto created = api::create_sprint(client(), "Team", " S2 ", std::nullopt, std::nullopt);
  EXPECT_EQ(created.name, " S2 ");
  api::create_sprint(client(), "Team", "S3", 10, 20);
  EXPECT_EQ(bodies("POST", "/api/agiles/" + board + "/sprints"),
            (std::vector<Json>{{{"name", " S2 "}}, {{"name", "S3"}, {"start", 10}, {"finish", 20}}}));
  // An empty name counts as given, and the sprint comes back with it.
  EXPECT_EQ(api::update_sprint(client(), "Team", "S1", "", std::nullopt, std::nullopt).name, "");
  EXPECT_EQ(api::build_sprint_body(std::nullopt, std::nullopt, std::nullopt), Json::object());
}

// ---- projects and users ---------------------------------------------------

TEST_F(ApiIssuesTest, ProjectLookupAndStates) {
  // Two projects share the short name ABC, and lookups take the first. The second project has a
  // lower-case "state" field, a State entry without a bundle, and one whose values are not a list.
  // All three are skipped, so its states come from the last entry, Later.
  std::string second;
  tracker.with_state([&](TrackerState& s) {
    s.add_project("ABC", "first");
    second = s.add_project("ABC", "second");
    auto& fields = s.projects[1].custom_fields;
    fields[0]["field"]["name"] = "state";                                 // lower case: not the State field
    fields.insert(fields.begin() + 1, {{"field", {{"name", "State"}}}});  // no bundle: skipped
    // values that are not a list: skipped
    fields.insert(fields.begin() + 2,
                  Json{{"field", {{"name", "State"}}}, {"bundle", {{"values", {{"name", "Wrong"}}}}}});
    fields.push_back({{"field", {{"name", "State"}}}, {"bundle", {{"values", {{{"name", "Later"}}}}}}});
  });
  EXPECT_EQ(api::get_project(client(), "ABC").name, "first");
  EXPECT_EQ(api::resolve_project_id(client(), "ABC"), "0-1");
  EXPECT_EQ(std::string(api_error_of([&] { api::get_project(client(), "abc"); }).what()),
            "project 'abc' not found");

  // The first project's State field gives three states, the third being Fixed and resolved.
  const auto states = api::list_project_states(client(), "ABC");
  ASSERT_EQ(states.size(), 3U);
  EXPECT_EQ(states[2].name, "Fixed");
  EXPECT_TRUE(states[2].is_resolved);

  tracker.with_state([](TrackerState& s) { s.projects.erase(s.projects.begin()); });
  tracker.clear_requests();
  const auto later = api::list_project_states(client(), "ABC");
  ASSERT_EQ(later.size(), 1U);
  EXPECT_EQ(later[0].name, "Later");
  EXPECT_EQ(
      target_of(tracker.requests().back()),
      "/api/admin/projects/" + second +
          "/customFields?fields=field(name),bundle(values(name,description,isResolved))&$top=100&$skip=0");

  // A values list holding a bare number is not skipped; it fails the whole call with a decode
  // error.
  tracker.script(
      "GET", "/api/admin/projects/{id}/customFields",
      {HttpResponse::json(200, {{{"field", {{"name", "State"}}}, {"bundle", {{"values", {42}}}}}})});
  const ApiError bad = api_error_of([&] { api::list_project_states(client(), "ABC"); });
  EXPECT_EQ(std::string(bad.what()).rfind("decode state value: ", 0), 0U);
}

// The tracker answers 42 elements of a collection read without `$top`. A
// project's fields and an issue's sprints are taken as whole, so they are
// read page by page: the State field past the 42nd entry is still found by
// the type retry and the states lookup, and every sprint of an issue shows.
TEST_F(ApiIssuesTest, WholeListsAreReadPastTheTrackersDefaultPage) {
  // 45 fields are inserted ahead of State, pushing it past the 42nd entry. State is made a single
  // enum, so update_state must retry and its type lookup must page. Each of the 45 sprints holds
  // P-1.
  tracker.with_state([](TrackerState& s) {
    s.add_issue("P", "x");
    auto& fields = s.projects[0].custom_fields;
    for (int i = 0; i < 45; ++i) {
      fields.insert(fields.begin(),
                    TrackerState::project_field("EnumProjectCustomField", fmt::format("F{}", i), "enum[1]"));
    }
    for (auto& field : fields) {
      if (field["field"]["name"] == "State") field["$type"] = "SingleEnumProjectCustomField";
    }
    const std::string board = s.add_board("Team");
    for (int i = 0; i < 45; ++i) s.add_sprint(board, fmt::format("S{}", i));
    for (auto& sprint : s.boards[0].sprints) sprint.issues.push_back("P-1");
  });
  api::update_state(client(), "P-1", "Fixed");
  EXPECT_EQ(api::list_project_states(client(), "P").size(), 3U);
  const auto sprints = api::list_issue_sprints(client(), "P-1");
  ASSERT_EQ(sprints.size(), 45U);
  EXPECT_EQ(sprints.back().name, "S44");
  // An empty query still finds the one issue, and its enrichment reads all 45 sprints.
  const auto found = api::fetch_issues(client(), "");
  ASSERT_EQ(found.issues.size(), 1U);
  EXPECT_EQ(found.issues[0].sprints.size(), 45U);
}

TEST_F(ApiIssuesTest, UserRequests) {
  tracker.with_state([](TrackerState& s) {
    s.add_user("me.self", "Me Self");
    s.add_user("a/b", "Slash & Co");
  });
  // Logins are percent-encoded into the path, so a/b becomes a%2Fb.
  EXPECT_EQ(api::get_user_me(client()).login, "me.self");
  EXPECT_EQ(api::get_user(client(), "a/b").full_name, "Slash & Co");
  // The search text is encoded, & as %26, and sent after $top. An empty or absent query is left
  // out, while a $top of 0 is still sent.
  EXPECT_EQ(api::list_users(client(), "Slash & Co", 5).size(), 1U);
  EXPECT_EQ(api::list_users(client(), "", 0).size(), 0U);
  EXPECT_EQ(api::list_users(client(), std::nullopt, 50).size(), 2U);
  const std::string fields = "fields=id,login,fullName,email,banned";
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /api/users/me?" + fields,
                        "GET /api/users/a%2Fb?" + fields,
                        "GET /api/users?" + fields + "&$top=5&query=Slash%20%26%20Co",
                        "GET /api/users?" + fields + "&$top=0",
                        "GET /api/users?" + fields + "&$top=50",
                    }));
}

}  // namespace
