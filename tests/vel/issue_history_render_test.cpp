/*
 * Tests the history subcommand's pure parts. summarize reduces any activity JSON value to one
 * short display string. render writes a heading and one column-aligned line per activity to a
 * stream, showing removed and added values in that reduced form.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "vel/commands/issue/history.hpp"

namespace vel::commands::issue::history {
namespace {

using velmora_client::models::Activity;
using velmora_client::models::ActivityField;
using Json = velmora_client::models::Json;

TEST(HistorySummarize, ReducesValuesToOneShortLine) {
  // The text is 100 x's, a newline and 99 y's. Its summary keeps only the first 57 x's plus "...",
  // so the cut falls before the newline.
  const std::string long_text = fmt::format("{}\n{}", std::string(100, 'x'), std::string(99, 'y'));
  struct Case {
    Json value;
    std::string expected;
  };
  // Null and empty arrays give "-". Objects prefer shortName or localizedName over name, and an
  // empty name defers to text or else gives "-". Other objects fall back to compact JSON, and
  // array elements are joined with ", ". Results longer than 60 characters keep their first 57 and
  // gain "...". For the JSON case, {"id":" plus 50 z's makes exactly 57.
  const Case cases[] = {
      {nullptr, "-"},
      {"New summary", "New summary"},
      {42, "42"},
      {true, "true"},
      {Json::array(), "-"},
      {Json::array({nullptr, nullptr}), ","},
      {Json::array({Json{{"id", "1-2"}}}), R"({"id":"1-2"})"},
      {Json{{"name", "Proj"}, {"shortName", "PRJ"}}, "PRJ"},
      {Json{{"name", "Fixed"}, {"localizedName", "Behoben"}}, "Behoben"},
      {Json{{"name", ""}}, "-"},
      {Json{{"name", ""}, {"text", "a comment"}}, "a comment"},
      {Json::array({Json{{"name", "a"}}, Json{{"name", "b"}}}), "a, b"},
      {Json{{"text", long_text}}, fmt::format("{}...", std::string(57, 'x'))},
      {"   ", ""},
      {Json{{"id", std::string(80, 'z')}}, fmt::format(R"({{"id":"{}...)", std::string(50, 'z'))},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize(c.value), c.expected) << c.value.dump();
}

// A two-byte character follows 56 a's and would straddle the 57-byte cut. The summary therefore
// stops before it, leaving 56 characters ahead of "...".
TEST(HistorySummarize, CutsBeforeAMultiByteCharacter) {
  const std::string text = fmt::format("{}\xC3\xA9tail that is long enough", std::string(56, 'a'));
  EXPECT_EQ(summarize(Json(text)), fmt::format("{}...", std::string(56, 'a')));
}

// With no activities there is no heading, just the single notice line naming the issue.
TEST(HistoryRender, EmptyListPrintsOnlyTheNoActivitiesLine) {
  std::ostringstream out;
  render(out, "ABC-1", {});
  EXPECT_EQ(out.str(), "No activities for ABC-1 in the requested window.\n");
}

// The date is printed unpadded. Author, category and field are padded to 25, 22 and 14 columns,
// each followed by a blank, then "removed -> added" ends the line.
TEST(HistoryRender, PrintsHeadingAndAlignedColumns) {
  Activity changed;
  changed.timestamp = 1767225600000;  // 2026-01-01 00:00 UTC
  changed.author = {"jdoe", "Jane Doe"};
  changed.category.id = "CustomFieldCategory";
  changed.field = ActivityField{"State", std::nullopt};
  changed.removed = Json::array({Json{{"name", "Open"}}});
  changed.added = Json::array({Json{{"name", "Fixed"}}});

  // A zero timestamp prints "unknown-date", an empty author name prints "unknown", and an empty
  // field name prints "-". removed is left unset, so it shows "-".
  Activity created;
  created.timestamp = 0;
  created.author = {"", ""};
  created.category.id = "IssueCreatedCategory";
  created.field = ActivityField{"", std::nullopt};
  created.added = "A new issue";

  // A 30-character name overflows the 25-column author width and keeps its full length, followed
  // by one blank. No field or values are set, so those columns print dashes.
  Activity long_author;
  long_author.timestamp = 1767225660000;
  long_author.author = {"x", std::string(30, 'N')};
  long_author.category.id = "CommentsCategory";

  std::ostringstream out;
  render(out, "ABC-1", {changed, created, long_author});
  EXPECT_EQ(
      out.str(),
      fmt::format(
          "Activity history for ABC-1 (3 entries):\n"
          "\n"
          "  2026-01-01 00:00 Jane Doe                  CustomFieldCategory    State          Open -> Fixed\n"
          "  unknown-date unknown                   IssueCreatedCategory   -              - -> A new issue\n"
          "  2026-01-01 00:01 {} CommentsCategory       -              - -> -\n",
          std::string(30, 'N')));
}

// The heading keeps the word "entries" for a count of one; only the heading's prefix is checked.
TEST(HistoryRender, OneEntryKeepsThePluralWord) {
  Activity one;
  one.timestamp = 1767225600000;
  one.category.id = "TagsCategory";
  std::ostringstream out;
  render(out, "X-9", {one});
  EXPECT_EQ(out.str().rfind("Activity history for X-9 (1 entries):\n\n", 0), 0u);
}

}  // namespace
}  // namespace vel::commands::issue::history
