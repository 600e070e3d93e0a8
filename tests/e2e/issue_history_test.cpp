// `vel issue history` against the stateful fake tracker: the activity
// request (categories, bounds, pages), the text rendering and JSON.

#include <gtest/gtest.h>

#include <memory>

#include "e2e/tracker_cli.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;

// The activity list of the single seeded issue, ABC-1.
constexpr const char* kActivities = "/api/issues/ABC-1/activities";

class IssueHistory : public IssueE2E {
 protected:
  IssueHistory() {
    tracker.with_state([](TrackerState& s) {
      s.add_project("ABC");
      s.add_issue("ABC", "First");
    });
  }
  // Timestamps start at a fixed base and step by 60,000 ms, one minute per activity, so each
  // record is distinct and ordered.
  void add_activities(int count, const std::string& category = "CommentsCategory") {
    tracker.with_state([&](TrackerState& s) {
      for (int i = 0; i < count; ++i) s.add_activity("ABC-1", category, 1767225600000 + i * 60000);
    });
  }
  std::vector<HttpRequest> reads() const { return tracker.requests("GET", kActivities); }
};

TEST_F(IssueHistory, DefaultCategoriesOnePageAndTheTextForm) {
  tracker.with_state([](TrackerState& s) {
    s.add_activity("ABC-1", "CustomFieldCategory", 1767225600000);
    // The record just added for ABC-1. Its author, field and changes are filled in by hand.
    auto& row = s.activities["ABC-1"].back();
    row["author"] = {{"login", "jdoe"}, {"fullName", "Jane Doe"}};
    row["field"] = {{"name", "State"}, {"customField", {{"name", "State"}}}};
    row["removed"] = Json::array({{{"name", "Open"}}});
    row["added"] = Json::array({{{"name", "Fixed"}, {"localizedName", "Behoben"}}});
  });
  auto r = vel({"issue", "history", "ABC-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // For added values the localized name is shown in place of the plain name. The removed value has
  // only a name, so that name is shown.
  EXPECT_EQ(
      r.out,
      "Activity history for ABC-1 (1 entries):\n\n"
      "  2026-01-01 00:00 Jane Doe                  CustomFieldCategory    State          Open -> Behoben\n");
  ASSERT_EQ(reads().size(), 1u);
  // The default categories are sent comma-joined, with each comma encoded as %2C, followed by the
  // first page of 100.
  EXPECT_EQ(reads()[0].query,
            "fields=id,timestamp,author(login,fullName),category(id),field(name,customField(name)),"
            "added(name,id,localizedName,shortName,text),removed(name,id,localizedName,shortName,text)"
            "&categories=IssueCreatedCategory%2CCustomFieldCategory%2CSummaryCategory%2CDescriptionCategory"
            "%2CProjectCategory%2CCommentsCategory%2CLinksCategory%2CTagsCategory%2CSprintCategory"
            "%2CAttachmentsCategory%2CWorkItemCategory&$top=100&$skip=0");
}

// A move to another project is an activity of the tracker's
// `ProjectCategory`: the default set shows it.
TEST_F(IssueHistory, DefaultCategoriesShowAProjectMove) {
  add_activities(1, "ProjectCategory");
  auto r = vel({"issue", "history", "ABC-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("(1 entries)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ProjectCategory"), std::string::npos) << r.out;
  auto help = vel({"issue", "history", "--help"});
  // The help text names the category as ProjectCategory. A prefixed form must not appear.
  EXPECT_EQ(help.out.find("IssueProjectCategory"), std::string::npos) << help.out;
}

TEST_F(IssueHistory, GivenCategoriesAndDateBoundsAreSentAsTyped) {
  auto r = vel({"issue", "history", "ABC-1", "--category", "CommentsCategory", "--category", "TagsCategory",
                "--since", "2026-01-31", "--until", "2026-02-01"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No activities for ABC-1 in the requested window.\n");
  ASSERT_EQ(reads().size(), 1u);
  const std::string query = reads()[0].query;
  // end is exactly 86,400,000 ms after start, the one day between the two given dates, so each
  // bound is the start of its own day and --until is not widened.
  EXPECT_NE(
      query.find("&categories=CommentsCategory%2CTagsCategory&start=1769817600000&end=1769904000000&$top=100"
                 "&$skip=0"),
      std::string::npos)
      << query;
}

// Paging rule: 100 records are printed by default. Another page is asked for only while the limit
// is not yet reached and the last page was full. With 100 stored, the second page comes back
// empty.
TEST_F(IssueHistory, PagingStopsAtTheLimitOrAtAShortPage) {
  struct Case {
    int stored;
    std::vector<std::string> args;
    std::vector<std::string> skips;
    std::size_t printed;
  } cases[] = {
      {250, {}, {"0"}, 100},
      {250, {"--limit", "150"}, {"0", "100"}, 150},
      {100, {"--limit", "500"}, {"0", "100"}, 100},
      {30, {"--limit", "1"}, {"0"}, 1},
  };
  for (const auto& c : cases) {
    // State is cleared on each pass because all the cases share one fixture.
    tracker.with_state([](TrackerState& s) { s.activities.clear(); });
    add_activities(c.stored);
    tracker.clear_requests();
    std::vector<std::string> args = {"issue", "history", "ABC-1", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vel(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> skips;
    for (const auto& request : reads()) {
      // The page size stays 100 even when --limit is 1, so the limit is applied to the records
      // received.
      EXPECT_EQ(request.query_param("$top"), "100");
      // "?" stands in for a missing $skip, so the mismatch shows up in the failure output.
      skips.push_back(request.query_param("$skip").value_or("?"));
    }
    EXPECT_EQ(skips, c.skips) << c.stored;
    const auto printed = Json::parse(r.out);
    ASSERT_EQ(printed.size(), c.printed) << c.stored;
    EXPECT_EQ(printed[0]["category"]["id"], "CommentsCategory");
  }
}

TEST_F(IssueHistory, JsonWritesTheActivityRecordsOrAnEmptyArray) {
  auto empty = vel({"--quiet", "issue", "history", "ABC-1", "--json"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  // No activities print as an empty JSON array, even under --quiet.
  EXPECT_EQ(empty.out, "[]\n");

  add_activities(1, "TagsCategory");
  auto r = vel({"issue", "history", "ABC-1", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto printed = Json::parse(r.out);
  std::vector<std::string> keys;
  // ordered_json keeps keys in insertion order, so this checks the order the records are printed
  // in.
  for (const auto& item : printed[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "timestamp", "author", "category", "field", "added", "removed"}));
  EXPECT_EQ(printed[0]["timestamp"], 1767225600000);
}

TEST_F(IssueHistory, BadOptionsFailBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--limit", "0"}, "Error: --limit must be at least 1\n"},
      {{"--since", "2026-13-01"},
       "Error: --since\n\nCaused by:\n    expected YYYY-MM-DD, got `2026-13-01`\n"},
      {{"--since", "2026-01-01", "--until", "tomorrow"},
       "Error: --until\n\nCaused by:\n    expected YYYY-MM-DD, got `tomorrow`\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"issue", "history", "ABC-1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vel(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Each bad option is rejected before any request is sent.
  EXPECT_TRUE(tracker.requests().empty());
}

TEST_F(IssueHistory, AFailedLaterPagePrintsNothingButTheError) {
  // A shared counter, so the handler's copy and the test see the same count.
  auto calls = std::make_shared<int>(0);
  tracker.route("GET", kActivities, [calls](const HttpRequest&) {
    // The first call returns a full page of 100, which makes --limit 150 ask for a second page.
    // That second call fails with 404.
    if ((*calls)++ == 0) {
      Json page = Json::array();
      for (int i = 0; i < 100; ++i) {
        page.push_back({{"id", std::to_string(i)}, {"timestamp", 1}, {"category", {{"id", "TagsCategory"}}}});
      }
      return HttpResponse::json(200, page);
    }
    return tracker_error(404, "Not Found", "gone");
  });
  auto r = vel({"issue", "history", "ABC-1", "--limit", "150"});
  EXPECT_EQ(r.exit_code, 1);
  // The 100 records already fetched are not printed, because output happens only after all pages
  // succeed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: list issue activities\n\nCaused by:\n    HTTP 404 from ", 0), 0u) << r.err;
  EXPECT_EQ(*calls, 2);
}

}  // namespace
}  // namespace velmora::testing
