#include "vel/commands/article/frontmatter.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <optional>
#include <sstream>

#include "common/error.hpp"
#include "common/text.hpp"
#include "velmora_mcp/crypto.hpp"

namespace vel::commands::article::frontmatter {
namespace {

constexpr std::string_view kOpeningFenceError =
    "missing opening `---` frontmatter fence; file was not produced by `vel article pull`";
constexpr std::string_view kClosingFenceError = "missing closing `---` frontmatter fence";

// ---- writing -------------------------------------------------------------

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

std::string double_quoted(std::string_view s) {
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

// The value of a text as it follows "key: " (or "- "), with its line end.
std::string text_value(std::string_view s, std::size_t block_indent) {
  if (needs_escapes(s)) return double_quoted(s) + "\n";
  if (s.find('\n') != std::string_view::npos) return literal_block(s, block_indent);
  if (plain_is_safe(s)) return std::string(s) + "\n";
  return single_quoted(s) + "\n";
}

// ---- reading -------------------------------------------------------------

// yaml-cpp reports `~`, `null` and an empty value alike as a null node; the
// source text tells them apart. A null written on its key's line is the word
// there; anything else is the empty value.
std::string null_text(const YAML::Node& node, const YAML::Mark& key_mark, std::string_view source) {
  const YAML::Mark mark = node.Mark();
  if (mark.line != key_mark.line || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source.size())
    return "";
  const std::string_view rest = source.substr(static_cast<std::size_t>(mark.pos));
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (rest.substr(0, word.size()) != word) continue;
    const auto after = rest.substr(word.size());
    if (after.empty() || after.front() == ' ' || after.front() == '\t' || after.front() == '\r' ||
        after.front() == '\n')
      return std::string(word);
  }
  return "";
}

std::string where(const YAML::Mark& mark) {
  return mark.is_null() ? "" : fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string kind_name(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "unit value";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    default:
      return fmt::format("string \"{}\"", node.Scalar());
  }
}

[[noreturn]] void invalid_type(const YAML::Node& node, std::string_view expected) {
  throw velmora::Error(
      fmt::format("invalid type: {}, expected {}{}", kind_name(node), expected, where(node.Mark())));
}

std::string read_text(const YAML::Node& node, const YAML::Mark& key_mark, std::string_view source) {
  if (node.IsNull()) return null_text(node, key_mark, source);
  if (!node.IsScalar()) invalid_type(node, "a string");
  return node.Scalar();
}

std::int64_t read_integer(const YAML::Node& node) {
  // Only a plain scalar is a number; a quoted one is a string.
  if (!node.IsScalar() || node.Tag() != "?") invalid_type(node, "i64");
  std::string_view digits = node.Scalar();
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  const auto value = velmora::text::parse_i64(digits);
  if (!value) invalid_type(node, "i64");
  return *value;
}

// yaml-cpp ends a quoted scalar that is never closed at the end of the text
// instead of refusing it, so every key after an unmatched quote would
// silently become part of that one text. Each quoted scalar must find its
// closing quote before the end of the front matter.
class UnclosedQuoteCheck final : public YAML::EventHandler {
 public:
  explicit UnclosedQuoteCheck(std::string_view source) : source_(source) {}

  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
    if (mark.pos < 0) return;
    // The mark is where the node starts: at its tag or anchor, if any.
    std::size_t i = static_cast<std::size_t>(mark.pos);
    while (i < source_.size() && (source_[i] == '!' || source_[i] == '&')) {
      while (i < source_.size() && !is_space(source_[i])) ++i;
      while (i < source_.size() && is_space(source_[i])) ++i;
    }
    if (i >= source_.size() || (source_[i] != '"' && source_[i] != '\'')) return;
    if (!closed(source_[i], i + 1))
      throw velmora::Error(
          fmt::format("found unexpected end of stream while scanning a quoted scalar{}", where(mark)));
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
  }
  void OnMapEnd() override {}

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // Whether the scalar opened by `quote` just before `i` is closed: a double
  // quote may be escaped by a backslash, a single quote by doubling it.
  bool closed(char quote, std::size_t i) const {
    while (i < source_.size()) {
      if (quote == '"' && source_[i] == '\\') {
        i += 2;
      } else if (source_[i] != quote) {
        ++i;
      } else if (quote == '\'' && i + 1 < source_.size() && source_[i + 1] == '\'') {
        i += 2;
      } else {
        return true;
      }
    }
    return false;
  }

