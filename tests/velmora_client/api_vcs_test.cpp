/*
 * Tests the project VCS processor calls against a fake tracker. Each fixture test seeds tracker
 * state (the project, VCS servers and processors), calls one api function through a Client, and
 * checks both the returned processor and the non-GET requests the tracker recorded. The tests
 * cover server URL matching, request bodies and their key order, validation done before any
 * request, existence checks done before writes, not-found messages, and listing when plugin data
 * is missing or null. Two tests without the fixture check the parse and body-building helpers
 * directly.
 */
#include "velmora_client/api/vcs.hpp"

#include <gtest/gtest.h>

#include "api_expect.hpp"
#include "support/fake_tracker.hpp"
#include "velmora_client/api/errors.hpp"

namespace {

using velmora::testing::FakeTracker;
using velmora::testing::HttpResponse;
using velmora::testing::TrackerState;
using velmora_client::api::ApiError;
using velmora_client::client::Client;
using velmora_client::models::VcsProcessor;
using Json = nlohmann::ordered_json;
namespace api = velmora_client::api;

// Field selection appended to the create and update targets; the expectations compare it
// literally, so its field order matters.
const std::string kSelection =
    "fields=id,$type,enabled,path,branchSpecification,committers(name),server(id,url)";

// Members are initialized in declaration order, so tracker must stay above client, which reads the
// tracker's URL and token.
struct Vcs : ::testing::Test {
  FakeTracker tracker;
  Client client{tracker.base_url(), tracker.token()};
  std::string project_id;
  std::string processors;

  void SetUp() override {
    // project_id is the tracker's own id, not "APP": api calls take the short name, while the
    // expected request targets use this id.
    project_id = tracker.with_state([](TrackerState& s) { return s.add_project("APP", "App"); });
    processors = "/api/admin/projects/" + project_id + "/plugins/vcsIntegrationSettings/processors";
  }
  // Seeds a processor straight into tracker state rather than through the client.
  void add_processor(const std::string& id) {
    tracker.with_state([&](TrackerState& s) {
      s.vcs_processors[project_id].push_back({{"id", id}, {"enabled", true}, {"path", "o/r"}});
    });
  }
  // Each non-GET request as "METHOD target body", so the GETs used for lookups and existence
  // checks are ignored. A body-less DELETE therefore ends in a space.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.target + " " + r.body);
    }
    return out;
  }
  // Checks that the call fails with the given message and that it sent no POST or DELETE before
  // failing.
  void expect_invalid_no_write(const std::function<void()>& f, const std::string& message) {
    velmora::testing::expect_invalid(f, message);
    EXPECT_TRUE(writes().empty());
  }
};

// Trailing slashes on either side are ignored, but host case and extra path segments are not. Each
// case gets a fresh tracker so servers from earlier cases can't match, and another server is
// registered first so a match is not just the only server.
TEST_F(Vcs, ServerMatchIgnoresTrailingSlashesOnly) {
  struct Case {
    std::string configured;
    std::string given;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"https://git.example.com/", "https://git.example.com", true},
      {"https://git.example.com", "https://git.example.com///", true},
      {"https://git.example.com//", "https://git.example.com/", true},
      {"https://git.example.com", "https://GIT.example.com", false},
      {"https://git.example.com", "https://git.example.com/x", false},
  };
  for (const auto& c : cases) {
    FakeTracker fresh;
    Client to_fresh{fresh.base_url(), fresh.token()};
    fresh.with_state([&](TrackerState& s) {
      s.add_project("APP", "App");
      s.add_vcs_server("https://other.example.com");
      s.add_vcs_server(c.configured);
    });
    if (c.matches) {
      const auto created =
          api::create_project_vcs_processor(to_fresh, "APP", c.given, "o/r", std::nullopt, true);
      // The result carries the configured URL with its own slashes, not the one given.
      EXPECT_EQ(created.server_url, c.configured) << c.given;
    } else {
      try {
        api::create_project_vcs_processor(to_fresh, "APP", c.given, "o/r", std::nullopt, true);
        ADD_FAILURE() << c.given;
      } catch (const ApiError& e) {
        EXPECT_EQ(std::string(e.what()), "VCS server '" + c.given +
                                             "' is not configured in YouTrack; add it under Administration > "
                                             "Integrations > VCS first");
      }
    }
  }
}

