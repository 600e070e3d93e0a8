/*
 * Adds terminal colours to the parser's help and error texts by wrapping chosen pieces in ANSI
 * escape sequences. The text is cut into lines that keep their line feeds. Each line is classified
 * in a fixed order (usage line, heading, listed value, item, anything else), and only its
 * recognised pieces are painted. All other bytes are copied through in their original order. A
 * text without the expected shapes therefore comes back with no escapes.
 */
#include "vel/cli/style.hpp"

#include <cctype>
#include <vector>

namespace vel::cli {
namespace {

constexpr std::string_view kHeading = "\x1b[1;36m";
constexpr std::string_view kErrorLabel = "\x1b[1;31m";
constexpr std::string_view kLiteral = "\x1b[32m";
constexpr std::string_view kInvalid = "\x1b[31m";
// Every painted span ends with this reset, so a colour never runs on into the unstyled text that
// follows it.
constexpr std::string_view kReset = "\x1b[0m";

std::string paint(std::string_view style, std::string_view text) {
  // An empty piece yields nothing rather than a bare style-and-reset pair; for example, an empty
  // value in a "[possible values: ]" list adds no escapes.
  if (text.empty()) return {};
  std::string out(style);
  out += text;
  out += kReset;
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    // A last line without a line feed is taken whole: for "a\nb" the pieces are "a\n" and "b". An
    // empty text gives no lines, so both stylers return an empty string.
    if (end == std::string_view::npos) end = text.size() - 1;
    lines.push_back(text.substr(0, end + 1));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// "Usage: vel auth use [OPTIONS] NAME": the command words are literals, the
// rest ("[OPTIONS]", value names, "SUBCOMMAND") placeholders.
std::string usage_line(std::string_view line) {
  constexpr std::string_view label = "Usage:";
  std::string out = paint(kHeading, label);
  // The caller has already matched the "Usage:" prefix, so this cut is in range.
  std::string_view rest = line.substr(label.size());
  std::size_t words_end = 0;
  for (std::size_t i = 0; i < rest.size();) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    auto word = rest.substr(start, i - start);
    // Words are literal until the first one that is empty (end of line), starts with '[' or starts
    // with an upper-case letter. For " vel auth use [OPTIONS] NAME\n", the words vel, auth and use
    // pass, "[OPTIONS]" stops the loop, and words_end is 13. Every pass either advances `i` or
    // breaks, so the loop ends.
    if (word.empty() || word.front() == '[' || std::isupper(static_cast<unsigned char>(word.front()))) break;
    words_end = i;
  }
  auto lead = rest.find_first_not_of(' ');
  // No literal words (a blank rest, or a placeholder first) leaves the rest unpainted. For the
  // example, lead is 1 and "vel auth use" is painted green.
  if (lead == std::string_view::npos || words_end <= lead) return out + std::string(rest);
  out += rest.substr(0, lead);
  out += paint(kLiteral, rest.substr(lead, words_end - lead));
  out += rest.substr(words_end);
  return out;
}

bool is_heading(std::string_view line) {
  // The line feed is left out before testing, so "Options:\n" counts as a heading while an
  // indented "  --top:" does not.
  auto body = line.substr(0, line.find('\n'));
  return !body.empty() && body.front() != ' ' && body.back() == ':';
}

// "  - project: Group rows ..." in the values listed under an option.
bool is_listed_value(std::string_view line, std::size_t& name_start, std::size_t& name_end) {
  auto first = line.find_first_not_of(' ');
  // At least four leading blanks, then "- ". For "    - project: Group rows", name_start is 6 and
  // name_end is 13. On a false return the two outputs may already have been written, so callers
  // must ignore them.
  if (first == std::string_view::npos || first < 4 || line.substr(first, 2) != "- ") return false;
  name_start = first + 2;
  name_end = line.find(':', name_start);
  // A space before the colon means it is prose, not a value name; npos from the space search
  // compares greater, so a name with no later space still counts.
  return name_end != std::string_view::npos && line.find(' ', name_start) > name_end;
}

// "[possible values: a, b]": each valid value is a literal.
std::string with_values(std::string_view text) {
  constexpr std::string_view open = "[possible values: ";
  auto at = text.find(open);
  // The closing bracket is searched only after the opener. Without both, the text is returned
  // unchanged.
  auto close = at == std::string_view::npos ? at : text.find(']', at);
  if (close == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at + open.size()));
  // Only the span between the opener and ']' is split on ", ": "[possible values: a, b]" becomes
  // opener, green a, ", ", green b, then "]" and the rest of the line from the copy below.
  auto values = text.substr(at + open.size(), close - at - open.size());
  while (!values.empty()) {
    auto comma = values.find(", ");
    out += paint(kLiteral, values.substr(0, comma));
    if (comma == std::string_view::npos) break;
    out += ", ";
    values.remove_prefix(comma + 2);
  }
  out += text.substr(close);
  return out;
}

}  // namespace

