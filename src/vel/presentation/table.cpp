/*
 * Draws a framed ASCII table from a header and rows of text cells. render_table splits every cell
 * at its line breaks into a grid of lines and measures each column's natural display width. When a
 * maximum width is given and the columns do not fit, fit_widths shrinks them and every cell line
 * is re-wrapped with wrap_line, which cuts over-long words with split_word. rule draws the frame
 * lines and draw_row draws the content lines from the same widths vector, so both must agree that
 * a column costs its content plus two padding blanks and one bar.
 */
#include "vel/presentation/table.hpp"

#include <algorithm>
#include <numeric>
#include <ostream>
#include <string_view>

#include "common/text.hpp"
#include "vel/platform/terminal.hpp"

namespace vel::presentation {

namespace {

using Lines = std::vector<std::string>;

std::size_t width_of(std::string_view s) {
  return velmora::text::display_width(s);
}

// Byte length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // Only lead bytes of well-formed sequences get a length above one; a continuation byte or a lead
  // such as 0xC0, 0xC1 or 0xF5 and above counts as one byte, so the caller always moves forward.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

Lines split_lines(std::string_view text) {
  Lines lines;
  std::size_t start = 0;
  // A text with no line break yields one line, and a trailing break yields an empty last line:
  // "a\n" gives {"a", ""} and "" gives {""}.
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Cuts a word wider than `width` into pieces of at most `width` columns. A
// character wider than the whole column still gets a piece of its own.
Lines split_word(std::string_view word, std::size_t width) {
  Lines pieces;
  std::string piece;
  std::size_t piece_width = 0;
  std::size_t i = 0;
  while (i < word.size()) {
    // The min keeps a sequence cut short at the end of the word from reaching past it.
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(word[i])), word.size() - i);
    const std::string_view ch = word.substr(i, len);
    const std::size_t w = width_of(ch);
    // The !piece.empty() test puts a character wider than the width into a piece of its own. For
    // example, width 1 and a two-column character give a two-column piece instead of an endless
    // loop.
    if (piece_width + w > width && !piece.empty()) {
      pieces.push_back(std::move(piece));
      piece.clear();
      piece_width = 0;
    }
    piece.append(ch);
    piece_width += w;
    i += len;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// Word-wraps one line at blanks; words longer than the width are cut.
Lines wrap_line(std::string_view line, std::size_t width) {
  // A line that fits is kept exactly, repeated blanks included; once it has to wrap, runs of
  // blanks vanish because empty words are skipped.
  if (width_of(line) <= width) return {std::string(line)};
  Lines out;
  std::string current;
  std::size_t current_width = 0;
  std::size_t start = 0;
  // The <= lets the last word be read, whether it follows the final blank or is the whole line;
  // start then passes size() and ends the loop.
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view word = line.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    const std::size_t w = width_of(word);
    // Example: with width 10 and current "abc" (3 columns), the word "defgh" needs 3+1+5=9 and
    // joins the line; a further "ij" would need 12 and so starts a new line.
    const std::size_t needed = current.empty() ? w : current_width + 1 + w;
    if (needed <= width) {
      if (!current.empty()) current += ' ';
      current.append(word);
      current_width = needed;
      continue;
    }
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
    current_width = 0;
    if (w <= width) {
      current.assign(word);
      current_width = w;
      continue;
    }
    // The last piece of a cut word stays open so the next word can join it. The word is never
    // empty here, so pieces has a back().
    Lines pieces = split_word(word, width);
    current = std::move(pieces.back());
    current_width = width_of(current);
    pieces.pop_back();
    for (auto& piece : pieces) out.push_back(std::move(piece));
  }
  // out.empty() keeps one empty line for a line made only of blanks, so a cell never loses a line.
  if (!current.empty() || out.empty()) out.push_back(std::move(current));
  return out;
}

// Content widths (padding and frame excluded) that fit `available` columns:
// columns narrower than an even share keep their natural width, the rest
// share what is left evenly. Every column keeps at least one column.
std::vector<std::size_t> fit_widths(const std::vector<std::size_t>& natural, std::size_t available) {
  const std::size_t count = natural.size();
  // Natural widths that already fit are kept. With no more room than there are columns, every
  // column gets one.
  if (std::accumulate(natural.begin(), natural.end(), std::size_t{0}) <= available) return natural;
  if (available <= count) return std::vector<std::size_t>(count, 1);

  std::vector<bool> fixed(count, false);
  std::size_t remaining = available;
  std::size_t open = count;
  // Each pass fixes every column that fits the current even share; fixing one raises the share for
  // the rest, so passes repeat until nothing changes. Example: natural {4, 20, 30} in 30 columns
  // gives share 10, which fixes the 4. The remaining 26 over two open columns gives a share of 13,
  // which fixes nothing more, so the result is {4, 13, 13}.
  for (bool changed = true; changed && open > 0;) {
    changed = false;
    const std::size_t share = remaining / open;
    for (std::size_t i = 0; i < count; ++i) {
      if (!fixed[i] && natural[i] <= share) {
        fixed[i] = true;
        remaining -= natural[i];
        --open;
        changed = true;
      }
    }
  }
  std::vector<std::size_t> widths = natural;
  if (open == 0) return widths;
  const std::size_t base = remaining / open;
  // The remainder goes one each to the leftmost open columns; for example, 26 over three open
  // columns gives 9, 9 and 8.
  std::size_t extra = remaining % open;
  for (std::size_t i = 0; i < count; ++i) {
    if (fixed[i]) continue;
    // The max keeps an open column at least one wide even when less room is left than there are
    // open columns.
    widths[i] = std::max<std::size_t>(1, base + (extra > 0 ? 1 : 0));
    if (extra > 0) --extra;
  }
  return widths;
}

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

// A frame line: `left`, then each column's run of `fill` joined by `joint`,
// then `right`.
std::string rule(const std::vector<std::size_t>& widths, char left, char fill, char joint, char right) {
  std::string line(1, left);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) line += joint;
    // The +2 is the blank on each side of the content, the same padding draw_row writes.
    line += repeat(fill, widths[i] + 2);
  }
  line += right;
  return line;
}

