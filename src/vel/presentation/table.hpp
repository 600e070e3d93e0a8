#pragma once
// The one table printer of the CLI.
//
// Every table is drawn in the same full ASCII style:
//
//   +------+-----+
//   | NAME | ID  |
//   +============+
//   | a    | 1-2 |
//   |------+-----|
//   | b    | 1-3 |
//   +------+-----+
//
// Cells are left-aligned with one blank of padding on each side; widths are
// display widths, so wide (East Asian) characters take two columns. A line
// break inside a cell starts a new line within the cell. Given a maximum
// width, the columns are fitted into it and long cell texts wrap inside
// their cells; without one, nothing wraps and the table is as wide as its
// content.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vel::presentation {

struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// The drawn table, lines separated by "\n", without a final line break.
std::string render_table(const Table& table, std::optional<std::size_t> max_width = std::nullopt);

// Prints the table and a line break. The table is fitted into the terminal's
// width only when standard output is a terminal of known width.
void print_table(std::ostream& out, const Table& table);

}  // namespace vel::presentation
