#include "common/yaml_scalar.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace velmora::yaml {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The length of the run at the start of `s` of characters for which `pred`
// holds.
template <class Pred>
std::size_t run_of(std::string_view s, Pred pred) {
  std::size_t n = 0;
  while (n < s.size() && pred(s[n])) ++n;
  return n;
}

// A plain scan, not a regular expression: std::regex recurses once per
// character and overflows the stack on a long run of digits.
//
// An unsigned number of YAML 1.1 or 1.2, all of `s`:
//   0b[01_]+ | 0o?[0-7_]+ | 0x[0-9a-fA-F_]+
//   | [0-9][0-9_]*(:[0-5]?[0-9])*                      (sexagesimal)
//   | ([0-9][0-9_]*)?\.[0-9_]*([eE][-+]?[0-9]+)?
//   | [0-9][0-9_]*[eE][-+]?[0-9]+ | \.(inf|Inf|INF)
bool is_unsigned_yaml_number(std::string_view s) {
  auto all = [](std::string_view rest, auto pred) {
    return !rest.empty() && run_of(rest, pred) == rest.size();
  };
  auto binary = [](char c) { return c == '0' || c == '1' || c == '_'; };
  auto octal = [](char c) { return (c >= '0' && c <= '7') || c == '_'; };
  auto hex = [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
  };
  auto digit_or_underscore = [](char c) { return is_digit(c) || c == '_'; };
  // [eE][-+]?[0-9]+, all of `rest`.
  auto exponent = [](std::string_view rest) {
    if (rest.empty() || (rest[0] != 'e' && rest[0] != 'E')) return false;
    rest.remove_prefix(1);
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
    return !rest.empty() && run_of(rest, is_digit) == rest.size();
  };

  if (s.starts_with("0b") && all(s.substr(2), binary)) return true;
  if (s.starts_with("0o") && all(s.substr(2), octal)) return true;
  if (s.starts_with("0") && all(s.substr(1), octal)) return true;
  if (s.starts_with("0x") && all(s.substr(2), hex)) return true;
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;

  // The integer part: [0-9][0-9_]*, possibly empty.
  const std::size_t int_len = s.empty() || !is_digit(s[0]) ? 0 : run_of(s, digit_or_underscore);
  const std::string_view rest = s.substr(int_len);
  if (rest.empty()) return int_len > 0;
  if (rest[0] == '.') {
    const std::string_view fraction = rest.substr(1);
    const std::size_t fraction_len = run_of(fraction, digit_or_underscore);
    return fraction_len == fraction.size() || exponent(fraction.substr(fraction_len));
  }
  if (int_len == 0) return false;
  if (rest[0] == ':') {
    // (:[0-5]?[0-9])+
    std::string_view parts = rest;
    while (!parts.empty()) {
      if (parts[0] != ':') return false;
      parts.remove_prefix(1);
      const std::size_t digits = run_of(parts.substr(0, 3), is_digit);
      if (digits == 1) {
        parts.remove_prefix(1);
      } else if (digits == 2 && parts[0] <= '5') {
        parts.remove_prefix(2);
      } else {
        return false;
      }
    }
    return true;
  }
  return exponent(rest);
}

// Plain texts that a YAML reader (1.1 or 1.2) would take for null, a boolean
// or a number.
bool looks_like_non_text(std::string_view s) {
  static constexpr std::array<std::string_view, 29> kWords = {
      "~",  "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
      "y",  "Y",    "n",    "N",    "yes",  "Yes",  "YES",  "no",    "No",    "NO",
      "on", "On",   "ON",   "off",  "Off",  "OFF",  ".nan", ".NaN",  ".NAN"};
  for (auto word : kWords) {
    if (s == word) return true;
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return is_unsigned_yaml_number(s);
}

// U+0080..U+009F, encoded as C2 80..C2 9F. Any other byte after C2 is
// broken UTF-8, which the writer refuses rather than turning into an escape
// of some other character.
bool is_c1_control(std::string_view s, std::size_t i) {
  if (static_cast<unsigned char>(s[i]) != 0xC2 || i + 1 >= s.size()) return false;
  const auto next = static_cast<unsigned char>(s[i + 1]);
  return next >= 0x80 && next < 0xA0;
}

// Characters that a block scalar or a single-quoted scalar cannot carry
// unchanged: control characters (tab and line feed aside), DEL, the C1
// controls, the byte-order mark and the Unicode line and paragraph
// separators, which some readers take for line breaks.
bool needs_escapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return true;
    if (is_c1_control(s, i)) return true;
    if (s.substr(i, 3) == "\xEF\xBB\xBF" || s.substr(i, 3) == "\xE2\x80\xA8" ||
        s.substr(i, 3) == "\xE2\x80\xA9")
      return true;
  }
  return false;
}

