#include "velmora_client/api/links.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>

#include "common/log.hpp"
#include "common/memory_account.hpp"
#include "support/counting_account.hpp"
#include "support/fake_tracker.hpp"
#include "support/sanitized_build.hpp"
#include "velmora_client/api/inspect.hpp"
#include "velmora_client/api/verb_list.hpp"

namespace {

using velmora::testing::FakeTracker;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora::testing::json_body;
using velmora::testing::TrackerState;
using velmora_client::api::ApiError;
using velmora_client::client::Client;
using velmora_client::models::IssueLink;
using velmora_client::models::IssueLinkSummary;
using velmora_client::models::IssueLinkType;

IssueLinkType type(std::string name, std::optional<std::string> out, std::optional<std::string> in,
                   std::optional<std::string> localized = std::nullopt) {
  return IssueLinkType{std::move(name), std::move(localized), std::move(out), std::move(in), true};
}

IssueLink slot(std::string id, std::optional<std::string> direction, IssueLinkType link_type) {
  return IssueLink{std::move(id), std::move(direction), std::move(link_type), std::nullopt, {}};
}

// Slots of a typical issue, in the tracker's order.
std::vector<IssueLink> sample_slots() {
  const auto depend = type("Depend", "depends on", "is required for");
  return {
      slot("dep-out", "OUTWARD", depend),
      slot("dep-in", "INWARD", depend),
      slot("rel", "BOTH", type("Relates", "relates to", "relates to")),
      slot("sub", std::nullopt, type("Subtask", "parent for", "subtask of", "Sous-tâche")),
      slot("dup-in", "INWARD", type("Duplicate", "duplicates", "is duplicated by")),
      slot("named", "OUTWARD", type("depends on", "blocks", "is blocked by")),
      slot("emptyname", "OUTWARD", type("", "", std::nullopt)),
      slot("unicode", "OUTWARD", type("Ünicode", "Ärgert", std::nullopt)),
  };
}

struct ResolveCase {
  const char* requested;
  const char* slot;  // nullptr: none
};

class ResolveLinkSlot : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveLinkSlot, PicksTheDesignatedSlot) {
  const auto slots = sample_slots();
  const IssueLink* found = velmora_client::api::resolve_link_slot(slots, GetParam().requested);
  if (GetParam().slot == nullptr) {
    EXPECT_EQ(found, nullptr) << found->id;
  } else {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, GetParam().slot);
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, ResolveLinkSlot,
                         ::testing::Values(
                             // own verb, ASCII case folded, Unicode blanks trimmed
                             ResolveCase{"  DEPENDS On\u00a0", "dep-out"},
                             // an inward slot's own verb wins over the earlier outward slot's other verb
                             ResolveCase{"is required for", "dep-in"},
                             ResolveCase{"relates to", "rel"},      // BOTH: sourceToTarget is the own verb
                             ResolveCase{"parent for", "sub"},      // no direction: sourceToTarget
                             ResolveCase{"subtask of", "sub"},      // second pass: the type's other verb
                             ResolveCase{"duplicates", "dup-in"},   // second pass on an inward slot
                             ResolveCase{"depend", "dep-out"},      // type name: first slot of the type
                             ResolveCase{"SOUS-TÂCHE", nullptr},    // localized name: â and Â are not folded
                             ResolveCase{"sous-Tâche", "sub"},      // localized name, ASCII letters folded
                             ResolveCase{"depends on", "dep-out"},  // a verb beats another type's name
                             ResolveCase{"ärgert", nullptr},        // non-ASCII letters compare exactly
                             ResolveCase{"Ärgert", "unicode"},
                             ResolveCase{"  ", "emptyname"},  // empty matches only an empty type name
                             ResolveCase{"depends", nullptr}));

TEST(ResolveLinkSlotEmpty, NoSlotsNoMatch) {
  EXPECT_EQ(velmora_client::api::resolve_link_slot({}, "depends on"), nullptr);
  EXPECT_EQ(velmora_client::api::resolve_link_slot({}, ""), nullptr);
}

