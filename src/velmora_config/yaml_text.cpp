/*
 * Reads the flat YAML mapping used by the instance and pointer files, using yaml-cpp, and turns
 * every parser failure or wrong shape into velmora::Error. read_flat_mapping loads the whole text,
 * requires a top-level map and refuses a repeated key. It then collects the scalar text of each
 * requested key in file order. kind names a node's type for error messages. null_word_at recovers
 * the literal null word from the source text, because the parser keeps no text for a null node.
 */
#include "velmora_config/yaml_text.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include "common/error.hpp"

namespace velmora_config::yaml_text {
namespace {

// yaml-cpp turns "~", "null", "Null" and "NULL" into a null node and keeps no
// text; the file's text at the node's position tells which word it was.
std::string null_word_at(std::string_view text, std::size_t pos) {
  // A word counts only when something that ends the value follows it: end of text, a line break,
  // ',' or '}', or blanks and then a comment or line end. So "nullable" and "~x" never match. For
  // example, with "a: null  # c" at the 'n', "null" matches and the rest is "  # c", so "null" is
  // returned.
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (text.substr(pos, word.size()) != word) continue;
    auto rest = text.substr(pos + word.size());
    if (rest.empty() || rest.front() == '\n' || rest.front() == '\r' || rest.front() == ',' ||
        rest.front() == '}') {
      return std::string(word);
    }
    if (rest.front() == ' ' || rest.front() == '\t') {
      auto next = rest.find_first_not_of(" \t");
      if (next == std::string_view::npos || rest[next] == '#' || rest[next] == '\n' || rest[next] == '\r') {
        return std::string(word);
      }
    }
  }
  // No null word starts at the position, so the caller stores the empty text.
  return "";
}

// Scalar and every other type not listed fall to the default and read as "a string"; the text
// appears only in messages.
std::string kind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a map";
    case YAML::NodeType::Null:
      return "null";
    default:
      return "a string";
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_flat_mapping(
    std::string_view text, std::initializer_list<std::string_view> keys) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw velmora::Error(e.what());
  }
  if (!root.IsDefined() || root.IsNull()) {
    // An explicit top-level null ("~") is a document, but not a mapping.
    throw velmora::Error("EOF while parsing a value: the file holds no YAML document");
  }
  if (!root.IsMap()) throw velmora::Error(fmt::format("invalid type: {}, expected a mapping", kind(root)));
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  // A yaml-cpp map iterates in document order, which gives the result its file order.
  for (const auto& entry : root) {
    if (!entry.first.IsScalar())
      throw velmora::Error("invalid type: a non-scalar key, expected a string key");
    std::string key = entry.first.Scalar();
    // The duplicate check covers every top-level key, requested or not, and runs before the filter
    // below. yaml-cpp marks are 0-based, so 1 is added to line and column.
    if (!seen.insert(key).second) {
      throw velmora::Error(fmt::format("duplicate entry with key \"{}\" at line {} column {}", key,
                                       entry.first.Mark().line + 1, entry.first.Mark().column + 1));
    }
    // Keys that were not requested are skipped only after the duplicate check, so their values may
    // be maps, lists or anything else.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    const auto& value = entry.second;
    if (value.IsScalar()) {
      out.emplace_back(key, value.Scalar());
    } else if (value.IsNull()) {
      auto pos = value.Mark().pos;
      // A negative mark position means the node carries no location; with no text to inspect, the
      // value reads as "".
      out.emplace_back(key, pos >= 0 ? null_word_at(text, static_cast<std::size_t>(pos)) : "");
    } else {
      throw velmora::Error(fmt::format("{}: invalid type: {}, expected a string at line {} column {}", key,
                                       kind(value), value.Mark().line + 1, value.Mark().column + 1));
    }
  }
  return out;
}

}  // namespace velmora_config::yaml_text
