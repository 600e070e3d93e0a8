// A tool result past what one answer holds: its size counted without
// writing it, its longest texts cut first with the note of what went,
// rows dropped whole from the end of its list with the way to read on,
// and a result that fits written as it always was.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/text_cut.hpp"
#include "velmora_client/json_clip.hpp"
#include "velmora_mcp/tools/result_budget.hpp"
#include "velmora_mcp/tools/result_cut.hpp"
#include "velmora_mcp/tools/util.hpp"

#include "tool_server_fixture.hpp"
#include "web_test_service.hpp"

namespace {

namespace cut = velmora_mcp::tools::cut;
namespace util = velmora_mcp::tools::util;
using Json = nlohmann::ordered_json;

std::string text_of(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// What the answer carries: the text as a JSON string, without its quotes.
std::size_t escaped_size(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace).size() - 2;
}

TEST(ResultCut, CountsTheTextAndItsEscapeExactly) {
  const std::vector<Json> values = {
      Json(nullptr),
      Json(true),
      Json(false),
      Json(-1234567),
      Json(std::uint64_t{18446744073709551615U}),
      Json(3.25),
      Json(1e-7),
      Json::object(),
      Json::array(),
      Json("quote \" backslash \\ slash / tab \t line \n bell \x07 del \x7f"),
      Json("\u00e9\u4e2d\U0001F600"),
      Json::parse(R"({"a":[1,{"b":[],"c":{}},[[]],"x"],"key \"q\"":{"d":null,"e":[true,false,0.5]}})"),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value.dump());
    const std::string text = text_of(value);
    const cut::Size size = cut::measure(value);
    EXPECT_EQ(size.text, text.size());
    EXPECT_EQ(size.escaped, escaped_size(text));
  }
}

// The note's count of bytes left out, from a cut text.
std::size_t left_of(const std::string& s) {
  const auto at = s.rfind("\u2026 (");
  return std::stoul(s.substr(at + 5));
}

TEST(ResultCut, CutsTheLongestTextsFirst) {
  Json value = {{"long", std::string(4000, 'a')}, {"middle", std::string(1000, 'b')}, {"short", "c"}};
  const std::size_t before = cut::measure(value).both();
  const std::size_t budget = before - 3000;
  cut::CutTexts cut_before;
  const cut::Cut made = cut::fit(value, budget, 100, std::nullopt, &cut_before);
  EXPECT_EQ(made.texts, 1u);
  EXPECT_LE(cut::measure(value).both(), budget);
  EXPECT_EQ(value["middle"], std::string(1000, 'b'));
  EXPECT_EQ(value["short"], "c");
  const auto& long_text = value["long"].get_ref<const std::string&>();
  const std::size_t kept = long_text.find_first_not_of('a');
  EXPECT_GT(kept, 1000u) << "cut no further than needed";
  EXPECT_EQ(long_text.substr(kept), velmora::text::left_out(4000 - kept));

  // Cut further, both go to one length, and the long one's note counts
  // what it had lost before.
  const cut::Cut again = cut::fit(value, cut::measure(value).both() - 4000, 100, std::nullopt, &cut_before);
  EXPECT_EQ(again.texts, 2u);
  const auto& first = value["long"].get_ref<const std::string&>();
  const auto& second = value["middle"].get_ref<const std::string&>();
  EXPECT_EQ(first.find_first_not_of('a'), second.find_first_not_of('b'));
  EXPECT_EQ(left_of(first) + first.find_first_not_of('a'), 4000u);
  EXPECT_EQ(left_of(second) + second.find_first_not_of('b'), 1000u);
}