TEST(LinkSlotNotFound, ListsEveryVerbOnceSortedBytewise) {
  const ApiError e = velmora_client::api::link_slot_not_found(" Blocks ", sample_slots());
  EXPECT_EQ(e.kind, ApiError::Kind::Invalid);
  EXPECT_STREQ(
      e.what(),
      "link type ' Blocks ' not found; available verbs: blocks, depends on, duplicates, is blocked by, "
      "is duplicated by, is required for, parent for, relates to, subtask of, Ärgert");
  // Capitals sort first
  const auto capital =
      velmora_client::api::link_slot_not_found("x", {slot("a", "OUTWARD", type("T", "b", "A"))});
  EXPECT_STREQ(capital.what(), "link type 'x' not found; available verbs: A, b");
  EXPECT_STREQ(velmora_client::api::link_slot_not_found("x", {}).what(),
               "link type 'x' not found; available verbs: (none)");
}

// The fake tracker with a directed "Depend" type and an undirected "Relates".
struct Links : ::testing::Test {
  FakeTracker tracker;
  Client client{tracker.base_url(), tracker.token()};
  std::string depend;
  std::string relates;
  Links() {
    tracker.with_state([&](TrackerState& s) {
      depend = s.add_link_type("Depend", "depends on", "is required for");
      relates = s.add_link_type("Relates", "relates to", "relates to", false);
    });
  }
};

TEST_F(Links, ListsLinkTypesPaged) {
  const auto types = velmora_client::api::list_link_types(client);
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0], type("Depend", "depends on", "is required for"));
  EXPECT_FALSE(types[1].directed);
  ASSERT_EQ(tracker.requests().size(), 1u);
  EXPECT_EQ(
      tracker.requests()[0].target,
      "/api/"
      "issueLinkTypes?fields=name,localizedName,sourceToTarget,targetToSource,directed&$top=100&$skip=0");
}

TEST_F(Links, CreateAndDeleteThroughTheResolvedSlot) {
  velmora_client::api::create_link(client, "P-1", "Is Required For", "P-2");
  const auto posts = tracker.requests("POST", "/api/issues/P-1/links/" + depend + "t/issues");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"idReadable":"P-2"})");
  EXPECT_EQ(
      tracker.requests()[0].target,
      "/api/issues/P-1/links?fields=id,direction,linkType(name,localizedName,sourceToTarget,targetToSource,"
      "directed),issues(idReadable,summary)&$top=100&$skip=0");

  EXPECT_EQ(velmora_client::api::list_issue_links(client, "P-1"),
            (std::vector<IssueLinkSummary>{{"Depend", "INWARD", "is required for", {"P-2"}}}));
  EXPECT_EQ(velmora_client::api::list_issue_links(client, "P-2"),
            (std::vector<IssueLinkSummary>{{"Depend", "OUTWARD", "depends on", {"P-1"}}}));

  velmora_client::api::delete_link(client, "P-2", "depends on", "P-1");
  EXPECT_EQ(tracker.requests("DELETE", "/api/issues/P-2/links/" + depend + "s/issues/P-1").size(), 1u);
  EXPECT_TRUE(velmora_client::api::list_issue_links(client, "P-1").empty());
}

TEST_F(Links, UnknownVerbWritesNothing) {
  for (auto op : {&velmora_client::api::create_link, &velmora_client::api::delete_link}) {
    try {
      op(client, "P-1", "blocks", "P-2");
      ADD_FAILURE() << "no error";
    } catch (const ApiError& e) {
      EXPECT_STREQ(e.what(),
                   "link type 'blocks' not found; available verbs: depends on, is required for, relates to");
    }
  }
  for (const auto& r : tracker.requests()) EXPECT_EQ(r.method, "GET");
}

TEST_F(Links, IdsAreEncodedInEveryPath) {
  velmora_client::api::create_link(client, "P 1/é", "relates to", "Q 2");
  velmora_client::api::delete_link(client, "P 1/é", "relates to", "Q 2");
  std::vector<std::string> targets;
  for (const auto& r : tracker.requests())
    targets.push_back(r.method + " " + r.target.substr(0, r.target.find('?')));
  const std::string slot = relates;  // the one "BOTH" slot of an undirected type
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /api/issues/P%201%2F%C3%A9/links",
                         "POST /api/issues/P%201%2F%C3%A9/links/" + slot + "/issues",
                         "GET /api/issues/P%201%2F%C3%A9/links",
                         "DELETE /api/issues/P%201%2F%C3%A9/links/" + slot + "/issues/Q%202",
                     }));
  EXPECT_EQ(json_body(tracker.requests()[1])->at("idReadable"), "Q 2");
}

