// The cutter of rows in a JSON answer as it arrives: which rows a list
// keeps past the work's bounds, the lists it says lost rows, and that
// neither depends on how the answer was cut into pieces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_client/json_rows.hpp"

namespace {

using velmora_client::http::AnswerClip;
using velmora_client::http::ListCut;
using velmora_client::http::RowCutter;

// One scenario: the cutter's bounds, the byte count the work kept before this answer, the answer
// text, the text it must give and the ListCut entries it must report, compared as name, inner,
// lists, kept, seen and all_seen.
struct Case {
  const char* name;
  std::size_t before;  // what the work kept before this answer
  std::size_t list_bytes;
  std::size_t rows_after;
  std::size_t answer_row_bytes;
  std::size_t value_bytes;
  std::string in;
  std::string out;
  std::vector<ListCut> lists;
};

// Each case feeds one answer through a cutter named "items", the name reported for a top-level
// array; an object answer reports its member lists by key instead. In the third case the first
// row, already under way, is finished but its inner list f is cut to two of three and the second
// row is dropped, so two rows are lost in all.
const std::vector<Case> kCases = {
    {"the answer's list ends at the bound, its spaces kept",
     0,
     6,
     100,
     0,
     0,
     "[10, 20 ,30,40]",
     "[10,20 ]",
     {{"items", false, 1, 2, 4, true}}},
    {"a record's lists take no new row",
     0,
     30,
     100,
     0,
     0,
     R"({"id":"A-1","customFields":[{"name":"a","value":[1,2]},{"name":"b"}],"tags":["x"],"n":1})",
     R"({"id":"A-1","customFields":[{"name":"a","value":[1,2]}],"tags":[],"n":1})",
     {{"customFields", false, 1, 1, 2, true}, {"tags", false, 1, 0, 1, true}}},
    {"a row under way ends, its lists too past the rows after",
     0,
     3,
     6,
     0,
     0,
     R"([{"f":[1,2,3]},{"f":[4]}])",
     R"([{"f":[1,2]}])",
     {{"f", true, 1, 2, 3, true}, {"items", false, 1, 1, 2, true}}},
    {"rows left out whole, whatever their texts hold",
     0,
     5,
     100,
     0,
     0,
     R"(["ab","c]\"[{",{"k":"}"},[[]],5,true])",
     R"(["ab"])",
     {{"items", false, 1, 1, 6, true}}},
    {"an answer after the bound keeps its first rows",
     50,
     10,
     100,
     4,
     0,
     "[1,2,3]",
     "[1,2]",
     {{"items", false, 1, 2, 3, true}}},
    {"which go on past the bound's own rows after, to their own",
     150,
     10,
     100,
     4,
     0,
     "[1,2,3]",
     "[1,2]",
     {{"items", false, 1, 2, 3, true}}},
    {"and none once those of all answers after passed theirs",
     210,
     10,
     100,
     4,
     0,
     "[1,2,3]",
     "[]",
     {{"items", false, 1, 0, 3, true}}},
    {"lists within their bounds untouched",
     0,
     2,
     100,
     0,
     0,
     R"({"a":[],"b":null,"c":"[1,2]"})",
     R"({"a":[],"b":null,"c":"[1,2]"})",
     {}},
    {"each value counts more than its bytes",
     0,
     8,
     100,
     0,
     3,
     "[1,2,3,4]",
     "[1]",
     {{"items", false, 1, 1, 4, true}}},
};

// Runs one case with the answer split at the given offsets, then feeds the remainder; a cut at 0
// or at the end feeds an empty piece. After each piece clip.kept grows by the bytes just written,
// so later pieces see the running total from `before`. Only the bounds and kept are reset, so each
// run needs a fresh AnswerClip or lists and rows_dropped pile up.
std::string fed(const Case& c, const std::vector<std::size_t>& cuts, AnswerClip& clip) {
  clip.list_bytes = c.list_bytes;
  clip.rows_after = c.rows_after;
  clip.answer_row_bytes = c.answer_row_bytes;
  clip.value_bytes = c.value_bytes;
  clip.kept = c.before;
  RowCutter cutter("items");
  std::string out;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    const std::size_t had = out.size();
    cutter.feed(std::string_view(c.in).substr(from, to - from), out, clip);
    clip.kept += out.size() - had;
    from = to;
  };
  for (std::size_t at : cuts) feed(at);
  feed(c.in.size());
  return out;
}

bool same(const ListCut& a, const ListCut& b) {
  return a.name == b.name && a.inner == b.inner && a.lists == b.lists && a.kept == b.kept &&
         a.seen == b.seen && a.all_seen == b.all_seen;
}

TEST(RowCutter, KeepsTheRowsWithinTheBoundsInAnyChunking) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AnswerClip clip;
    EXPECT_EQ(fed(c, {}, clip), c.out);
    // The cut output must still parse as JSON, whatever bound ended it.
    EXPECT_TRUE(nlohmann::json::accept(c.out));
    ASSERT_EQ(clip.lists.size(), c.lists.size());
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < c.lists.size(); ++i) {
      EXPECT_TRUE(same(clip.lists[i], c.lists[i])) << i << ": " << clip.lists[i].name << " kept "
                                                   << clip.lists[i].kept << " of " << clip.lists[i].seen;
      // rows_dropped must equal what the expected lists lost: in the first case 4 seen minus 2
      // kept gives 2.
      dropped += c.lists[i].seen - c.lists[i].kept;
    }
    EXPECT_EQ(clip.rows_dropped, dropped);
    // Split in two at every byte, and one byte at a time.
    for (std::size_t at = 0; at <= c.in.size(); ++at) {
      AnswerClip split;
      ASSERT_EQ(fed(c, {at}, split), c.out) << "split at " << at;
      ASSERT_EQ(split.rows_dropped, dropped) << "split at " << at;
    }
    std::vector<std::size_t> bytes;
    for (std::size_t at = 1; at < c.in.size(); ++at) bytes.push_back(at);
    AnswerClip bytewise;
    EXPECT_EQ(fed(c, bytes, bytewise), c.out);
  }
}

// Lists of one name add up, and a list read page by page that lost rows
// counts the rows of its earlier pages and no longer knows what it had.
TEST(RowCutter, ListsOfOneNameAddUp) {
  AnswerClip clip;
  // The two outer "sprints" entries merge into one: lists 1+1=2, kept 1+0=1, seen 3+2=5; the inner
  // one stays separate.
  clip.heard({"sprints", false, 1, 1, 3, true});
  clip.heard({"sprints", false, 1, 0, 2, true});
  clip.heard({"sprints", true, 1, 4, 5, true});
  clip.heard({"comments", false, 1, 7, 100, true});
  // Adding a later page's 200 rows to both counts gives 207 of 300 and clears all_seen.
  clip.paged_list_ended("comments", 200);
  ASSERT_EQ(clip.lists.size(), 3u);
  EXPECT_TRUE(same(clip.lists[0], {"sprints", false, 2, 1, 5, true}));
  EXPECT_TRUE(same(clip.lists[1], {"sprints", true, 1, 4, 5, true}));
  EXPECT_TRUE(same(clip.lists[2], {"comments", false, 1, 207, 300, false}));
  EXPECT_EQ(clip.lists_cut, 3u);
  EXPECT_EQ(clip.inner_lists_cut, 1u);
}

}  // namespace