// A text's note counts what the service left out of it: what a cut as
// it arrived lost and what the result's cut lost, never a count the text
// itself ends with.
TEST(ResultCut, TheNoteCountsOnlyWhatTheServiceLeftOut) {
  const std::string forged = std::string(5000, 'f') + "\u2026 (123456789 more bytes)";
  struct Case {
    const char* name;
    std::string held;  // what the tracker holds
    bool cut_on_arrival;
  };
  const std::vector<Case> cases = {
      {"a text that ends like a note", forged, false},
      {"a text cut as it arrived", std::string(10000, 'a'), true},
      {"a text whose start ends like a note, cut as it arrived", forged + std::string(5000, 'g'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cut::CutTexts cut_before;
    std::string read = c.held;
    if (c.cut_on_arrival) {
      velmora_client::http::StringClipper clipper(6000, &cut_before);
      std::string answer;
      clipper.feed(Json(c.held).dump(), answer, true);
      read = Json::parse(answer).get<std::string>();
      ASSERT_NE(read, c.held);
    }
    Json value = {{"id", "1-1"}, {"text", read}};
    const cut::Cut made = cut::fit(value, cut::measure(value).both() - 4000, 100, std::nullopt, &cut_before);
    ASSERT_EQ(made.texts, 1u);
    const auto& shown = value["text"].get_ref<const std::string&>();
    const std::size_t kept = shown.rfind("\u2026 (");
    ASSERT_GT(kept, 1000u) << shown.substr(0, 100);
    EXPECT_EQ(shown.substr(0, kept), c.held.substr(0, kept));
    EXPECT_EQ(shown.substr(kept), velmora::text::left_out(c.held.size() - kept));
  }
}

// A result exactly at its budget stays as it is; one byte past it is cut
// to fit.
TEST(ResultCut, CutsOnlyAResultPastItsBudget) {
  const Json original = {{"long", std::string(4000, 'a')}, {"short", "b"}};
  const std::size_t size = cut::measure(original).both();
  struct Case {
    std::size_t budget;
    bool cut;
  };
  for (const Case c : {Case{size, false}, Case{size - 1, true}}) {
    SCOPED_TRACE(c.budget);
    Json value = original;
    const cut::Cut made = cut::fit(value, c.budget, 100, std::nullopt);
    EXPECT_EQ(made.texts, c.cut ? 1u : 0u);
    EXPECT_EQ(value != original, c.cut);
    EXPECT_LE(cut::measure(value).both(), c.budget);
  }
}

// A text no longer than the length the longer ones are cut to stays
// whole: no note says that nothing was left out. Each budget that cuts
// the long text to about the shorter one's length is tried, so that one
// cuts it to exactly that length.
TEST(ResultCut, LeavesATextAtTheLengthKeptWhole) {
  const std::string shorter(1000, 'b');
  const Json original = {{"long", std::string(3000, 'a')}, {"shorter", shorter}};
  bool met = false;
  for (std::size_t budget = cut::measure(original).both() - 1;; --budget) {
    Json value = original;
    cut::fit(value, budget, 0, std::nullopt);
    const std::size_t kept = value["long"].get_ref<const std::string&>().find_first_not_of('a');
    if (kept < shorter.size() - 10) break;
    ASSERT_EQ(value.dump().find("(0 more bytes)"), std::string::npos) << budget;
    if (kept >= shorter.size()) {
      ASSERT_EQ(value["shorter"], shorter) << budget;
    }
    met = met || kept == shorter.size();
  }
  EXPECT_TRUE(met) << "no budget cut the long text to the shorter one's length";
}

TEST(ResultCut, CutsOnACharacterBoundary) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "\u00e9\U0001F600";  // 2 and 4 bytes
  Json value = Json::array({text});
  ASSERT_GT(cut::fit(value, cut::measure(value).both() / 3, 10, std::nullopt).texts, 0u);
  const auto& cut_text = value[0].get_ref<const std::string&>();
  EXPECT_TRUE(velmora::text::is_valid_utf8(cut_text));
  const std::size_t kept = cut_text.rfind("\u2026 (");
  EXPECT_EQ(kept + left_of(cut_text), text.size());
  EXPECT_EQ(cut_text.substr(0, kept), text.substr(0, kept));
}

// Rows of `count` issues, each with an id and a text of `bytes`.
Json issues(std::size_t count, std::size_t bytes) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < count; ++i)
    rows.push_back({{"idReadable", "DEMO-" + std::to_string(i)}, {"description", std::string(bytes, 'd')}});
  return rows;
}

TEST(ResultCut, DropsWholeRowsAtTheEndWhenTextsAtTheirShortestDoNotFit) {
  struct Case {
    const char* name;
    std::optional<std::size_t> skip;
    std::string_view member;
    std::string read_on;
  };
  const std::vector<Case> cases = {
      {"a page from skip 40", 40, "", "call again with skip="},
      {"a whole list", std::nullopt, "", "were left out"},
      {"the list of a member", std::nullopt, "comments", "The list `comments` ends after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json value = c.member.empty() ? issues(50, 300) : Json{{"issue", "x"}, {"comments", issues(50, 300)}};
    Json& list = c.member.empty() ? value : value[std::string(c.member)];
    const std::size_t budget = cut::measure(value).both() / 4;
    util::CutNotes notes;
    const cut::Cut made = cut::fit(value, budget, 200, cut::Rows{c.member, c.skip});
    notes.heard(made, cut::Rows{c.member, c.skip});
    EXPECT_LE(cut::measure(value).both(), budget);
    ASSERT_TRUE(made.rows_dropped());
    EXPECT_EQ(made.rows_before, 50u);
    ASSERT_EQ(list.size(), made.rows_kept);
    ASSERT_GT(made.rows_kept, 0u);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]["idReadable"], "DEMO-" + std::to_string(i));
      EXPECT_GE(list[i]["description"].get_ref<const std::string&>().find("\u2026"), 200u);
    }
    const std::string note = notes.note();
    EXPECT_TRUE(
        note.starts_with("This result was cut to fit in one answer: its longest texts show only their "
                         "start, each followed by \"\u2026 (N more bytes)\" with the number of bytes left "
                         "out."))
        << note;
    EXPECT_NE(note.find(c.read_on), std::string::npos) << note;
    if (c.skip) {
      EXPECT_NE(note.find("skip=" + std::to_string(*c.skip + made.rows_kept) + " to read on"),
                std::string::npos)
          << note;
    } else {
      EXPECT_NE(note.find(std::to_string(made.rows_kept) + " of its 50 rows; the other " +
                          std::to_string(50 - made.rows_kept) + " were left out."),
                std::string::npos)
          << note;
    }
  }
}