bool plain_is_safe(std::string_view s) {
  if (s.empty() || looks_like_non_text(s)) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find('\t') != std::string_view::npos || s.find(": ") != std::string_view::npos ||
      s.find(" #") != std::string_view::npos || s.rfind("...", 0) == 0)
    return false;
  return true;
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string double_quoted(std::string_view s, bool escape_unicode_breaks) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else if (!escape_unicode_breaks) {
      out += static_cast<char>(c);
    } else if (is_c1_control(s, i)) {
      out += fmt::format("\\u00{:02X}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else if (s.substr(i, 3) == "\xEF\xBB\xBF") {
      out += "\\uFEFF";
      i += 2;
    } else if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// A literal block scalar ("|"), its lines indented by `indent` blanks. The
// chomping indicator keeps the text's final line breaks exactly; an
// indentation indicator is needed when the text starts with a blank or a
// line break, which would otherwise confuse the reader's indentation guess.
std::string literal_block(std::string_view s, std::size_t indent) {
  std::string out = "|";
  if (s.front() == ' ' || s.front() == '\n') out += std::to_string(indent);
  std::string_view lines = s;
  if (s.back() != '\n') {
    out += '-';
  } else {
    lines.remove_suffix(1);
    if (!lines.empty() && lines.back() == '\n') out += '+';
    if (lines.empty()) out += '+';
  }
  out += '\n';
  const std::string pad(indent, ' ');
  std::size_t start = 0;
  while (true) {
    const auto end = lines.find('\n', start);
    const auto line =
        lines.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) out += pad;
    out += line;
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The words a YAML 1.1 reader takes for a boolean or null, in any case.
bool is_special_word(std::string_view v) {
  static constexpr std::array<std::string_view, 9> kWords = {"y",     "n",  "yes", "no",  "true",
                                                             "false", "on", "off", "null"};
  for (auto word : kWords) {
    if (v.size() == word.size() && std::equal(v.begin(), v.end(), word.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        }))
      return true;
  }
  return false;
}

bool is_conservative_plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:@+=%~ ()").find(c) != std::string_view::npos;
}

}  // namespace

std::string text_value(std::string_view s, std::size_t block_indent) {
  if (needs_escapes(s)) return double_quoted(s, true) + "\n";
  if (s.find('\n') != std::string_view::npos) return literal_block(s, block_indent);
  if (plain_is_safe(s)) return std::string(s) + "\n";
  return single_quoted(s) + "\n";
}

std::string flat_scalar(std::string_view value) {
  bool plain = !value.empty() && ((value.front() >= 'a' && value.front() <= 'z') ||
                                  (value.front() >= 'A' && value.front() <= 'Z'));
  for (char c : value) plain = plain && is_conservative_plain_char(c);
  plain = plain && value.back() != ' ' && value.back() != ':' && value.find(": ") == std::string_view::npos &&
          value.find(" #") == std::string_view::npos && !is_special_word(value);
  if (plain) return std::string(value);

  bool printable = true;
  for (unsigned char c : value) printable = printable && c >= 0x20 && c != 0x7f;
  return printable ? single_quoted(value) : double_quoted(value, false);
}

}  // namespace velmora::yaml