std::vector<std::string> log_lines;
void capture_log(std::string_view line) {
  log_lines.emplace_back(line);
}

// The tracker documents a slot's link type as nullable: such a slot is left
// out with one warning line, and the issue's other links stay usable.
TEST_F(Links, SlotWithANullLinkTypeIsLeftOutWithAWarning) {
  tracker.with_state([&](TrackerState& s) {
    const std::string hidden = s.add_link_type("Hidden", "hides", "is hidden by");
    s.null_link_types.push_back(hidden);
    s.links.push_back({hidden, "P-1", "P-3"});
    s.links.push_back({depend, "P-1", "P-2"});
  });
  log_lines.clear();
  velmora::log::set_sink(&capture_log);
  velmora::log::configure(
      {*velmora::log::parse_filter("velmora_client::api=warn"), velmora::log::Format::text, false});
  const auto summaries = velmora_client::api::list_issue_links(client, "P-1");
  const std::size_t listed_lines = log_lines.size();
  // The lookup of a slot meets it too.
  velmora_client::api::create_link(client, "P-1", "relates to", "P-4");
  velmora::log::configure({});
  velmora::log::set_sink(nullptr);

  EXPECT_EQ(summaries, (std::vector<IssueLinkSummary>{{"Depend", "OUTWARD", "depends on", {"P-2"}}}));
  ASSERT_EQ(listed_lines, 1u);  // the outward slot; the empty inward one hides nothing
  ASSERT_EQ(log_lines.size(), 2u);
  for (const std::string& line : log_lines) {
    EXPECT_NE(line.find("skipped a link entry whose link type is null"), std::string::npos) << line;
    EXPECT_NE(line.find("P-1"), std::string::npos) << line;
  }

  EXPECT_EQ(tracker.requests("POST", "/api/issues/P-1/links/" + relates + "/issues").size(), 1u);
  // A slot without a type never matches, not even an empty request.
  std::vector<IssueLink> slots = {slot("typed", "OUTWARD", type("", "x", std::nullopt)),
                                  slot("untyped", "OUTWARD", {})};
  slots[1].link_type.reset();
  EXPECT_EQ(velmora_client::api::resolve_link_slot({slots[1]}, " "), nullptr);
  EXPECT_EQ(velmora_client::api::resolve_link_slot(slots, " ")->id, "typed");
  EXPECT_STREQ(velmora_client::api::link_slot_not_found("y", slots).what(),
               "link type 'y' not found; available verbs: x");
}

TEST_F(Links, DotSegmentsAreRefusedBeforeSending) {
  EXPECT_THROW(velmora_client::api::fetch_link_slots(client, ".."), ApiError);
  EXPECT_TRUE(tracker.requests().empty());
}

TEST_F(Links, FailedSlotReadIsTheClientError) {
  tracker.script("GET", "/api/issues/{id}/links",
                 {velmora::testing::tracker_error(404, "Not Found", "no issue")});
  try {
    velmora_client::api::create_link(client, "P-9", "depends on", "P-1");
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, ApiError::Kind::Client);
    EXPECT_EQ(e.client_error->status, 404);
  }
  EXPECT_TRUE(tracker.requests("POST", "/api/issues/P-9/links/" + depend + "s/issues").empty());
}

// The tracker answers 42 elements of a collection read without `$top`: an
// issue's link slots (two per directed type) are read page by page, so the
// types past the first 21 are found too.
TEST_F(Links, SlotsPastTheTrackersDefaultPageAreRead) {
  std::string last;
  tracker.with_state([&](TrackerState& s) {
    s.add_project("P");
    for (int i = 1; i <= 3; ++i) s.add_issue("P", "issue " + std::to_string(i));
    for (int i = 0; i < 30; ++i) {
      last = s.add_link_type(fmt::format("T{}", i), fmt::format("t{} out", i), fmt::format("t{} in", i));
    }
    s.links.push_back({last, "P-1", "P-2"});
  });
  EXPECT_EQ(velmora_client::api::list_issue_links(client, "P-1"),
            (std::vector<IssueLinkSummary>{{"T29", "OUTWARD", "t29 out", {"P-2"}}}));
  const auto inspected = velmora_client::api::inspect_issue(client, "P-1");
  ASSERT_EQ(inspected.links.size(), 3u + 2u * 30u) << ::testing::PrintToString(inspected.warnings);
  EXPECT_EQ(inspected.links.back().link_type->name, "T29");

  velmora_client::api::create_link(client, "P-3", "t29 in", "P-1");
  EXPECT_EQ(tracker.requests("POST", "/api/issues/P-3/links/" + last + "t/issues").size(), 1u);
}

