/*
 * Converts between an article record and the text of its local file. `write` serialises the record
 * with `to_yaml` between two fences and appends the body. `read` finds both fences, keeps the
 * body, and parses the YAML between them with yaml-cpp. Extra checks cover what yaml-cpp reports
 * loosely: the spelling of nulls is recovered from the source, an unclosed quote is refused, and
 * duplicate keys and wrong types raise errors. Failures are `velmora::Error`, labelled by
 * `with_context` where shown. `body_unchanged` compares the SHA-256 of a body with the digest
 * recorded in the front matter.
 */
#include "vel/commands/article/frontmatter.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <optional>
#include <sstream>

#include "common/error.hpp"
#include "common/text.hpp"
#include "common/yaml_scalar.hpp"

namespace vel::commands::article::frontmatter {
namespace {

constexpr std::string_view kOpeningFenceError =
    "missing opening `---` frontmatter fence; file was not produced by `vel article pull`";
constexpr std::string_view kClosingFenceError = "missing closing `---` frontmatter fence";

// ---- reading -------------------------------------------------------------

// yaml-cpp reports `~`, `null` and an empty value alike as a null node; the
// source text tells them apart. A null written on its key's line is the word
// there; anything else is the empty value.
std::string null_text(const YAML::Node& node, const YAML::Mark& key_mark, std::string_view source) {
  // `source` is the front matter with any byte-order mark removed, so the node's byte position
  // indexes it directly. A null whose mark lies on another line than its key means the value was
  // left empty ("parent:" followed by the next key), so it reads as "".
  const YAML::Mark mark = node.Mark();
  if (mark.line != key_mark.line || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source.size())
    return "";
  const std::string_view rest = source.substr(static_cast<std::size_t>(mark.pos));
  // The word must be followed by a blank, a line break or the end: "summary: null" gives the text
  // "null" and "summary: ~" gives "~". The field keeps what was written instead of collapsing to
  // "".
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
  // yaml-cpp counts from zero; messages show 1-based positions. A null mark adds no suffix.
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
      // Any scalar is reported with its text, e.g. `invalid type: string "x", expected i64`.
      return fmt::format("string \"{}\"", node.Scalar());
  }
}

[[noreturn]] void invalid_type(const YAML::Node& node, std::string_view expected) {
  throw velmora::Error(
      fmt::format("invalid type: {}, expected {}{}", kind_name(node), expected, where(node.Mark())));
}

std::string read_text(const YAML::Node& node, const YAML::Mark& key_mark, std::string_view source) {
  if (node.IsNull()) return null_text(node, key_mark, source);
  // Sequences and maps are refused for text fields; only a null or a scalar gives a string.
  if (!node.IsScalar()) invalid_type(node, "a string");
  return node.Scalar();
}

std::int64_t read_integer(const YAML::Node& node) {
  // Only a plain scalar is a number; a quoted one is a string.
  if (!node.IsScalar() || node.Tag() != "?") invalid_type(node, "i64");
  std::string_view digits = node.Scalar();
  // A leading '+' is dropped only when digits may follow, so "+5" reads as 5 while a lone "+" goes
  // to the parser unchanged.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  const auto value = velmora::text::parse_i64(digits);
  // Text that parse_i64 does not accept gets the same "expected i64" message as a wrong node kind.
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

  // Called once per scalar as the second parse streams events; the check throws on the first
  // unclosed quoted scalar.
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
    if (mark.pos < 0) return;
    // The mark is where the node starts: at its tag or anchor, if any.
    std::size_t i = static_cast<std::size_t>(mark.pos);
    // Skips each tag or anchor token and the blanks after it: for `!!str "abc`, scanning moves
    // past "!!str " to the quote.
    while (i < source_.size() && (source_[i] == '!' || source_[i] == '&')) {
      while (i < source_.size() && !is_space(source_[i])) ++i;
      while (i < source_.size() && is_space(source_[i])) ++i;
    }
    // Plain scalars cannot be unclosed, so only a scalar starting with a quote is checked.
    if (i >= source_.size() || (source_[i] != '"' && source_[i] != '\'')) return;
    if (!closed(source_[i], i + 1))
      throw velmora::Error(
          fmt::format("found unexpected end of stream while scanning a quoted scalar{}", where(mark)));
  }