std::string styled_help(std::string_view text) {
  std::string out;
  // Every heading resets this flag, so it stays true only until the next heading after
  // "Positionals:". Positional names listed there are placeholders, not literals, and are left
  // unpainted.
  bool placeholders = false;  // items of the "Positionals:" section
  for (auto line : lines_of(text)) {
    // `rfind(x, 0) == 0` is a prefix test, and the usage check comes first because "Usage: …" is
    // not indented and could otherwise look like a heading.
    if (line.rfind("Usage:", 0) == 0) {
      out += usage_line(line);
      continue;
    }
    if (is_heading(line)) {
      placeholders = line.rfind("Positionals:", 0) == 0;
      auto colon = line.find(':');
      // The heading text and its colon are painted; whatever follows, normally just the line feed,
      // is copied plain.
      out += paint(kHeading, line.substr(0, colon + 1));
      out += line.substr(colon + 1);
      continue;
    }
    std::size_t name_start = 0, name_end = 0;
    // Listed values are tested before items; they have four or more blanks, so the item rule below
    // would not catch them anyway.
    if (is_listed_value(line, name_start, name_end)) {
      out += line.substr(0, name_start);
      out += paint(kLiteral, line.substr(name_start, name_end - name_start));
      out += line.substr(name_end);
      continue;
    }
    // An item: two blanks, then its names (options, subcommands).
    if (!placeholders && line.size() > 2 && line.substr(0, 2) == "  " && line[2] != ' ') {
      auto end = line.find_first_of(" \n", 2);
      if (end == std::string_view::npos) end = line.size();
      out += "  ";
      out += paint(kLiteral, line.substr(2, end - 2));
      out += with_values(line.substr(end));
      continue;
    }
    // Any other line keeps its text and has only a "[possible values: …]" list painted.
    out += with_values(line);
  }
  return out;
}

std::string styled_error(std::string_view text) {
  std::string out;
  for (auto line : lines_of(text)) {
    if (line.rfind("error:", 0) == 0) {
      out += paint(kErrorLabel, "error:");
      // The six bytes of "error:" are replaced by the painted label; the message after them is
      // handled on its own.
      std::string_view rest = line.substr(6);
      // "invalid value 'X'": the refused value.
      constexpr std::string_view invalid = "invalid value '";
      auto at = rest.find(invalid);
      // The closing quote is searched after the value's opening quote, so for "invalid value 'x'
      // for '--top'" only x is painted red. The part from the closing quote on still gets its
      // possible values painted.
      auto close = at == std::string_view::npos ? at : rest.find('\'', at + invalid.size());
      if (close != std::string_view::npos) {
        out += rest.substr(0, at + invalid.size());
        out += paint(kInvalid, rest.substr(at + invalid.size(), close - at - invalid.size()));
        out += with_values(rest.substr(close));
      } else {
        out += with_values(rest);
      }
      continue;
    }
    // "For more information, try 'vel list --help'."
    auto open = line.find('\'');
    // Only the first pair of single quotes on the line is used.
    auto close = open == std::string_view::npos ? open : line.find('\'', open + 1);
    // The hint line is painted only when it has both quotes; e.g. "'vel list --help'" shows the
    // command in green with the quotes left plain.
    if (line.rfind("For more information", 0) == 0 && close != std::string_view::npos) {
      out += line.substr(0, open + 1);
      out += paint(kLiteral, line.substr(open + 1, close - open - 1));
      out += line.substr(close);
      continue;
    }
    // Lines of any other shape, including an empty line, pass through unchanged.
    out += line;
  }
  return out;
}

}  // namespace vel::cli
