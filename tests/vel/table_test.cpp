/*
 * Pins the exact text render_table draws: a framed header, a double rule under it, thin rules
 * between data rows, and left-aligned cells padded to the widest entry in terminal columns. Given
 * a width limit, columns shrink and cells wrap at blanks or are cut mid-word, and one test
 * measures every drawn line against the limit.
 */
#include "vel/presentation/table.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace vel::presentation {
namespace {

// With no data rows the double rule is followed directly by the closing frame; the double rule has
// no column joints.
TEST(TableTest, DrawsHeaderOnlyTableWithFullFrame) {
  const Table boards{{"BOARD NAME", "ID"}, {}};
  EXPECT_EQ(render_table(boards),
            "+------------+----+\n"
            "| BOARD NAME | ID |\n"
            "+=================+\n"
            "+------------+----+");
}

TEST(TableTest, SeparatesDataRowsAndLeftAlignsCells) {
  const Table users{{"LOGIN", "FULL NAME", "EMAIL"},
                    {{"alice", "Alice Liddell", "alice@example.com"}, {"bob", "", "b@x.io"}}};
  EXPECT_EQ(render_table(users),
            "+-------+---------------+-------------------+\n"
            "| LOGIN | FULL NAME     | EMAIL             |\n"
            "+===========================================+\n"
            "| alice | Alice Liddell | alice@example.com |\n"
            "|-------+---------------+-------------------|\n"
            "| bob   |               | b@x.io            |\n"
            "+-------+---------------+-------------------+");
}

TEST(TableTest, MeasuresWideAndCombiningCharactersByDisplayWidth) {
  // "日本" takes four columns; "e\u0301" (e with a combining acute) one.
  const Table table{{"NAME", "ID"}, {{"日本", "1"}, {"e\u0301", "2"}}};
  // Padding follows display width, not bytes: the two wide glyphs fill the four-column NAME cell
  // exactly and the combined e gets three spaces.
  EXPECT_EQ(render_table(table),
            "+------+----+\n"
            "| NAME | ID |\n"
            "+===========+\n"
            "| 日本 | 1  |\n"
            "|------+----|\n"
            "| e\u0301    | 2  |\n"
            "+------+----+");
}

TEST(TableTest, LineBreaksInACellStartNewLinesInsideIt) {
  const Table table{{"A", "B"}, {{"one\ntwo", "x"}}};
  // The shorter cell in the row gets blank lines, so every line of the row keeps the frame
  // aligned.
  EXPECT_EQ(render_table(table),
            "+-----+---+\n"
            "| A   | B |\n"
            "+=========+\n"
            "| one | x |\n"
            "| two |   |\n"
            "+-----+---+");
}

TEST(TableTest, NeverWrapsWithoutAWidthLimit) {
  const std::string title(300, 'x');
  const std::string drawn = render_table(Table{{"ID", "Title"}, {{"A-1", title}}});
  EXPECT_NE(drawn.find("| A-1 | " + title + " |"), std::string::npos);
}

TEST(TableTest, FitsColumnsIntoTheWidthAndWrapsLongCellsAtBlanks) {
  const Table table{{"ID", "Title"}, {{"A-1", "the quick brown fox jumps over the lazy dog"}}};
  // At width 30 the borders and padding take seven columns and ID keeps its natural three, leaving
  // twenty for Title, where the text is broken at the last blank that fits.
  const std::string drawn = render_table(table, 30);
  EXPECT_EQ(drawn,
            "+-----+----------------------+\n"
            "| ID  | Title                |\n"
            "+============================+\n"
            "| A-1 | the quick brown fox  |\n"
            "|     | jumps over the lazy  |\n"
            "|     | dog                  |\n"
            "+-----+----------------------+");
}

TEST(TableTest, WrappedTableNeverExceedsTheWidth) {
  const Table table{
      {"#", "ID", "Summary", "Assignee"},
      {{"1", "PROJ-1", "a rather long summary that needs wrapping", "Ann Example"},
       {"2", "PROJ-22", "supercalifragilisticexpialidocious-words-without-blanks", "日本語の名前です"}}};
  // Each line is measured in display columns, including those holding the word without blanks and
  // the wide-character name, which cannot fit whole at these widths.
  for (std::size_t width : {20u, 40u, 60u}) {
    const std::string drawn = render_table(table, width);
    std::size_t start = 0;
    while (start < drawn.size()) {
      std::size_t end = drawn.find('\n', start);
      if (end == std::string::npos) end = drawn.size();
      const std::string line = drawn.substr(start, end - start);
      EXPECT_LE(velmora::text::display_width(line), width) << line;
      start = end + 1;
    }
  }
}

TEST(TableTest, KeepsNaturalWidthsWhenTheTableFits) {
  const Table table{{"A", "B"}, {{"short", "text"}}};
  // 80 columns exceeds the natural width, so the limit must change nothing.
  EXPECT_EQ(render_table(table, 80), render_table(table));
}

TEST(TableTest, CutsWordsLongerThanTheirColumn) {
  const Table table{{"K", "V"}, {{"k", "abcdefghij"}}};
  // Width 15 minus seven columns of borders and padding and the one-column K leaves seven for V,
  // so the ten letters are cut after seven.
  EXPECT_EQ(render_table(table, 15),
            "+---+---------+\n"
            "| K | V       |\n"
            "+=============+\n"
            "| k | abcdefg |\n"
            "|   | hij     |\n"
            "+---+---------+");
}

}  // namespace
}  // namespace vel::presentation
