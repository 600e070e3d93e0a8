#include "velmora_mcp/web/server/message_cost.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora_mcp::web {
namespace {

using server::Json;

// What the allocator adds to each block it hands out.
constexpr std::size_t kBlock = 16;
// libstdc++ keeps this many bytes inside the string itself.
constexpr std::size_t kInlineChars = 15;

// A message's text bounds what each value it holds will take once parsed:
// the node of a value and, inside an array, the room the array's growth may
// leave beside it; the entry of an object's member, likewise; a container's
// own allocation; a string's, with its characters (an escape never decodes
// to more bytes than its text).
constexpr std::size_t kValue = 2 * sizeof(Json);
constexpr std::size_t kMember = 2 * sizeof(Json::object_t::value_type);
constexpr std::size_t kArray = sizeof(Json::array_t) + 2 * kBlock;
constexpr std::size_t kObject = sizeof(Json::object_t) + 2 * kBlock;
constexpr std::size_t kString = sizeof(Json::string_t) + kBlock;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the string that starts at `at` (its opening quote) ends: just past
// its closing quote, or the end of the text.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Where the number or literal that starts at `at` ends.
std::size_t scalar_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size()) {
    const char c = text[i];
    if (is_space(c) || c == ',' || c == ']' || c == '}' || c == ':' || c == '[' || c == '{' || c == '"')
      break;
    ++i;
  }
  return std::max(i, at + 1);
}

std::size_t next_non_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

}  // namespace

MessageScan scan_message(std::string_view text) {
  MessageScan scan;
  std::size_t total = sizeof(Json);
  std::size_t depth = 0;
  // The next value is that of the top-level `id`.
  bool id_next = false;
  auto take_id = [&](std::size_t from, std::size_t to) {
    if (!id_next) return;
    id_next = false;
    auto id = Json::parse(text.substr(from, to - from), nullptr, false);
    if (!id.is_discarded() && (id.is_string() || id.is_number())) scan.id = std::move(id);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '"': {
        const std::size_t end = string_end(text, i);
        const std::size_t length = end - i - std::min<std::size_t>(end - i, 2);
        total += kValue + kString + (length > kInlineChars ? length + 1 + kBlock : 0);
        const std::size_t after = next_non_space(text, end);
        if (depth == 1 && after < text.size() && text[after] == ':') {
          // A top-level member's name.
          id_next = text.substr(i, end - i) == "\"id\"";
        } else {
          take_id(i, end);
        }
        i = end;
        continue;
      }
      case '[':
      case '{':
        total += kValue + (c == '[' ? kArray : kObject);
        if (depth == 1) id_next = false;
        ++depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ':':
        total += kMember;
        break;
      case ',':
        break;
      default:
        if (is_space(c)) break;
        {
          const std::size_t end = scalar_end(text, i);
          total += kValue;
          if (depth == 1) take_id(i, end);
          i = end;
          continue;
        }
    }
    ++i;
  }
  scan.bytes = total;
  return scan;
}

bool is_tool_call(const Json& message) {
  auto method = message.find("method");
  return method != message.end() && *method == "tools/call";
}

}  // namespace velmora_mcp::web