// A link type's name ranks below either verb of any slot: an earlier slot
// whose type is named "Blocks" loses to a later one whose type's other verb
// is "blocks".
TEST_F(Links, ATypesNameRanksBelowAVerbOfALaterSlot) {
  std::string obstructs;
  tracker.with_state([&](TrackerState& s) {
    s.add_link_type("Blocks", "stops", "is stopped by", false);
    obstructs = s.add_link_type("Obstructs", "obstructs", "blocks", false);
  });
  velmora_client::api::create_link(client, "P-1", "blocks", "P-2");
  EXPECT_EQ(tracker.requests("POST", "/api/issues/P-1/links/" + obstructs + "/issues").size(), 1u);
  const auto slots = velmora_client::api::fetch_link_slots(client, "P-1");
  EXPECT_EQ(velmora_client::api::resolve_link_slot(slots, "blocks")->id, obstructs);
}

// "not found" names the distinct verbs of the issue's slots in byte order,
// as the slots arrive in any order, at most 64 KiB of them, then how many
// more distinct verbs there are.
TEST_F(Links, NotFoundNamesAtMost64KiBOfTheVerbsThenHowManyMore) {
  constexpr int kTypes = 200;
  auto verb = [](int i, char side) { return fmt::format("{:03}{} ", i, side) + std::string(1000, 'v'); };
  tracker.with_state([&](TrackerState& s) {
    for (int i = kTypes - 1; i >= 0; --i) s.add_link_type(fmt::format("T{}", i), verb(i, 'a'), verb(i, 'b'));
    // The same verbs again, once most of them are past the bound.
    for (int i = 0; i < kTypes; i += 2) s.add_link_type(fmt::format("U{}", i), verb(i, 'a'), verb(i, 'b'));
    // Short verbs that would fit, but sort after verbs left out.
    s.add_link_type("Zeta", "zeta", "zetas");
  });
  // Verbs of 1,005 bytes, ", " between them: 65 fit in 64 KiB. The others,
  // and the five short verbs, which sort after digits, are counted.
  std::vector<std::string> named;
  for (int i = 0; named.size() < 65; ++i) {
    named.push_back(verb(i, 'a'));
    named.push_back(verb(i, 'b'));
  }
  named.resize(65);
  const std::string expected = fmt::format("link type 'none' not found; available verbs: {}, and {} more",
                                           fmt::join(named, ", "), 2 * kTypes + 5 - 65);
  try {
    velmora_client::api::create_link(client, "P-1", "none", "P-2");
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
  EXPECT_EQ(std::string(velmora_client::api::link_slot_not_found(
                            "none", velmora_client::api::fetch_link_slots(client, "P-1"))
                            .what()),
            expected);
}

// A slot of 300,000 issues is one row of 12 MB: a link made or removed
// through it reads it whole, within a user's part of the service's memory
// (96 MiB), and holds nothing of its issues but their count.
TEST_F(Links, ASlotOfAnyNumberOfIssuesIsReadWithinAUsersMemory) {
  constexpr int kLinked = 300'000;
  tracker.with_state([&](TrackerState& s) {
    s.add_project("P");
    for (int i = 1; i <= 2; ++i) s.add_issue("P", "issue " + std::to_string(i));
  });
  std::string body = fmt::format(
      R"([{{"id":"{0}s","direction":"OUTWARD","linkType":{{"name":"Depend","localizedName":null,)"
      R"("sourceToTarget":"depends on","targetToSource":"is required for","directed":true}},"issues":[]}},)"
      R"({{"id":"{1}","direction":"BOTH","linkType":{{"name":"Relates","localizedName":null,)"
      R"("sourceToTarget":"relates to","targetToSource":"relates to","directed":false}},"issues":[)",
      depend, relates);
  for (int i = 0; i < kLinked; ++i) {
    if (i > 0) body += ',';
    body += fmt::format(R"({{"idReadable":"Q-{}","summary":"linked issue {}"}})", i, i);
  }
  body += "]}]";
  tracker.route("GET", "/api/issues/{id}/links",
                [&](const HttpRequest&) { return HttpResponse::bytes(200, body, "application/json"); });
  for (auto op : {&velmora_client::api::create_link, &velmora_client::api::delete_link}) {
    velmora::testing::CountingAccount account(std::int64_t{96} << 20, velmora::memory::Taken::too_large);
    {
      const velmora::memory::WorkingFor working(&account);
      op(client, "P-1", "relates to", "P-2");
    }
    if (!velmora::testing::kSanitizedBuild) {
      EXPECT_LE(account.peak(), std::int64_t{40} << 20);
    }
  }
  EXPECT_EQ(tracker.requests("POST", "/api/issues/P-1/links/" + relates + "/issues").size(), 1u);
  EXPECT_EQ(tracker.requests("DELETE", "/api/issues/P-1/links/" + relates + "/issues/P-2").size(), 1u);
}

// A link slot whose text is past half of one user's part of the service's
// memory (96 MiB) is weighed holding its text once, however it arrives: a
// link made or removed through it fits the part, where a second copy of
// the slot's text would not.
TEST_F(Links, ASlotPastHalfAUsersPartIsWeighedHoldingItsTextOnce) {
  constexpr std::int64_t kPart = std::int64_t{96} << 20;
  constexpr int kLinked = 300'000;
  tracker.with_state([&](TrackerState& s) {
    s.add_project("P");
    for (int i = 1; i <= 2; ++i) s.add_issue("P", "issue " + std::to_string(i));
  });
  const std::string summary(140, 's');
  std::string body = fmt::format(
      R"([{{"id":"{0}","direction":"BOTH","linkType":{{"name":"Relates","localizedName":null,)"
      R"("sourceToTarget":"relates to","targetToSource":"relates to","directed":false}},"issues":[)",
      relates);
  body.reserve(std::size_t{54} << 20);
  for (int i = 0; i < kLinked; ++i) {
    if (i > 0) body += ',';
    fmt::format_to(std::back_inserter(body), R"({{"idReadable":"Q-{}","summary":"{}"}})", i, summary);
  }
  body += "]}]";
  ASSERT_GT(static_cast<std::int64_t>(body.size()), kPart / 2);
  tracker.route("GET", "/api/issues/{id}/links",
                [&](const HttpRequest&) { return HttpResponse::bytes(200, body, "application/json"); });
  for (auto op : {&velmora_client::api::create_link, &velmora_client::api::delete_link}) {
    velmora::testing::CountingAccount account(kPart, velmora::memory::Taken::too_large);
    {
      const velmora::memory::WorkingFor working(&account);
      op(client, "P-1", "relates to", "P-2");
    }
    if (!velmora::testing::kSanitizedBuild) {
      EXPECT_LE(account.peak(), static_cast<std::int64_t>(body.size() + body.size() / 4));
    }
  }
  EXPECT_EQ(tracker.requests("POST", "/api/issues/P-1/links/" + relates + "/issues").size(), 1u);
  EXPECT_EQ(tracker.requests("DELETE", "/api/issues/P-1/links/" + relates + "/issues/P-2").size(), 1u);
}

// The verbs named fill 64 KiB, ", " between them included, and not one
// byte more: a verb that ends exactly at the bound is named.
TEST(VerbList, NamesVerbsUpToExactly64KiB) {
  constexpr std::size_t kBound = velmora_client::api::VerbList::kNamedVerbBytes;
  static_assert(kBound == 64 * 1024);
  struct Case {
    const char* name;
    std::size_t total;  // the three verbs and two separators
    const char* last_named;
  };
  const Case cases[] = {
      {"exactly 64 KiB", kBound, "c"},
      {"one byte over", kBound + 1, "b"},
      {"two bytes short", kBound - 2, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a(20'000, 'a');
    const std::string b(20'000, 'b');
    const std::string last(c.total - a.size() - b.size() - 4, 'c');
    velmora_client::api::VerbList verbs;
    for (const std::string* verb : {&last, &b, &a}) verbs.add(*verb);
    const std::string listed = verbs.listed();
    if (std::string_view(c.last_named) == "c") {
      EXPECT_EQ(listed, a + ", " + b + ", " + last);
    } else {
      EXPECT_EQ(listed, a + ", " + b + ", and 1 more");
    }
  }
}

// Verbs past those named are counted exactly, each once however often it
// comes, in 8 bytes or so each: 300,000 of them take a few MiB, not a table
// of twice their number.
TEST(VerbList, CountsEveryDistinctVerbPastThoseNamedOnce) {
  constexpr std::size_t kVerbs = 300'000;
  // "w000000": 7 bytes, 9 with its separator; 7,282 of them fill 64 KiB
  // exactly.
  constexpr std::size_t kNamed = 7'282;
  velmora::testing::CountingAccount account;
  std::string listed;
  {
    const velmora::memory::WorkingFor working(&account);
    velmora_client::api::VerbList verbs;
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < kVerbs; ++i) verbs.add(fmt::format("w{:06}", (i * 7'919) % kVerbs));
    }
    listed = verbs.listed();
  }
  EXPECT_TRUE(listed.starts_with("w000000, w000001, ")) << listed.substr(0, 40);
  EXPECT_TRUE(listed.ends_with(fmt::format("w{:06}, and {} more", kNamed - 1, kVerbs - kNamed)))
      << listed.substr(listed.size() - 40);
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LE(account.peak(), static_cast<std::int64_t>(12 * kVerbs + (std::size_t{2} << 20)));
  }
}

// A slot's issues are read as the slots of the whole list read them: an
// issue without its `idReadable` fails the lookup in the words of the
// whole read, and nothing is linked.
TEST_F(Links, ASlotsIssuesAreReadAsTheWholeListReadsThem) {
  tracker.route("GET", "/api/issues/{id}/links", [&](const HttpRequest&) {
    return HttpResponse::bytes(
        200,
        fmt::format(R"([{{"id":"{}","direction":"BOTH","linkType":{{"name":"Relates",)"
                    R"("sourceToTarget":"relates to","targetToSource":"relates to","directed":false}},)"
                    R"("issues":[{{"summary":"no id"}}]}}])",
                    relates),
        "application/json");
  });
  auto failure = [](auto&& read) {
    try {
      read();
    } catch (const ApiError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string whole = failure([&] { velmora_client::api::fetch_link_slots(client, "P-1"); });
  EXPECT_NE(whole.find("missing field `idReadable`"), std::string::npos) << whole;
  EXPECT_EQ(failure([&] { velmora_client::api::create_link(client, "P-1", "relates to", "P-2"); }), whole);
  for (const auto& r : tracker.requests()) EXPECT_EQ(r.method, "GET");
}

// The link types a command names are looked up in the list as the list of
// link types reads it, with its requests, also on a tracker that gives
// every row from `$skip` on.
TEST_F(Links, ALinkTypeIsLookedUpWithTheRequestsOfItsList) {
  tracker.with_state([](TrackerState& s) {
    s.paging.rows_per_answer = std::numeric_limits<std::uint64_t>::max();
    for (int i = 0; i < 148; ++i) s.add_link_type(fmt::format("T{}", i), fmt::format("t{} out", i), "");
  });
  auto skips = [&] {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests()) out.push_back(r.query_param("$skip").value_or(""));
    tracker.clear_requests();
    return out;
  };
  const auto found =
      velmora_client::api::find_link_type(client, [](const IssueLinkType& t) -> std::optional<std::size_t> {
        if (t.name == "T120") return 1;
        if (t.source_to_target == "t130 out") return 0;
        return std::nullopt;
      });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "T130");
  EXPECT_EQ(skips(), (std::vector<std::string>{"0", "150"}));
  EXPECT_EQ(velmora_client::api::list_link_types(client).size(), 150u);
  EXPECT_EQ(skips(), (std::vector<std::string>{"0", "150"}));
}

}  // namespace
