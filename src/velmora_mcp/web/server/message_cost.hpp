#pragma once
// What a message will cost in memory, told from its text before it is
// parsed. Parsed, a message takes far more than its text when it holds many
// small values (each JSON value a node of its own, each string and
// container one more allocation): a message that could not fit its owner's
// room is refused without being built (request_memory.hpp). What it really
// takes is measured as it is taken (ledger.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velmora_mcp/server.hpp"

namespace velmora_mcp::web {

// What one linear pass over a message's text tells before it is parsed:
// a cheap check that refuses a message too large early, before the reader
// takes anything for it (the reader's own allocations are what counts).
struct MessageScan {
  // At least what the JSON reader takes at its height while it builds the
  // message (nodes, containers, strings, and the reader's own lists), and
  // what the message takes at its height while it is destroyed (the tree,
  // and the list of its values that the destructor flattens it into).
  std::size_t bytes = 0;
  // Its top-level `id`, when that is a number or a string.
  std::optional<server::Json> id;
};
MessageScan scan_message(std::string_view text);

// Tool calls wait on the tracker: they run on the tool threads, in their
// user's turn, and keep their message until they end.
bool is_tool_call(const server::Json& message);

}  // namespace velmora_mcp::web
