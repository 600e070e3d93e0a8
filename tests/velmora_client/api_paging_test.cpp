#include "velmora_client/api/paging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>

#include "common/memory_account.hpp"
#include "support/counting_account.hpp"
#include "support/fake_tracker.hpp"
#include "support/sanitized_build.hpp"
#include "velmora_client/api/projects.hpp"
#include "velmora_client/client.hpp"
#include "velmora_client/models/activity.hpp"
#include "velmora_client/models/issue.hpp"

namespace {

using velmora::testing::FakeTracker;
using velmora::testing::HttpRequest;
using velmora::testing::HttpResponse;
using velmora_client::api::ApiError;
using velmora_client::api::fetch_all_pages;
using velmora_client::client::Client;
using velmora_client::client::ClientError;
using velmora_client::models::AgileBoard;
using Json = nlohmann::ordered_json;

constexpr const char* kPath = "/api/things?fields=id,name";

Json rows(int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i)
    out.push_back({{"id", fmt::format("b-{}", i)}, {"name", fmt::format("Board {}", i)}});
  return out;
}

// A fake tracker serving `/api/things`, and a client for it.
struct Paging : ::testing::Test {
  FakeTracker tracker;
  Client client{tracker.base_url(), tracker.token()};

  void serve(velmora::testing::Handler handler) { tracker.route("GET", "/api/things", std::move(handler)); }
  void serve_rows(Json items) {
    serve([items = std::move(items)](const HttpRequest& r) {
      return HttpResponse::json(200, velmora::testing::page_of(items, r));
    });
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests()) out.push_back(r.target);
    return out;
  }
};

std::string page(int skip) {
  return fmt::format("/api/things?fields=id,name&$top=100&$skip={}", skip);
}

struct PageCase {
  int rows;
  std::vector<std::string> targets;
};

struct PagingTable : Paging, ::testing::WithParamInterface<PageCase> {};

TEST_P(PagingTable, ReadsPagesOfAHundredUntilAShortPage) {
  serve_rows(rows(GetParam().rows));
  const auto boards = fetch_all_pages<AgileBoard>(client, kPath);
  ASSERT_EQ(boards.size(), std::size_t(GetParam().rows));
  for (std::size_t i = 0; i < boards.size(); ++i) EXPECT_EQ(boards[i].id, fmt::format("b-{}", i));
  EXPECT_EQ(targets(), GetParam().targets);
}

INSTANTIATE_TEST_SUITE_P(RowCounts, PagingTable,
                         ::testing::Values(PageCase{0, {page(0)}}, PageCase{99, {page(0)}},
                                           PageCase{100, {page(0), page(100)}},
                                           PageCase{250, {page(0), page(100), page(200)}}));

TEST_F(Paging, FailedPageFailsTheWholeReadAndNamesItsUrl) {
  serve([](const HttpRequest& r) {
    if (r.query_param("$skip") == "100") return HttpResponse::json(404, {{"error", "gone"}});
    return HttpResponse::json(200, rows(100));
  });
  try {
    fetch_all_pages<Json>(client, kPath);
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    ASSERT_EQ(e.kind, ApiError::Kind::Client);
    EXPECT_EQ(e.client_error->status, 404);
    EXPECT_TRUE(e.client_error->url.ends_with("&$top=100&$skip=100")) << e.client_error->url;
  }
}

TEST_F(Paging, AnswerThatIsNotAListIsADecodeFailure) {
  serve([](const HttpRequest&) { return HttpResponse::json(200, {{"id", "x"}}); });
  try {
    fetch_all_pages<Json>(client, kPath);
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    ASSERT_EQ(e.kind, ApiError::Kind::Client);
    EXPECT_EQ(e.client_error->kind, ClientError::Kind::Decode);
  }
}

TEST_F(Paging, StopsWhenAFullPageAddsNothingNew) {
  // A tracker that ignores $skip answers the first page again and again.
  serve([](const HttpRequest&) { return HttpResponse::json(200, rows(100)); });
  EXPECT_EQ(Json(fetch_all_pages<Json>(client, kPath)), rows(100));
  EXPECT_EQ(targets(), (std::vector<std::string>{page(0), page(100)}));
}

