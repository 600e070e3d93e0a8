#include "velmora_mcp/web/server/message_cost.hpp"

#include <fmt/format.h>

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
// The id is kept thrice besides the message: as the session's record of
// the call in flight, as the answer's id and in the check for its cancel.
constexpr std::size_t kIdCopies = 3;

std::size_t text_of(const std::string& text) {
  return text.capacity() > kInlineChars ? text.capacity() + 1 + kBlock : 0;
}

// The heap a value takes beyond its own node. No recursion: a message may
// nest as deep as the JSON reader allows.
std::size_t footprint(const Json& root) {
  std::size_t total = sizeof(Json);
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json& value = *pending.back();
    pending.pop_back();
    switch (value.type()) {
      case Json::value_t::string:
        total += sizeof(Json::string_t) + kBlock + text_of(value.get_ref<const Json::string_t&>());
        break;
      case Json::value_t::binary:
        total += sizeof(Json::binary_t) + 2 * kBlock + value.get_binary().capacity();
        break;
      case Json::value_t::array: {
        const auto& items = value.get_ref<const Json::array_t&>();
        total += sizeof(Json::array_t) + 2 * kBlock + items.capacity() * sizeof(Json);
        for (const auto& item : items) pending.push_back(&item);
        break;
      }
      case Json::value_t::object: {
        const auto& members = value.get_ref<const Json::object_t&>();
        total +=
            sizeof(Json::object_t) + 2 * kBlock + members.capacity() * sizeof(Json::object_t::value_type);
        for (const auto& [key, member] : members) {
          total += text_of(key);
          pending.push_back(&member);
        }
        break;
      }
      default:
        break;  // held in the node itself
    }
  }
  return total;
}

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

// The counting side of an answer's text: nothing is written.
struct Counter : nlohmann::detail::output_adapter_protocol<char> {
  std::size_t count = 0;
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
};

std::size_t json_text_size(const Json& value) {
  auto counter = std::make_shared<Counter>();
  nlohmann::detail::serializer<Json> serializer(counter, ' ', Json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
  return counter->count;
}

std::string event_head(std::uint64_t event_id) {
  return fmt::format("id: {}\nevent: message\ndata: ", event_id);
}
constexpr std::string_view kEventEnd = "\n\n";

}  // namespace

MessageScan scan_message(std::string_view text) {
  MessageScan scan;
  std::size_t total = sizeof(Json) + kGrowing;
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
          if (depth == 1) id_next = text.substr(i, end - i) == "\"id\"";
        } else {
          total += kValue + kString + characters(length);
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

std::size_t answer_text_size(const Json& answer, std::uint64_t event_id) {
  const std::size_t data = event_head(event_id).size() + json_text_size(answer) + kEventEnd.size();
  return fmt::formatted_size("{:x}\r\n", data) + data + 2;
}

void write_answer_text(const Json& answer, std::uint64_t event_id, std::string& out) {
  const std::string head = event_head(event_id);
  const std::size_t json = json_text_size(answer);
  const std::size_t data = head.size() + json + kEventEnd.size();
  out.reserve(out.size() + fmt::formatted_size("{:x}\r\n", data) + data + 2);
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", data);
  out += head;
  nlohmann::detail::serializer<Json> serializer(
      std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(out), ' ',
      Json::error_handler_t::replace);
  serializer.dump(answer, false, false, 0);
  out += kEventEnd;
  out += "\r\n";
}

bool is_tool_call(const Json& message) {
  auto method = message.find("method");
  return method != message.end() && *method == "tools/call";
}

std::size_t kept_bytes(const Json& message, std::size_t text_bytes) {
  std::size_t total = footprint(message);
  if (auto id = message.find("id"); id != message.end()) total += kIdCopies * footprint(*id);
  return std::max(total, text_bytes);
}

}  // namespace velmora_mcp::web
