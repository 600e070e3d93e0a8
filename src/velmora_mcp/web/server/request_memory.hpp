#pragma once
// What an MCP request may take, and what becomes of it when it may take no
// more. The request's memory is an account of the ledger (ledger.hpp)
// opened once its bearer is known; it goes with the request (its message
// being parsed, its call in its user's queue and on its tool thread, its
// answer until written) and ends with the last of them. The code that
// serves the request does not know how it is counted: the threads that
// work for it name its account (handoff.hpp), and what it allocates counts.
// What a client is answered when its request found no room, for each
// reason: docs/architecture.md ("Memory").

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "velmora_mcp/server.hpp"
#include "velmora_mcp/web/server/ledger.hpp"
#include "velmora_mcp/web/server/message_cost.hpp"

namespace velmora_mcp::web {

// Whether a message whose text `scan` describes may be parsed for
// `memory`; a small notification always may, and from then on nothing the
// request takes is refused.
bool may_parse(RequestMemory& memory, const MessageScan& scan, std::size_t text_bytes);

// The error of a full queue: the call did not run, and may be tried again.
server::Json busy_error(const server::Json& id);

// What a call gets when the service stops before it could answer it: when
// its work has sent a change, what the tracker said of its changes (see
// `memory_error`), with what they made or may have made (`changes`, none:
// null); otherwise that nothing was created or changed, and from then on
// its work sends no change.
inline constexpr std::string_view kShuttingDown = "server is shutting down";
server::Json shutting_down_error(RequestMemory& memory, const server::Json& id,
                                 const tools::Changes* changes);

// The error that answers a request whose work failed for memory. Once a
// change has gone out, it says what the tracker answered the call's last
// change (only a success says that the call was carried out; no status
// yet, that it may have been), why the call's own answer is not sent, and
// what the call's changes made or may have made (`changes`, none: null;
// tools/changes.hpp says which), as the shutdown's error does.
server::Json memory_error(const RequestMemory& memory, const server::Json& id, const tools::Changes* changes);

// The end of an answer's stream: `answer` as its `message` event
// `event_id` in one chunk, then the chunked body's end. Built for `memory`
// by the thread working for it, at its exact size: building the text is a
// place that may be refused memory. When the request's work failed for
// memory, or the text finds no room, the event holds `memory_error`
// instead, which is never refused.
std::string answer_text(RequestMemory& memory, server::Json answer, std::uint64_t event_id,
                        const tools::Changes* changes);

// The same, whatever room there is: for the small answers the transport
// makes itself.
std::string last_event(const server::Json& answer, std::uint64_t event_id);

}  // namespace velmora_mcp::web