TEST_F(Paging, TrackerIgnoringTopIsReadOnce) {
  serve([](const HttpRequest&) { return HttpResponse::json(200, rows(250)); });
  EXPECT_EQ(Json(fetch_all_pages<Json>(client, kPath)), rows(250));
  EXPECT_EQ(tracker.requests().size(), 2u);
}

TEST_F(Paging, PageSizeZeroIsRefusedBeforeAnyRequest) {
  serve_rows(rows(3));
  EXPECT_THROW(velmora_client::api::fetch_pages<Json>(client, kPath, 0), ApiError);
  EXPECT_TRUE(tracker.requests().empty());
  EXPECT_EQ(velmora_client::api::fetch_pages<Json>(client, kPath, 2).size(), 3u);
  EXPECT_EQ(targets().back(), "/api/things?fields=id,name&$top=2&$skip=2");
}

// A row read on an earlier page (the list moved between two pages) is kept
// once.
TEST_F(Paging, ARowReadOnAnEarlierPageIsKeptOnce) {
  serve([](const HttpRequest& r) {
    // Something was added in front after the first page: the second one
    // starts one row early.
    Json all = rows(150);
    const auto skip = std::stoul(r.query_param("$skip").value_or("0"));
    Json page = Json::array();
    for (std::size_t i = skip == 0 ? 0 : skip - 1; i < all.size() && page.size() < 100; ++i)
      page.push_back(all[i]);
    return HttpResponse::json(200, page);
  });
  const auto boards = fetch_all_pages<AgileBoard>(client, kPath);
  ASSERT_EQ(boards.size(), 150u);
  EXPECT_EQ(boards[99].id, "b-99");
  EXPECT_EQ(boards[100].id, "b-100");
}

// The one paging loop, over a page source that records what it was asked.
struct Source {
  std::vector<Json> pages;  // answered in turn, then empty pages
  std::vector<std::pair<std::size_t, std::size_t>> asked{};
  std::vector<Json> operator()(std::size_t top, std::size_t skip) {
    asked.emplace_back(top, skip);
    const std::size_t n = asked.size() - 1;
    std::vector<Json> page;
    if (n < pages.size())
      for (const auto& row : pages[n]) page.push_back(row);
    return page;
  }
};

Json ids(std::vector<const char*> list) {
  Json out = Json::array();
  for (const char* id : list) out.push_back({{"id", id}});
  return out;
}

TEST(ReadPages, StopsOnAPageThatAddsNothingAndKeepsEachIdOnce) {
  using velmora_client::api::PagePlan;
  using velmora_client::api::PageRead;
  using velmora_client::api::read_pages;
  using Asked = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* name;
    std::vector<Json> pages;
    PagePlan plan;
    Json rows;
    Asked asked;
    std::vector<std::size_t> added;
  };
  const Json repeated = Json::array({{{"text", "same"}}, {{"text", "same"}}});
  const Case cases[] = {
      {"a short page ends the read",
       {ids({"a", "b"}), ids({"c"})},
       {2},
       ids({"a", "b", "c"}),
       {{2, 0}, {2, 2}},
       {2, 1}},
      {"a tracker ignoring $skip",
       {ids({"a", "b"}), ids({"a", "b"})},
       {2},
       ids({"a", "b"}),
       {{2, 0}, {2, 2}},
       {2, 0}},
      {"overlapping pages",
       {ids({"a", "b"}), ids({"b", "c"}), ids({})},
       {2},
       ids({"a", "b", "c"}),
       {{2, 0}, {2, 2}, {2, 4}},
       {2, 1, 0}},
      {"an id twice on one page", {ids({"a", "a", "b"})}, {5}, ids({"a", "b"}), {{5, 0}}, {2}},
      {"rows without an id are kept alike", {repeated, repeated}, {2}, repeated, {{2, 0}, {2, 2}}, {2, 0}},
      {"from a first skip", {ids({"x"})}, {3, 7}, ids({"x"}), {{3, 7}}, {1}},
      {"up to a limit",
       {ids({"a", "b"}), ids({"c", "d"})},
       {2, 0, 3},
       ids({"a", "b", "c"}),
       {{2, 0}, {2, 2}},
       {2, 2}},
  };
  for (const Case& c : cases) {
    Source source{c.pages};
    std::vector<std::size_t> added;
    const auto got =
        read_pages<Json>(std::ref(source), c.plan, [&](std::span<Json> rows, const PageRead& page) {
          EXPECT_EQ(rows.size(), page.added) << c.name;
          added.push_back(page.added);
        });
    EXPECT_EQ(Json(got), c.rows) << c.name;
    EXPECT_EQ(source.asked, c.asked) << c.name;
    EXPECT_EQ(added, c.added) << c.name;
  }
  Source never;
  EXPECT_THROW(read_pages<Json>(std::ref(never), PagePlan{0}), ApiError);
  EXPECT_TRUE(never.asked.empty());
}