TEST_F(Vcs, CreateSendsTheBodyInOrder) {
  const auto server =
      tracker.with_state([](TrackerState& s) { return s.add_vcs_server("https://git.example.com"); });
  // The path is sent untrimmed; trimming only decides whether it is blank. enabled=false is sent,
  // not dropped.
  const auto created = api::create_project_vcs_processor(client, "APP", "https://git.example.com", " o/r ",
                                                         std::nullopt, false);
  EXPECT_EQ(created.path, " o/r ");
  EXPECT_FALSE(created.enabled);
  // Body order is $type, server, path, enabled, and the server goes by the id the fake assigned.
  EXPECT_EQ(writes(), std::vector<std::string>{"POST " + processors + "?" + kSelection +
                                               R"( {"$type":"GiteaChangesProcessor","server":{"id":")" +
                                               server + R"("},"path":" o/r ","enabled":false})"});
  tracker.clear_requests();
  api::create_project_vcs_processor(client, "APP", "https://git.example.com", "o/r", std::string("main"),
                                    true);
  // Parsing into ordered_json and dumping again keeps key order but drops formatting, so
  // branchSpecification must sit between path and enabled.
  EXPECT_EQ(Json::parse(tracker.requests().back().body).dump(),
            R"({"$type":"GiteaChangesProcessor","server":{"id":")" + server +
                R"("},"path":"o/r","branchSpecification":"main","enabled":true})");
}

TEST_F(Vcs, CreateRefusesABlankPathBeforeAnyRequest) {
  try {
    // A path of only whitespace is refused before even the server lookup, so the tracker sees no
    // request at all.
    api::create_project_vcs_processor(client, "APP", "https://x", " \t ", std::nullopt, true);
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(std::string(e.what()), "path is required");
  }
  EXPECT_TRUE(tracker.requests().empty());
}

