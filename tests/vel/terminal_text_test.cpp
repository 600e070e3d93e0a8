#include "vel/presentation/terminal_text.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vel::presentation {
namespace {

TEST(TerminalText, ShowsControlCharactersInCaretNotation) {
  struct Row {
    std::string text, shown;
  };
  for (const auto& row : std::vector<Row>{
           {"plain\ttext\n", "plain\ttext\n"},
           {"\x1b]0;title\x07", "^[]0;title^G"},
           {"\x1b[2J\x1b[31mred", "^[[2J^[[31mred"},
           {"over\rwrite\b", "over^Mwrite^H"},
           {std::string("nul\0end", 7), "nul^@end"},
           {"del\x7f", "del^?"},
           // C1 controls in UTF-8 (U+009B CSI, U+0085 NEL) and as stray bytes.
           {"\xc2\x9b"
            "2J\xc2\x85",
            "^[[2J^[E"},
           {"a\x9b"
            "b",
            "a^[[b"},
           // Other characters pass, also right after a C2 lead byte.
           {"caf\xc3\xa9 \xc2\xa0nbsp \xe2\x80\xa6 \xf0\x9f\x98\x80",
            "caf\xc3\xa9 \xc2\xa0nbsp \xe2\x80\xa6 \xf0\x9f\x98\x80"},
           // A continuation byte of another character is not a C1 control.
           {"\xe2\x80\x9b", "\xe2\x80\x9b"},
       }) {
    TerminalText filter;
    EXPECT_EQ(filter.filter(row.text) + filter.finish(), row.shown) << row.text;
  }
}

TEST(TerminalText, ACharacterSplitAcrossWritesIsJudgedWhole) {
  TerminalText filter;
  EXPECT_EQ(filter.filter("x\xc2"), "x");
  EXPECT_EQ(filter.filter("\x9b"
                          "1m"),
            "^[[1m");
  EXPECT_EQ(filter.filter("\xc2"), "");
  EXPECT_EQ(filter.filter("\xa9"), "\xc2\xa9");
  EXPECT_EQ(filter.filter("\xc2"), "");
  EXPECT_EQ(filter.finish(), "\xc2");
}

TEST(TerminalStream, FiltersOnlyForATerminal) {
  std::ostringstream target;
  {
    TerminalStream terminal(target, true);
    terminal.stream() << "a\x1b[0m" << '\x07' << "b\xc2";
  }
  EXPECT_EQ(target.str(), "a^[[0m^Gb\xc2");

  std::ostringstream pipe;
  TerminalStream piped(pipe, false);
  EXPECT_EQ(&piped.stream(), &pipe);
}

}  // namespace
}  // namespace vel::presentation