// Within a call whose answers are cut (a tool call), a lookup reads every
// page of its list whole, with the requests the command line sends, and of
// what it read counts only the row it found; a read used and dropped gives
// its bytes back, while the lists cut in it stay recorded.
TEST_F(Paging, ALookupAndAReadDroppedOnceUsedCountOnlyWhatTheCallKeeps) {
  using velmora_client::client::ClippedAnswers;
  using velmora_client::client::DroppedOnceUsed;
  serve_rows(rows(250));
  // Texts past the first 100 bytes keep 4; lists end at 500 bytes kept.
  const ClippedAnswers clipped(100, 4, 500, 100, 100, 8);
  velmora_client::http::AnswerClip& clip = *ClippedAnswers::current();

  auto board = velmora_client::api::find_row<AgileBoard>(
      client, kPath, [](const AgileBoard& row) { return row.name == "Board 249"; });
  ASSERT_TRUE(board);
  EXPECT_EQ(board->id, "b-249");
  EXPECT_EQ(targets(), (std::vector<std::string>{page(0), page(100), page(200)}));
  EXPECT_EQ(clipped.lists_cut(), 0u);
  EXPECT_EQ(clipped.cut(), 0u);
  // {"id":"b-249","name":"Board 249"}: 33 bytes in three values.
  EXPECT_EQ(clip.kept, 33u + 3 * 8);
  EXPECT_EQ(clip.received, 33u);
  EXPECT_FALSE(velmora_client::api::find_row<Json>(client, kPath, [](const Json&) { return false; }));
  EXPECT_EQ(clip.kept, 33u + 3 * 8);

  {
    DroppedOnceUsed read;
    const auto cut = fetch_all_pages<AgileBoard>(client, kPath);
    EXPECT_LT(cut.size(), 100u);
    EXPECT_GT(clip.kept, 500u);
    read.keep(10, 2);
  }
  EXPECT_EQ(clip.kept, 33u + 3 * 8 + 10 + 2 * 8);
  EXPECT_EQ(clip.received, 33u + 10);
  EXPECT_EQ(clipped.lists_cut(), 1u);
  EXPECT_GT(clipped.cut(), 0u);

  // The first row of the best rank.
  using Rank = std::optional<std::size_t>;
  auto found = [&](auto rank) {
    return velmora_client::api::find_row<AgileBoard>(client, kPath, rank).value_or(AgileBoard{}).id;
  };
  EXPECT_EQ(found([](const AgileBoard& row) { return row.name.ends_with('7'); }), "b-7");
  EXPECT_EQ(found([](const AgileBoard& row) -> Rank {
              if (row.name.ends_with('7')) return 1;
              if (row.name.starts_with("Board 20")) return 0;
              return std::nullopt;
            }),
            "b-20");
}

// Pages of rows answered in turn, then empty pages, and what the step
// after each page was shown.
template <class T>
struct Walked {
  std::vector<T> rows;
  std::vector<std::vector<T>> shown;
  std::size_t asked = 0;
};

template <class T>
Walked<T> walk(const std::vector<std::vector<T>>& pages, const velmora_client::api::PagePlan& plan) {
  Walked<T> walked;
  auto source = [&](std::size_t, std::size_t) {
    const std::size_t n = walked.asked++;
    return n < pages.size() ? pages[n] : std::vector<T>{};
  };
  walked.rows = velmora_client::api::read_pages<T>(
      source, plan, [&](std::span<T> rows, const velmora_client::api::PageRead&) {
        walked.shown.emplace_back(rows.begin(), rows.end());
      });
  return walked;
}