void draw_row(std::string& out, const std::vector<Lines>& cells, const std::vector<std::size_t>& widths) {
  // The row is as tall as its tallest cell, and shorter cells get blank lines. Each line starts
  // with '\n', so the output never ends in a break.
  std::size_t height = 1;
  for (const auto& cell : cells) height = std::max(height, cell.size());
  for (std::size_t line = 0; line < height; ++line) {
    out += '\n';
    out += '|';
    for (std::size_t col = 0; col < widths.size(); ++col) {
      const std::string_view text = line < cells[col].size() ? std::string_view(cells[col][line]) : "";
      const std::size_t w = width_of(text);
      out += ' ';
      out.append(text);
      // A piece wider than its column, which split_word can make from one wide character, gets no
      // padding instead of an underflowing count.
      out += repeat(' ', widths[col] > w ? widths[col] - w : 0);
      out += " |";
    }
  }
}

}  // namespace

std::string render_table(const Table& table, std::optional<std::size_t> max_width) {
  std::size_t columns = table.header.size();
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  // With no header and no rows, or only empty rows, nothing is drawn.
  if (columns == 0) return {};

  // Every row (the header first) as cells of lines, padded to full width.
  std::vector<std::vector<Lines>> grid;
  grid.reserve(table.rows.size() + 1);
  auto add_row = [&](const std::vector<std::string>& row) {
    // Cells missing from a short row default to one empty line, so every row has exactly `columns`
    // cells.
    std::vector<Lines> cells(columns, Lines{std::string()});
    for (std::size_t i = 0; i < row.size(); ++i) cells[i] = split_lines(row[i]);
    grid.push_back(std::move(cells));
  };
  add_row(table.header);
  for (const auto& row : table.rows) add_row(row);

  std::vector<std::size_t> widths(columns, 0);
  for (const auto& row : grid) {
    for (std::size_t col = 0; col < columns; ++col) {
      for (const auto& line : row[col]) widths[col] = std::max(widths[col], width_of(line));
    }
  }

  if (max_width) {
    // Each column costs its content, two blanks of padding and one bar; the
    // frame adds one more bar.
    const std::size_t frame = 3 * columns + 1;
    // Example: three columns cost a frame of 10, so a maximum of 40 leaves 30 for content. A
    // maximum at or below the frame leaves 0, and fit_widths turns that into one column each.
    const std::size_t available = *max_width > frame ? *max_width - frame : 0;
    const std::vector<std::size_t> fitted = fit_widths(widths, available);
    // Cells are re-wrapped only when some width changed; otherwise the lines from split_lines are
    // drawn as they are.
    if (fitted != widths) {
      widths = fitted;
      for (auto& row : grid) {
        for (std::size_t col = 0; col < columns; ++col) {
          Lines wrapped;
          for (const auto& line : row[col]) {
            for (auto& piece : wrap_line(line, widths[col])) wrapped.push_back(std::move(piece));
          }
          row[col] = std::move(wrapped);
        }
      }
    }
  }

  std::string out = rule(widths, '+', '-', '+', '+');
  draw_row(out, grid.front(), widths);
  out += '\n';
  // The header is closed by a '=' rule. Every body row after the first is preceded by a '-' rule
  // with '|' ends, and the closing frame follows the last row or the header alone.
  out += rule(widths, '+', '=', '=', '+');
  for (std::size_t r = 1; r < grid.size(); ++r) {
    if (r > 1) {
      out += '\n';
      out += rule(widths, '|', '-', '+', '|');
    }
    draw_row(out, grid[r], widths);
  }
  out += '\n';
  out += rule(widths, '+', '-', '+', '+');
  return out;
}

void print_table(std::ostream& out, const Table& table) {
  // The terminal width is passed as the maximum, so it decides both whether the table is fitted
  // and into how many columns.
  out << render_table(table, platform::stdout_terminal_width()) << '\n';
}

}  // namespace vel::presentation
