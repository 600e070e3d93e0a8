#pragma once
// What a message costs in memory, for the ledger. Parsed, a message takes
// far more than its text when it holds many small values (each JSON value a
// node of its own, each string and container one more allocation): what it
// will take is bounded from its text before it is parsed, so that a message
// too large for its owner's part is refused without being built. Once
// parsed, what it keeps while its call runs or waits is counted exactly.
// An answer is charged by the size of its text, known before it is
// written out.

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
  // message (nodes, containers, strings, and the reader's own lists).
  std::size_t bytes = 0;
  // Its top-level `id`, when that is a number or a string.
  std::optional<server::Json> id;
};
MessageScan scan_message(std::string_view text);

// Tool calls wait on the tracker: they run on the tool threads, in their
// user's turn, and keep their message until they end.
bool is_tool_call(const server::Json& message);

// The bytes `message` keeps while its call runs or waits: its parsed
// values, and the copies of its id that the session and the answer keep
// beside it; at least `text_bytes`, its text's size.
std::size_t kept_bytes(const server::Json& message, std::size_t text_bytes);

// An answer's text as a server-sent `message` event with `event_id`, in
// one chunk of a chunked body: built once, in place, at its exact size.
std::size_t answer_text_size(const server::Json& answer, std::uint64_t event_id);
void write_answer_text(const server::Json& answer, std::uint64_t event_id, std::string& out);

}  // namespace velmora_mcp::web
