#pragma once
// What a tool call keeps in memory while it runs or waits for its turn:
// its parsed message (the text is gone once parsed), which for many small
// values takes far more than their text: each JSON value is a node of its
// own, each string and container one more allocation.

#include <cstddef>

#include "velmora_mcp/server.hpp"

namespace velmora_mcp::web {

// Tool calls wait on the tracker: they run on the tool threads, in their
// user's turn, and keep their message until they end.
bool is_tool_call(const server::Json& message);

// The bytes `message` keeps while its call runs or waits: its parsed
// values, and the copies of its id that the session and the answer keep
// beside it; at least `text_bytes`, its text's size.
std::size_t kept_bytes(const server::Json& message, std::size_t text_bytes);

}  // namespace velmora_mcp::web
