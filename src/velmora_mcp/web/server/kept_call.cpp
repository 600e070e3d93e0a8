#include "velmora_mcp/web/server/kept_call.hpp"

#include <algorithm>
#include <string>
#include <vector>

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

}  // namespace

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