std::vector<Json> id_rows(std::vector<const char*> list) {
  std::vector<Json> out;
  for (const auto& row : ids(std::move(list))) out.push_back(row);
  return out;
}

// The step after a page (an issue search reads each page's sprints there)
// is shown that page's new rows, whatever came before; a row read again
// takes no room of a limited read.
TEST(ReadPages, EachStepIsShownItsPagesNewRowsAndRepeatsTakeNoRoomOfTheLimit) {
  using velmora_client::api::PagePlan;
  struct Case {
    const char* name;
    std::vector<std::vector<Json>> pages;
    PagePlan plan;
    std::vector<Json> rows;
    std::vector<std::vector<Json>> shown;
  };
  const Case cases[] = {
      {"pages after the first",
       {id_rows({"a", "b"}), id_rows({"b", "c"}), id_rows({"d"})},
       {2},
       id_rows({"a", "b", "c", "d"}),
       {id_rows({"a", "b"}), id_rows({"c"}), id_rows({"d"})}},
      {"a limit past a repeated row",
       {id_rows({"a", "b"}), id_rows({"b", "c"}), id_rows({"d", "e"}), id_rows({"f"})},
       {2, 0, 4},
       id_rows({"a", "b", "c", "d"}),
       {id_rows({"a", "b"}), id_rows({"c"}), id_rows({"d", "e"})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked<Json> walked = walk(c.pages, c.plan);
    EXPECT_EQ(walked.rows, c.rows);
    EXPECT_EQ(walked.shown, c.shown);
  }
}

// Rows without an id are told apart by nothing: each is kept as often as
// the tracker sends it (two work items of one day, length and text), on
// one page or across pages, a short last page included. Only a full page
// that brings nothing new ends the read (a tracker ignoring `$skip`).
template <class T>
void expect_each_kept(const T& x, const T& y) {
  struct Case {
    const char* name;
    std::vector<std::vector<T>> pages;
    std::size_t page_size;
    std::vector<T> rows;
    std::size_t asked;
  };
  const Case cases[] = {
      {"alike on one page", {{x, x, y}}, 5, {x, x, y}, 1},
      {"a short last page that repeats a row", {{x, y}, {x}}, 2, {x, y, x}, 2},
      {"a full page of rows read before", {{x, y}, {y, x}, {y}}, 2, {x, y}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked<T> walked = walk(c.pages, velmora_client::api::PagePlan{c.page_size});
    EXPECT_TRUE(walked.rows == c.rows) << walked.rows.size() << " rows";
    EXPECT_EQ(walked.asked, c.asked);
  }
}

TEST(ReadPages, KeepsEveryRowWithoutAnIdAsOftenAsItComes) {
  {
    SCOPED_TRACE("JSON rows");
    expect_each_kept(Json{{"text", "same"}}, Json{{"text", "other"}});
  }
  {
    SCOPED_TRACE("records the codec writes");
    using velmora_client::models::Author;
    using velmora_client::models::WorkDuration;
    using velmora_client::models::WorkItem;
    expect_each_kept(WorkItem{86'400'000, WorkDuration{60, "1h"}, Author{"ann", "Ann"}, "review"},
                     WorkItem{86'400'000, WorkDuration{30, "30m"}, Author{"ann", "Ann"}, "review"});
  }
}

// A lookup weighs each row of its list as it arrives: it holds that row and
// the best one found so far, whatever the list's length and the size of the
// rows it passes, with ids or without.
TEST_F(Paging, ALookupHoldsTheRowUnderWayAndTheBestRowOnly) {
  constexpr std::size_t kRowBytes = 128 * 1024;
  constexpr int kRows = 120;  // a page of 100 rows is 12.5 MiB
  for (const bool with_ids : {true, false}) {
    SCOPED_TRACE(with_ids ? "rows with ids" : "rows without ids");
    Json items = Json::array();
    for (int i = 0; i < kRows; ++i) {
      Json row = {{"name", fmt::format("Board {}", i)}, {"text", std::string(kRowBytes, 'a')}};
      if (with_ids) row["id"] = fmt::format("b-{}", i);
      items.push_back(std::move(row));
    }
    serve_rows(std::move(items));
    tracker.clear_requests();
    velmora::testing::CountingAccount account;
    {
      const velmora::memory::WorkingFor working(&account);
      auto found = velmora_client::api::find_row<Json>(client, kPath, [](const Json& row) {
        const std::string& name = row["name"].get_ref<const std::string&>();
        return name == "Board 7" || name == "Board 110";
      });
      ASSERT_TRUE(found);
      EXPECT_EQ((*found)["name"], "Board 7");
      found.reset();
    }
    EXPECT_EQ(targets(), (std::vector<std::string>{page(0), page(100)}));
    if (!velmora::testing::kSanitizedBuild) {
      EXPECT_LE(account.peak(), static_cast<std::int64_t>(8 * kRowBytes + 2 * velmora::memory::kSlackBytes));
    }
  }
}

// A lookup's list ends where the read of a whole list ends: at a full page
// that brings nothing new (a tracker that ignores `$skip`, or `$top` as
// well), the next page asked after the rows the first one gave.
TEST_F(Paging, ALookupEndsWhereTheReadOfTheWholeListEnds) {
  for (const int rows_per_answer : {100, 250, 1200}) {
    SCOPED_TRACE(rows_per_answer);
    serve([rows_per_answer](const HttpRequest&) { return HttpResponse::json(200, rows(rows_per_answer)); });
    tracker.clear_requests();
    int weighed = 0;
    EXPECT_FALSE(velmora_client::api::find_row<AgileBoard>(client, kPath, [&](const AgileBoard&) {
      ++weighed;
      return false;
    }));
    EXPECT_EQ(targets(), (std::vector<std::string>{page(0), page(rows_per_answer)}));
    // A row of the page before is not weighed again.
    EXPECT_EQ(weighed, rows_per_answer);
  }
}

// An answer that is not a list, or a list that breaks off, fails a lookup
// as it fails the read of the whole list, in the same words.
TEST_F(Paging, ALookupFailsOnAFaultyAnswerInTheWordsOfTheWholeRead) {
  using velmora_client::api::find_row;
  const std::vector<HttpResponse> answers = {
      HttpResponse::json(200, {{"id", "x"}}),
      HttpResponse::html(200, "<!DOCTYPE html><html><body>Sign in</body></html>"),
      HttpResponse::text(200, "all good"),
      HttpResponse::empty(200),
      HttpResponse::bytes(200, "[{\"id\":\"a\",\"name\":\"A\"},\n {\"id\":\"b\"", "application/json"),
      HttpResponse::bytes(200, "[{\"id\":\"a\",\"name\":\"A\"},\n {\"id\":5}]", "application/json"),
  };
  auto failure = [](auto&& read) {
    try {
      read();
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind, ApiError::Kind::Client);
      EXPECT_EQ(e.client_error->kind, ClientError::Kind::Decode);
      return std::string(e.what());
    }
    return std::string("no error");
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.body);
    tracker.script("GET", "/api/things", {answer, answer});
    const std::string whole = failure([&] { fetch_all_pages<AgileBoard>(client, kPath); });
    EXPECT_NE(whole, "no error");
    EXPECT_EQ(failure([&] { find_row<AgileBoard>(client, kPath, [](const AgileBoard&) { return false; }); }),
              whole);
  }
}

// A fake list that hands `per_answer` new rows to every request, for ever;
// past `stop` rows it ends and says so, so that a lookup that never ends
// fails its test rather than hang it.
struct EndlessRows {
  std::size_t per_answer;
  std::size_t stop = velmora_client::api::kListRows + 1000;
  std::size_t handed = 0;
  std::size_t answers = 0;
  void operator()(std::size_t, std::size_t, velmora_client::http::ElementSink& rows) {
    ++answers;
    rows.begin();
    for (std::size_t i = 0; i < per_answer; ++i) {
      if (handed == stop) {
        ADD_FAILURE() << "the lookup read past " << stop << " rows";
        return;
      }
      rows.element(fmt::format(R"({{"id":"r-{}","name":"row"}})", handed));
      ++handed;
    }
  }
};

// A lookup over a list that never ends (pages of new rows for ever, or one
// answer of rows for ever) stops once it has read a million rows, with an
// error that names the list: never "not found".
TEST(LookUp, AListThatNeverEndsEndsTheLookupWithItsError) {
  for (const std::size_t per_answer : {std::size_t{100}, std::numeric_limits<std::size_t>::max()}) {
    EndlessRows source{per_answer};
    auto none = [](const AgileBoard&) { return false; };
    try {
      (void)velmora_client::api::detail::look_up<AgileBoard>(std::ref(source), "things", none);
      ADD_FAILURE() << "the lookup ended";
    } catch (const ApiError& e) {
      EXPECT_STREQ(
          e.what(),
          "the tracker's list 'things' did not end: 1000000 rows were read without reaching its end");
    }
    EXPECT_EQ(source.handed, 1'000'000u);
    EXPECT_EQ(source.answers, per_answer == 100 ? 10'000u : 1u);
  }
}

// A page whose answer starts over (its request sent again after it broke
// off) counts its rows once.
TEST(LookUp, AnAnswerThatStartsOverCountsItsRowsOnce) {
  std::size_t asked = 0;
  auto source = [&](std::size_t, std::size_t, velmora_client::http::ElementSink& rows) {
    auto hand = [&](std::size_t from, std::size_t n) {
      for (std::size_t i = from; i < from + n; ++i)
        rows.element(fmt::format(R"({{"id":"r-{}","name":"row {}"}})", i, i));
    };
    rows.begin();
    if (asked++ == 0) {
      hand(0, 60);
      rows.begin();
      hand(0, 100);
    } else {
      hand(100, 10);
    }
  };
  auto last = [](const AgileBoard& row) { return row.name == "row 109"; };
  const auto found = velmora_client::api::detail::look_up<AgileBoard>(source, "things", last, 150);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "r-109");
  EXPECT_EQ(asked, 2u);
}

// A list as an odd tracker answers it, to a whole read (a page at once)
// and to a lookup (row by row, as text): `answer(top, skip, call)` gives
// the rows of one answer; the `$skip` of every request is recorded. Past
// `stop` it answers nothing, so that a walk that does not stop fails its
// test rather than hang it.
using Answer = std::function<std::vector<Json>(std::size_t top, std::size_t skip, std::size_t call)>;
struct OddList {
  Answer answer;
  std::size_t stop;
  std::vector<std::size_t> skips{};
  std::vector<Json> operator()(std::size_t top, std::size_t skip) {
    EXPECT_EQ(top, 100u);
    skips.push_back(skip);
    if (skip > stop) {
      ADD_FAILURE() << "the walk went on past " << skip << " rows";
      return {};
    }
    return answer(top, skip, skips.size() - 1);
  }
  void operator()(std::size_t top, std::size_t skip, velmora_client::http::ElementSink& rows) {
    const std::vector<Json> page = (*this)(top, skip);
    rows.begin();
    for (const Json& row : page) rows.element(row.dump());
  }
};

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// `n` rows from `from` of a list of `total` projects, "PROJ" at `at`.
std::vector<Json> projects(std::size_t from, std::size_t n, std::size_t total, std::size_t at) {
  std::vector<Json> out;
  for (std::size_t i = from; i < total && i - from < n; ++i)
    out.push_back({{"id", fmt::format("0-{}", i)}, {"shortName", i == at ? "PROJ" : fmt::format("P{}", i)}});
  return out;
}

struct WalkOutcome {
  std::vector<std::size_t> skips;
  bool found = false;
  std::string error;
};

// Whether PROJ is read, by the whole read and by the lookup, and what
// each asked.
std::pair<WalkOutcome, WalkOutcome> walk_both(const Answer& answer, std::size_t bound) {
  using velmora_client::api::PagePlan;
  auto is_proj = [](const Json& row) { return row["shortName"] == "PROJ"; };
  WalkOutcome whole;
  OddList whole_list{answer, bound + 1'000};
  try {
    const auto rows = velmora_client::api::read_pages<Json>(std::ref(whole_list),
                                                            PagePlan{.list = "projects", .bound = bound});
    whole.found = std::any_of(rows.begin(), rows.end(), is_proj);
  } catch (const ApiError& e) {
    whole.error = e.what();
  }
  whole.skips = whole_list.skips;
  WalkOutcome lookup;
  OddList lookup_list{answer, bound + 1'000};
  try {
    lookup.found =
        velmora_client::api::detail::look_up<Json>(std::ref(lookup_list), "projects", is_proj, bound)
            .has_value();
  } catch (const ApiError& e) {
    lookup.error = e.what();
  }
  lookup.skips = lookup_list.skips;
  return {whole, lookup};
}

// A lookup and the whole read of the same list walk it alike, whatever the
// tracker makes of `$top` and `$skip`: each next page starts after the
// rows given so far, so a tracker that gives more rows than asked is read
// once, to its end; a page that brings no row the page before did not
// hold ends the walk (rows known by their ids, whatever else changes in
// them); a list that never ends fails at the row bound.
TEST(ListWalk, ALookupAndTheWholeReadAskTheSamePagesOfAnOddTracker) {
  auto as_asked = [](std::size_t total, std::size_t at) -> Answer {
    return [=](std::size_t top, std::size_t skip, std::size_t) { return projects(skip, top, total, at); };
  };
  auto from_skip = [](std::size_t per_answer, std::size_t total, std::size_t at) -> Answer {
    return [=](std::size_t, std::size_t skip, std::size_t) { return projects(skip, per_answer, total, at); };
  };
  auto first_rows = [](std::size_t per_answer, std::size_t at) -> Answer {
    return [=](std::size_t, std::size_t, std::size_t) { return projects(0, per_answer, per_answer, at); };
  };
  const Answer changing = [](std::size_t top, std::size_t, std::size_t call) {
    std::vector<Json> rows = projects(0, top, top, kNone);
    for (Json& row : rows) row["updated"] = call;
    return rows;
  };
  // Past the keys a walk keeps of a page: the second answer takes the first
  // row out and brings one new, PROJ; the third answers the same again.
  const Answer shifting = [](std::size_t, std::size_t, std::size_t call) {
    return projects(call == 0 ? 0 : 1, 66'000, 66'001, 66'000);
  };
  std::vector<std::size_t> thousands;
  for (std::size_t skip = 0; skip <= 150'000; skip += 1'000) thousands.push_back(skip);
  std::vector<std::size_t> hundreds;
  for (std::size_t skip = 0; skip < 1'000; skip += 100) hundreds.push_back(skip);
  struct Case {
    const char* name;
    Answer answer;
    std::vector<std::size_t> skips;
    bool found;
    std::string error = "";
    std::size_t bound = velmora_client::api::kListRows;
  };
  const Case cases[] = {
      {"exactly a hundred rows", as_asked(100, 42), {0, 100}, true},
      {"a short page", as_asked(60, 70), {0}, false},
      {"every row from $skip on", from_skip(kNone, 20'000, 15'000), {0, 20'000}, true},
      {"pages of 1,000 rows from $skip", from_skip(1'000, 150'000, 120'000), thousands, true},
      {"$skip ignored", first_rows(100, 7), {0, 100}, true},
      {"$skip and $top ignored", first_rows(250, 249), {0, 250}, true},
      {"$skip ignored, a field changing at every answer", changing, {0, 100}, false, "", 10'000},
      {"$skip and $top ignored past the keys kept", first_rows(66'000, 65'999), {0, 66'000}, true},
      {"past the keys kept, one row out and one new", shifting, {0, 66'000, 132'000}, true},
      {"new rows for ever", from_skip(100, kNone, kNone), hundreds, false,
       "the tracker's list 'projects' did not end: 1000 rows were read without reaching its end", 1'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [whole, lookup] = walk_both(c.answer, c.bound);
    EXPECT_EQ(lookup.skips, c.skips);
    EXPECT_EQ(whole.skips, c.skips);
    EXPECT_EQ(lookup.found, c.found);
    EXPECT_EQ(whole.found, c.found);
    EXPECT_EQ(lookup.error, c.error);
    EXPECT_EQ(whole.error, c.error);
  }
}

// A whole read of a list that never ends stops where a lookup does, at a
// million rows, with the same error, rather than grow for ever.
TEST(ReadPages, AListThatNeverEndsFailsAtTheRowBound) {
  std::size_t asked = 0;
  auto endless = [&](std::size_t top, std::size_t skip) {
    ++asked;
    // Numbers: rows without an id, each one new, 16 bytes kept. Past the
    // bound the list ends, so that a read that does not stop fails its
    // test rather than take the machine's memory.
    std::vector<Json> page;
    if (skip > velmora_client::api::kListRows) {
      ADD_FAILURE() << "the read went on past " << skip << " rows";
      return page;
    }
    for (std::size_t i = 0; i < top; ++i) page.emplace_back(skip + i);
    return page;
  };
  try {
    (void)velmora_client::api::read_pages<Json>(endless, velmora_client::api::PagePlan{.list = "things"});
    ADD_FAILURE() << "the read ended";
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(),
                 "the tracker's list 'things' did not end: 1000000 rows were read without reaching its end");
  }
  EXPECT_EQ(asked, 10'000u);
}

// A lookup keeps of the rows it passed the keys of the page before, as far
// as a bound: an answer of 300,000 rows costs it the keys of 65,536.
TEST(LookUp, ItsPeakDoesNotGrowWithTheLengthOfAPage) {
  auto peak_of = [](std::size_t rows) {
    auto source = [rows](std::size_t, std::size_t skip, velmora_client::http::ElementSink& sink) {
      sink.begin();
      for (std::size_t i = skip; i < rows; ++i)
        sink.element(fmt::format(R"({{"id":"r-{}","name":"row"}})", i));
    };
    auto none = [](const AgileBoard&) { return false; };
    velmora::testing::CountingAccount account;
    {
      const velmora::memory::WorkingFor working(&account);
      EXPECT_FALSE(velmora_client::api::detail::look_up<AgileBoard>(source, "things", none));
    }
    return account.peak();
  };
  const std::int64_t long_page = peak_of(300'000);
  if (!velmora::testing::kSanitizedBuild) {
    // The keys of a page, 512 KiB at most, and those of the next while
    // their room grows.
    EXPECT_LE(long_page, (std::int64_t{3} << 19) + 2 * velmora::memory::kSlackBytes);
  }
}

// A tracker that ignores `$skip` answers the same rows again, one of them
// changed (an issue updated between two answers): a row is known by its
// id, so the lookup says "not found" after two pages.
TEST_F(Paging, ARowIsKnownByItsIdWhateverElseChanges) {
  int answers = 0;
  serve([&](const HttpRequest&) {
    Json page = rows(100);
    page[3]["name"] = fmt::format("Board 3, answer {}", answers++);
    return HttpResponse::json(200, page);
  });
  EXPECT_FALSE(velmora_client::api::find_row<Json>(client, kPath, [](const Json&) { return false; }));
  EXPECT_EQ(targets(), (std::vector<std::string>{page(0), page(100)}));
  tracker.clear_requests();
  EXPECT_EQ(fetch_all_pages<Json>(client, kPath).size(), 100u);
  EXPECT_EQ(targets(), (std::vector<std::string>{page(0), page(100)}));
}

// A tracker that gives every row from `$skip` on, whatever `$top` asks:
// the lookup of a project and the list of projects read it once, with the
// same two requests.
TEST(OddTracker, AProjectIsFoundInTheRowsFromSkipAsTheListReadsThem) {
  FakeTracker tracker;
  const Client client{tracker.base_url(), tracker.token()};
  tracker.with_state([](velmora::testing::TrackerState& s) {
    s.paging.rows_per_answer = std::numeric_limits<std::uint64_t>::max();
    for (int i = 0; i < 20'000; ++i) {
      velmora::testing::FakeProject project;
      project.id = fmt::format("0-{}", i);
      project.short_name = i == 15'000 ? "PROJ" : fmt::format("P{}", i);
      project.name = project.short_name;
      project.leader = nullptr;
      s.projects.push_back(std::move(project));
    }
  });
  auto skips = [&] {
    std::vector<std::string> out;
    for (const auto& r : tracker.requests()) out.push_back(r.query_param("$skip").value_or(""));
    tracker.clear_requests();
    return out;
  };
  EXPECT_EQ(velmora_client::api::get_project(client, "PROJ").id, "0-15000");
  EXPECT_EQ(skips(), (std::vector<std::string>{"0", "20000"}));
  EXPECT_EQ(velmora_client::api::list_projects(client).size(), 20'000u);
  EXPECT_EQ(skips(), (std::vector<std::string>{"0", "20000"}));
}

}  // namespace