  std::string_view source_;
};

ArticleFrontmatter parse_yaml(std::string_view text) {
  // yaml-cpp skips a leading byte-order mark and counts positions after it.
  std::string_view yaml = text;
  if (yaml.starts_with("\xEF\xBB\xBF")) yaml.remove_prefix(3);
  const YAML::Node doc = velmora::with_context("parse YAML frontmatter", [&] {
    try {
      YAML::Node loaded = YAML::Load(std::string(text));
      std::istringstream in{std::string(text)};
      YAML::Parser parser(in);
      UnclosedQuoteCheck check(yaml);
      parser.HandleNextDocument(check);
      return loaded;
    } catch (const YAML::Exception& e) {
      throw velmora::Error(e.what());
    }
  });
  return velmora::with_context("parse YAML frontmatter", [&] {
    ArticleFrontmatter out;
    if (doc.IsNull()) return out;
    if (!doc.IsMap()) invalid_type(doc, "struct ArticleFrontmatter");
    std::array<bool, 8> seen{};
    static constexpr std::array<std::string_view, 8> kKeys = {
        "id", "id_readable", "summary", "project", "parent", "tags", "updated", "content_sha256"};
    for (const auto& entry : doc) {
      if (!entry.first.IsScalar()) continue;
      const std::string& key = entry.first.Scalar();
      std::size_t index = 0;
      while (index < kKeys.size() && kKeys[index] != key) ++index;
      if (index == kKeys.size()) continue;
      if (seen[index])
        throw velmora::Error(fmt::format("duplicate field `{}`{}", key, where(entry.first.Mark())));
      seen[index] = true;
      const YAML::Node& value = entry.second;
      const YAML::Mark key_mark = entry.first.Mark();
      switch (index) {
        case 0:
          out.id = read_text(value, key_mark, yaml);
          break;
        case 1:
          out.id_readable = read_text(value, key_mark, yaml);
          break;
        case 2:
          out.summary = read_text(value, key_mark, yaml);
          break;
        case 3:
          out.project = read_text(value, key_mark, yaml);
          break;
        case 4:
          out.parent = read_text(value, key_mark, yaml);
          break;
        case 5:
          if (!value.IsSequence()) invalid_type(value, "a sequence");
          for (const auto& tag : value) out.tags.push_back(read_text(tag, tag.Mark(), yaml));
          break;
        case 6:
          out.updated = read_integer(value);
          break;
        default:
          out.content_sha256 = read_text(value, key_mark, yaml);
          break;
      }
    }
    return out;
  });
}

}  // namespace

ArticleFrontmatter ArticleFrontmatter::from_article(const velmora_client::models::Article& article) {
  ArticleFrontmatter out;
  out.id = article.id;
  out.id_readable = article.id_readable;
  out.summary = article.summary;
  if (article.project) out.project = article.project->short_name;
  if (article.parent_article) out.parent = article.parent_article->id;
  for (const auto& tag : article.tags) out.tags.push_back(tag.name);
  out.updated = article.updated;
  out.content_sha256 = sha256_hex(article.content);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return velmora_mcp::crypto::sha256_hex(bytes);
}

std::string to_yaml(const ArticleFrontmatter& record) {
  std::string out;
  const auto text = [&](std::string_view key, std::string_view value) {
    out += key;
    out += ": ";
    out += text_value(value, 2);
  };
  text("id", record.id);
  text("id_readable", record.id_readable);
  text("summary", record.summary);
  text("project", record.project);
  text("parent", record.parent);
  if (record.tags.empty()) {
    out += "tags: []\n";
  } else {
    out += "tags:\n";
    for (const auto& tag : record.tags) out += "- " + text_value(tag, 2);
  }
  out += fmt::format("updated: {}\n", record.updated);
  text("content_sha256", record.content_sha256);
  return out;
}

std::string write(const ArticleFrontmatter& record, std::string_view body) {
  const std::string yaml = velmora::with_context("serialize frontmatter", [&] {
    std::string out = to_yaml(record);
    if (!velmora::text::is_valid_utf8(out)) throw velmora::Error("front matter text is not valid UTF-8");
    return out;
  });
  std::string out;
  out.reserve(yaml.size() + body.size() + 10);
  out += "---\n";
  out += yaml;
  out += "---\n\n";
  out += body;
  return out;
}

ParsedFile read(std::string_view text) {
  std::string_view rest;
  if (text.size() > 4 && text.substr(0, 5) == "---\r\n") {
    rest = text.substr(5);
  } else if (text.size() >= 4 && text.substr(0, 4) == "---\n") {
    rest = text.substr(4);
  } else {
    throw velmora::Error(std::string(kOpeningFenceError));
  }
  if (rest.empty()) throw velmora::Error(std::string(kClosingFenceError));

  std::size_t line_start = 0;
  std::optional<std::size_t> fence_start;
  std::size_t body_start = rest.size();
  while (line_start < rest.size()) {
    const auto lf = rest.find('\n', line_start);
    const std::size_t line_end = lf == std::string_view::npos ? rest.size() : lf + 1;
    std::string_view line = rest.substr(line_start, line_end - line_start);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line == "---") {
      fence_start = line_start;
      body_start = line_end;
      break;
    }
    line_start = line_end;
  }
  if (!fence_start) throw velmora::Error(std::string(kClosingFenceError));

  ParsedFile out;
  out.frontmatter = parse_yaml(rest.substr(0, *fence_start));
  std::string_view body = rest.substr(body_start);
  if (body.substr(0, 2) == "\r\n") {
    body.remove_prefix(2);
  } else if (body.substr(0, 1) == "\n") {
    body.remove_prefix(1);
  }
  out.body = std::string(body);
  return out;
}

bool body_unchanged(const ArticleFrontmatter& record, std::string_view body) {
  return sha256_hex(body) == record.content_sha256;
}

}  // namespace vel::commands::article::frontmatter