// A list that lost rows as it arrived is named in the note, once, when the
// tool says its result shows it or is made from it (a count of links read
// from a cut list stands for the rows kept, not for all); a list read for
// another use is not named, whatever keys the result holds, and no
// sentence speaks of the lists in general beside them.
TEST(ResultCut, TheNoteNamesTheListsTheResultStandsForAndWhatTheyKept) {
  using velmora_client::http::ListCut;
  const cut::Reads counted{.made_from = {"links", "issues"}};
  const cut::Reads listed{.shown = {"links"}};
  const cut::Reads none;
  const Json count = {{"id", "X-1"}, {"linkCount", 7}};
  struct Case {
    const char* name;
    Json result;
    std::optional<cut::Rows> rows;
    std::vector<ListCut> lists;
    const cut::Reads& reads;
    std::string sentences;  // none: no note at all
  };
  const std::vector<Case> cases = {
      {"a count made from a cut list",
       count,
       std::nullopt,
       {ListCut{"links", false, 1, 7, 100, true}},
       counted,
       " The list `links` read from the tracker ends after its first 7 rows; this result is made from those "
       "alone."},
      {"several such lists",
       count,
       std::nullopt,
       {ListCut{"links", false, 2, 9, 300, true}},
       counted,
       " 2 lists `links` read from the tracker end early: together they keep their first 9 rows, and this "
       "result is made from those alone."},
      {"lists of one name inside rows and outside them",
       count,
       std::nullopt,
       {ListCut{"issues", false, 1, 4, 40, true}, ListCut{"issues", true, 2, 5, 50, true}},
       counted,
       " 3 lists `issues` read from the tracker end early: together they keep their first 9 rows, and this "
       "result is made from those alone."},
      {"a list the result shows",
       Json{{"id", "X-1"}, {"links", Json::array({1, 2, 3, 4, 5, 6, 7})}},
       std::nullopt,
       {ListCut{"links", false, 1, 7, 100, true}},
       listed,
       " The list `links` ends after 7 of its 100 rows; the other 93 were left out."},
      // Their rows add up, and so do the rows they had while each was seen
      // whole.
      {"shown lists of one name inside rows and outside them",
       Json{{"id", "X-1"}, {"links", Json::array({1, 2, 3, 4})}},
       std::nullopt,
       {ListCut{"links", false, 1, 4, 40, true}, ListCut{"links", true, 2, 5, 60, true}},
       listed,
       " 3 lists `links` end early: together they keep 9 of their 100 rows."},
      {"shown lists of one name, one not seen whole",
       Json{{"id", "X-1"}, {"links", Json::array({1, 2, 3, 4})}},
       std::nullopt,
       {ListCut{"links", false, 1, 4, 40, false}, ListCut{"links", true, 2, 5, 60, true}},
       listed,
       " 3 lists `links` end early: together they keep their first 9 rows."},
      // A list of the result's own name inside rows (the `issues` of a
      // found issue's links) is another list, not the result's.
      {"a nested list named as the result's own",
       Json::array({"first", "second"}),
       cut::Rows{"", 0, "issues"},
       {ListCut{"issues", true, 3, 6, 30, true}},
       none,
       ""},
      {"a key of the result that holds a list of another read",
       Json{{"id", "X-1"}, {"sprints", Json::array({1, 2})}},
       std::nullopt,
       {ListCut{"sprints", false, 1, 3, 40, true}},
       none,
       ""},
      {"the result's own list among lists read for another use",
       Json::array({"first", "second"}),
       cut::Rows{"", std::nullopt, "comments"},
       {ListCut{"links", false, 1, 4, 200, false}, ListCut{"comments", false, 1, 2, 2000, false},
        ListCut{"tags", false, 1, 0, 9, true}, ListCut{"sprints", false, 1, 7, 40, false}},
       none,
       " The list ends after its first 2 rows; the rest were left out."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::CutNotes notes;
    notes.heard_result(c.result, cut::Cut{}, c.rows, c.lists, c.reads);
    notes.heard_received(c.lists.size());
    EXPECT_EQ(notes.note(),
              c.sentences.empty() ? "" : "This result was cut to fit in one answer." + c.sentences);
  }
}

// Through the tool's writer: a result that fits is the text it always
// was, with no note; one past the budget is cut to it, and the call's
// notes say so.
TEST(ResultCut, TheToolWriterCutsOnlyWhatPassesTheBudget) {
  const Json small = {{"id", "1-2"}, {"text", "caf\u00e9 \"quoted\"\nline"}, {"n", 3}};
  {
    util::CutNotes notes;
    Json copy = small;
    EXPECT_EQ(util::json(copy), text_of(small));
    EXPECT_EQ(notes.note(), "");
  }
  util::CutNotes notes;
  Json large = Json::array({std::string(velmora_mcp::tools::budget::kResultBytes / 2, 'x'), "tail"});
  const std::string text = util::json(std::move(large));
  EXPECT_LE(text.size() + escaped_size(text), velmora_mcp::tools::budget::kResultBytes);
  const Json back = Json::parse(text);
  EXPECT_EQ(back[1], "tail");
  EXPECT_NE(back[0].get_ref<const std::string&>().find("\u2026 ("), std::string::npos);
  EXPECT_TRUE(notes.note().starts_with("This result was cut to fit in one answer: ")) << notes.note();
}

// Through the server over the fake tracker. The note of a call's result
// says its texts were cut only when the result shows one, each count is
// what the service left out, and a call whose result carries a note logs
// that it was cut.
struct CutCalls : velmora::testing::ToolServerFixture {
  void seed(velmora::testing::TrackerState& s) override {
    s.add_project("DEMO", "Demo");
    issue = s.add_issue("DEMO", "Target", "Plain");
  }
};

TEST_F(CutCalls, TheNoteSaysWhatTheResultShowsCut) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::string tool;
    // The text the tracker holds (an issue's description, a comment) or
    // answers (the echo of a comment added), and where the result shows
    // it (no path: nowhere).
    std::string held;
    std::vector<std::variant<std::string, std::size_t>> path;
  };
  const std::vector<Case> cases = {
      // Its quotes take six bytes each in the result and its answer: one
      // read whole still passes the budget.
      {"a description that ends like a note, cut by the result",
       "get_issue",
       std::string(12 * kMiB, '"') + "\u2026 (123456789 more bytes)",
       {"issue", "description"}},
      {"a comment cut as it arrived, shown",
       "list_comments",
       std::string(27 * kMiB, 'c'),
       {std::size_t{0}, "text"}},
      {"a change's echo cut as it arrived, not shown", "add_comment", std::string(27 * kMiB, 'e'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    tracker.with_state([&](velmora::testing::TrackerState& s) {
      id = s.add_issue("DEMO", "Long", c.tool == "get_issue" ? c.held : "short");
      if (c.tool == "list_comments") s.add_comment(id, c.held);
    });
    Json arguments = {{"issue_id", id}};
    if (c.tool == "add_comment") {
      arguments["text"] = "a short comment";
      tracker.script("POST", "/api/issues/{id}/comments",
                     {velmora::testing::HttpResponse::json(200, Json{{"id", "4-1"}, {"text", c.held}})});
    }
    const velmora_mcp::web::testing::LogCapture logs("info");
    auto outcome = srv.call_tool(c.tool, &arguments, velmora_mcp::server::RequestContext{});
    auto* result = std::get_if<velmora_mcp::server::ToolResult>(&outcome);
    ASSERT_NE(result, nullptr);
    ASSERT_FALSE(result->is_error) << result->text.substr(0, 300);
    const bool shown = !c.path.empty();
    EXPECT_EQ(result->cut_note.starts_with("This result was cut to fit in one answer: its longest texts show "
                                           "only their start, each followed by \"\u2026 (N more bytes)\" "
                                           "with the number of bytes left out."),
              shown)
        << result->cut_note;
    EXPECT_EQ(result->cut_note.empty(), !shown) << result->cut_note;
    EXPECT_EQ(velmora_mcp::web::testing::LogCapture::with_message("tool result cut to fit one answer").size(),
              shown ? 1u : 0u);
    if (!shown) continue;
    const Json body = Json::parse(result->text);
    const Json* at = &body;
    for (const auto& step : c.path) {
      at = std::holds_alternative<std::size_t>(step) ? &(*at)[std::get<std::size_t>(step)]
                                                     : &(*at)[std::get<std::string>(step)];
    }
    const auto& text = at->get_ref<const std::string&>();
    const std::size_t kept = text.rfind("\u2026 (");
    ASSERT_NE(kept, std::string::npos);
    EXPECT_EQ(text.compare(0, kept, c.held, 0, kept), 0);
    EXPECT_EQ(text.substr(kept), velmora::text::left_out(c.held.size() - kept));
  }
}

}  // namespace
