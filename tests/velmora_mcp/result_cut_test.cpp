// A tool result past what one answer holds: its size counted without
// writing it, its longest texts cut first with the note of what went,
// rows dropped whole from the end of its list with the way to read on,
// and a result that fits written as it always was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "velmora_mcp/tools/result_budget.hpp"
#include "velmora_mcp/tools/result_cut.hpp"
#include "velmora_mcp/tools/util.hpp"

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
  const cut::Cut made = cut::fit(value, budget, 100, std::nullopt);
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
  const cut::Cut again = cut::fit(value, cut::measure(value).both() - 4000, 100, std::nullopt);
  EXPECT_EQ(again.texts, 2u);
  const auto& first = value["long"].get_ref<const std::string&>();
  const auto& second = value["middle"].get_ref<const std::string&>();
  EXPECT_EQ(first.find_first_not_of('a'), second.find_first_not_of('b'));
  EXPECT_EQ(left_of(first) + first.find_first_not_of('a'), 4000u);
  EXPECT_EQ(left_of(second) + second.find_first_not_of('b'), 1000u);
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

}  // namespace
