#include "velmora_mcp/web/server/message_cost.hpp"

#include <algorithm>
#include <cstdint>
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

// A message's text bounds what the JSON reader (codec::parse_value) takes
// at its height while it builds the message, value by value:
// - a value's node, which sits in a list that grows by doubling: while it
//   grows, the old list and the new one, twice its size, are both held;
// - an object's member, likewise (its entry holds its key and its value's
//   node, whose own charge is the value's), and its place in the index of
//   the object's keys (at most four slots of 4 bytes each); at the object's
//   end its entries move into a list of their exact count;
// - a container's own allocation, and the reader's note of each level it
//   opens (where it builds, an object's members and their index), in a list
//   that grows with the deepest nesting;
// - a string's own allocation, with its characters: made once at the size
//   of its text (an escape never decodes to more bytes than its text). A
//   key's characters are kept in its member's entry.
constexpr std::size_t kValue = 3 * sizeof(Json);
constexpr std::size_t kMember = 3 * sizeof(Json::object_t::value_type) + 4 * sizeof(std::uint32_t) - kValue;
constexpr std::size_t kArray = sizeof(Json::array_t) + 2 * kBlock;
constexpr std::size_t kObject = sizeof(Json::object_t) + 2 * kBlock;
constexpr std::size_t kLevel = 3 * 64;
constexpr std::size_t kString = sizeof(Json::string_t) + kBlock;

// The message is destroyed without recursion: the JSON library's destructor
// moves the tree's values into one list, which grows by doubling, while the
// tree they come from is still held. At that height, value by value:
// - its node in the tree: in an array's list, which may hold twice its
//   count (a member's node sits in its entry, which holds its key too, in a
//   list of the object's exact count);
// - its place in the destructor's list: while that grows, the old list and
//   the new one, twice its size, are both held;
// - each container's and each string's own allocation, and the characters,
//   as the reader made them.
constexpr std::size_t kDestroyedValue = 2 * sizeof(Json) + 3 * sizeof(Json);
constexpr std::size_t kDestroyedMember = sizeof(Json::object_t::value_type) - 2 * sizeof(Json);
static_assert(sizeof(Json::object_t::value_type) >= 2 * sizeof(Json));

// The allocator gives a block of at least this size (its least threshold
// by default) a mapping of its own, in whole pages.
constexpr std::size_t kMapped = 128 * 1024;
constexpr std::size_t kPage = 4096;
// At the reader's height a list may be growing: the old list and the new
// one, and an object's index, may each be mapped in whole pages.
constexpr std::size_t kGrowing = 3 * kPage;

// What a string's characters take beyond the string itself.
std::size_t characters(std::size_t length) {
  if (length <= kInlineChars) return 0;
  return length + 1 + kBlock + (length + 1 >= kMapped ? kPage : 0);
}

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
  // At the reader's height, and at the destructor's.
  std::size_t total = sizeof(Json) + kGrowing;
  std::size_t destroyed = sizeof(Json) + kGrowing;
  std::size_t depth = 0;
  std::size_t deepest = 0;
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
        const std::size_t after = next_non_space(text, end);
        if (after < text.size() && text[after] == ':') {
          // A member's name.
          total += characters(length);
          destroyed += characters(length);
          if (depth == 1) id_next = text.substr(i, end - i) == "\"id\"";
        } else {
          total += kValue + kString + characters(length);
          destroyed += kDestroyedValue + kString + characters(length);
          take_id(i, end);
        }
        i = end;
        continue;
      }
      case '[':
      case '{':
        total += kValue + (c == '[' ? kArray : kObject);
        destroyed += kDestroyedValue + (c == '[' ? kArray : kObject);
        if (depth == 1) id_next = false;
        ++depth;
        if (depth > deepest) {
          deepest = depth;
          total += kLevel;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ':':
        total += kMember;
        destroyed += kDestroyedMember;
        break;
      case ',':
        break;
      default:
        if (is_space(c)) break;
        {
          const std::size_t end = scalar_end(text, i);
          total += kValue;
          destroyed += kDestroyedValue;
          if (depth == 1) take_id(i, end);
          i = end;
          continue;
        }
    }
    ++i;
  }
  scan.bytes = std::max(total, destroyed);
  return scan;
}

bool is_tool_call(const Json& message) {
  auto method = message.find("method");
  return method != message.end() && *method == "tools/call";
}

}  // namespace velmora_mcp::web