  // Only scalars can hide an unclosed quote, so every other event is ignored.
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
        // A backslash in a double-quoted scalar skips the escaped character, so `"a\"b"` closes at
        // its last quote, not at the escaped one.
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
  // The stripped view is used for the quote check and for null spellings, whose positions are
  // counted after the mark; the load below gets the full text.
  if (yaml.starts_with("\xEF\xBB\xBF")) yaml.remove_prefix(3);
  const YAML::Node doc = velmora::with_context("parse YAML frontmatter", [&] {
    try {
      // The real parse runs first, so a plain syntax error is reported by yaml-cpp before the
      // quote check runs.
      YAML::Node loaded = YAML::Load(std::string(text));
      std::istringstream in{std::string(text)};
      YAML::Parser parser(in);
      UnclosedQuoteCheck check(yaml);
      // A second parse of the same text feeds its events to the check; only the first document is
      // scanned.
      parser.HandleNextDocument(check);
      return loaded;
    } catch (const YAML::Exception& e) {
      // yaml-cpp's own message is kept, wrapped as a `velmora::Error` so the context label is
      // added.
      throw velmora::Error(e.what());
    }
  });
  return velmora::with_context("parse YAML frontmatter", [&] {
    ArticleFrontmatter out;
    // An empty front matter gives the default record: empty texts, no tags, updated 0.
    if (doc.IsNull()) return out;
    if (!doc.IsMap()) invalid_type(doc, "struct ArticleFrontmatter");
    // One flag per key in `kKeys` order; a key met a second time is an error, while keys that
    // never appear keep their defaults.
    std::array<bool, 8> seen{};
    static constexpr std::array<std::string_view, 8> kKeys = {
        "id", "id_readable", "summary", "project", "parent", "tags", "updated", "content_sha256"};
    for (const auto& entry : doc) {
      if (!entry.first.IsScalar()) continue;
      const std::string& key = entry.first.Scalar();
      std::size_t index = 0;
      while (index < kKeys.size() && kKeys[index] != key) ++index;
      // Non-scalar keys and unknown keys are skipped without error.
      if (index == kKeys.size()) continue;
      if (seen[index])
        throw velmora::Error(fmt::format("duplicate field `{}`{}", key, where(entry.first.Mark())));
      seen[index] = true;
      const YAML::Node& value = entry.second;
      const YAML::Mark key_mark = entry.first.Mark();
      // The case numbers are positions in `kKeys`; the last key, content_sha256, is index 7 and
      // takes the default branch.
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
          // Each tag is read with its own mark as the line reference, so a null item is judged by
          // the text at its own position.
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
  // A missing project or parent leaves the field "", matching the header's "or \"\"".
  if (article.project) out.project = article.project->short_name;
  if (article.parent_article) out.parent = article.parent_article->id;
  for (const auto& tag : article.tags) out.tags.push_back(tag.name);
  out.updated = article.updated;
  // The digest is taken over the content as the tracker returned it, so a later `body_unchanged`
  // on the pulled body compares equal.
  out.content_sha256 = sha256_hex(article.content);
  return out;
}

std::string to_yaml(const ArticleFrontmatter& record) {
  std::string out;
  const auto text = [&](std::string_view key, std::string_view value) {
    out += key;
    out += ": ";
    out += velmora::yaml::text_value(value, 2);
  };
  text("id", record.id);
  text("id_readable", record.id_readable);
  text("summary", record.summary);
  text("project", record.project);
  text("parent", record.parent);
  if (record.tags.empty()) {
    // An empty list is written as "[]" rather than left blank, because a blank value would read
    // back as null and fail the sequence check.
    out += "tags: []\n";
  } else {
    out += "tags:\n";
    for (const auto& tag : record.tags) out += "- " + velmora::yaml::text_value(tag, 2);
  }
  // Written as a plain integer, the one form `read_integer` accepts.
  out += fmt::format("updated: {}\n", record.updated);
  text("content_sha256", record.content_sha256);
  return out;
}

std::string write(const ArticleFrontmatter& record, std::string_view body) {
  const std::string yaml = velmora::with_context("serialize frontmatter", [&] {
    std::string out = to_yaml(record);
    // Only the YAML part is checked for UTF-8; the body is appended as given.
    if (!velmora::text::is_valid_utf8(out)) throw velmora::Error("front matter text is not valid UTF-8");
    return out;
  });
  std::string out;
  out.reserve(yaml.size() + body.size() + 10);
  out += "---\n";
  out += yaml;
  // The blank line after the closing fence is the one that `read` removes, so the body comes back
  // byte for byte.
  out += "---\n\n";
  out += body;
  return out;
}

ParsedFile read(std::string_view text) {
  std::string_view rest;
  // The opening fence may end in CRLF or LF; anything else, including a byte-order mark before it,
  // is refused with the opening-fence message.
  if (text.size() > 4 && text.substr(0, 5) == "---\r\n") {
    rest = text.substr(5);
  } else if (text.size() >= 4 && text.substr(0, 4) == "---\n") {
    rest = text.substr(4);
  } else {
    throw velmora::Error(std::string(kOpeningFenceError));
  }
  // A file that is only the opening fence has no closing fence.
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
  // Without a closing fence the text is refused. For "---\nid: x\n---\n\nBody", rest is "id:
  // x\n---\n\nBody", fence_start is 6 and body_start is 10.
  if (!fence_start) throw velmora::Error(std::string(kClosingFenceError));

  ParsedFile out;
  // Only the text before the closing fence is parsed, so the quote check's end of text is the end
  // of the front matter.
  out.frontmatter = parse_yaml(rest.substr(0, *fence_start));
  std::string_view body = rest.substr(body_start);
  // One line ending is removed, the separator `write` adds. In the example, "\nBody" becomes
  // "Body"; further blank lines stay part of the body.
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