// The id "a/b" is percent-encoded as a%2Fb in the target. An update with every field absent still
// posts "{}".
TEST_F(Vcs, UpdateSendsWhatIsGivenAfterTheExistenceCheck) {
  add_processor("93-1");
  add_processor("a/b");
  const auto changed =
      api::update_project_vcs_processor(client, "APP", "a/b", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(changed.id, "a/b");
  EXPECT_EQ(writes(), std::vector<std::string>{"POST " + processors + "/a%2Fb?" + kSelection + " {}"});
  tracker.clear_requests();
  // An empty branch string is sent as "" rather than left out.
  api::update_project_vcs_processor(client, "APP", "93-1", std::string("n/p"), std::string(""), false);
  EXPECT_EQ(writes(),
            std::vector<std::string>{"POST " + processors + "/93-1?" + kSelection +
                                     R"( {"path":"n/p","branchSpecification":"","enabled":false})"});
}

// get, update and delete share one message for a missing processor; an unknown project has its
// own.
TEST_F(Vcs, NotFoundTextsAndNoWrites) {
  add_processor("93-1");
  const std::string missing = "VCS processor '93-X' not found on project 'APP'";
  expect_invalid_no_write([&] { api::get_project_vcs_processor(client, "APP", "93-X"); }, missing);
  expect_invalid_no_write(
      [&] { api::update_project_vcs_processor(client, "APP", "93-X", std::string("p"), std::nullopt, true); },
      missing);
  expect_invalid_no_write([&] { api::delete_project_vcs_processor(client, "APP", "93-X"); }, missing);
  expect_invalid_no_write([&] { api::list_project_vcs_processors(client, "NOPE"); },
                          "project 'NOPE' not found");
}

TEST_F(Vcs, DeleteChecksThenDeletes) {
  add_processor("a/b");
  api::delete_project_vcs_processor(client, "APP", "a/b");
  // The delete carries no selection query and no body.
  EXPECT_EQ(writes(), std::vector<std::string>{"DELETE " + processors + "/a%2Fb "});
  EXPECT_TRUE(api::list_project_vcs_processors(client, "APP").empty());
}

TEST_F(Vcs, ListReadsTheProcessorsOfThePluginSettings) {
  add_processor("93-1");
  // Duplicate ids are both returned; the list does not merge them.
  add_processor("93-1");
  const auto listed = api::list_project_vcs_processors(client, "APP");
  ASSERT_EQ(listed.size(), 2U);
  // Listing reads the project itself with a nested plugin selection, not the processors endpoint.
  EXPECT_EQ(tracker.requests().back().target,
            "/api/admin/projects/" + project_id +
                "?fields=plugins(vcsIntegrationSettings(processors(id,$type,enabled,path,branchSpecification,"
                "committers(name),server(id,url))))");
  // No plugins key, null processors, and plugins as an array each give an empty list rather than
  // an error.
  for (const Json& answer :
       {Json::object(), Json({{"plugins", {{"vcsIntegrationSettings", {{"processors", nullptr}}}}}}),
        Json({{"plugins", Json::array()}})}) {
    tracker.script("GET", "/api/admin/projects/" + project_id, {HttpResponse::json(200, answer)});
    EXPECT_TRUE(api::list_project_vcs_processors(client, "APP").empty()) << answer.dump();
  }
}

// A processor's committers are a user group: the tracker names it only when
// the selection asks for its name, and no group (null) means nobody is named.
TEST_F(Vcs, CommittersAreShownByTheGroupsName) {
  tracker.with_state([&](TrackerState& s) {
    s.vcs_processors[project_id].push_back(
        {{"id", "93-1"}, {"path", "o/r"}, {"committers", {{"$type", "UserGroup"}, {"name", "Developers"}}}});
    s.vcs_processors[project_id].push_back({{"id", "93-2"}, {"path", "o/s"}, {"committers", nullptr}});
  });
  const auto listed = api::list_project_vcs_processors(client, "APP");
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].committers, "Developers");
  EXPECT_EQ(listed[1].committers, "");
  EXPECT_EQ(api::get_project_vcs_processor(client, "APP", "93-1").committers, "Developers");
}

// Values of the wrong JSON type are dropped and leave the defaults: a numeric id, a string
// enabled, a null path, committers given as a string, or a numeric server url. Unknown keys such
// as "extra" are ignored, and input that is not an object gives a default VcsProcessor.
TEST(ParseVcsProcessor, TakesOnlyValuesOfTheRightType) {
  VcsProcessor full;
  full.id = "1";
  full.type = "GiteaChangesProcessor";
  full.enabled = true;
  full.path = "o/r";
  full.branch_specification = "+:*";
  full.committers = "c";
  full.server_url = "https://g";
  full.server_id = "9";
  const std::vector<std::pair<Json, VcsProcessor>> cases = {
      {Json::parse(R"({"id":"1","$type":"GiteaChangesProcessor","enabled":true,"path":"o/r",
          "branchSpecification":"+:*","committers":{"$type":"UserGroup","name":"c"},"server":{"id":"9","url":"https://g"},"extra":1})"),
       full},
      {Json::parse(R"({"id":1,"enabled":"true","path":null,"committers":"c","server":{"url":5}})"),
       VcsProcessor{}},
      {Json::parse(R"({"committers":{"name":null}})"), VcsProcessor{}},
      {Json::array({1}), VcsProcessor{}},
      {Json("text"), VcsProcessor{}},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(api::parse_vcs_processor(value), expected) << value.dump();
}

// Absent optionals are left out, while present ones are written even when empty: path "" appears.
// The server id is nested as {"id": ...}.
TEST(BuildVcsProcessorBody, LeavesOutWhatIsAbsent) {
  EXPECT_EQ(
      api::build_vcs_processor_body(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)
          .dump(),
      "{}");
  EXPECT_EQ(api::build_vcs_processor_body(std::nullopt, std::string("9"), std::string(""), std::nullopt, true)
                .dump(),
            R"({"server":{"id":"9"},"path":"","enabled":true})");
}

}  // namespace
