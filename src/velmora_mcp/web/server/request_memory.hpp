#pragma once
// What an MCP request may take, and what becomes of it when it may take no
// more. The request's memory is an account of the ledger (ledger.hpp)
// opened once its bearer is known; it goes with the request (its message
// being parsed, its call in its user's queue and on its tool thread, its
// answer until written) and ends with the last of them. The code that
// serves the request does not know how it is counted: the threads that
// work for it name its account (handoff.hpp), and what it allocates counts.
//
// The rules of a request's memory:
// - Before its message is parsed, one pass over its text bounds what the
//   parse will take (scan_message): a message with no room for that is
//   refused without being built. A small notification (a cancel) is never
//   refused: it takes about its size.
// - Work that fails for memory before it has sent anything to the tracker
//   is answered with the error of a full queue (-32000, "try again later"),
//   or, when what it holds itself could never fit, with an error saying so
//   and that nothing was created or changed.
// - Work that has sent something waits for room (ledger.hpp); when it still
//   fails for memory, it is never answered with an error that says to try
//   again. Once a request that can change the tracker has been sent for it
//   (a read changes nothing), the error says that the call was carried out
//   and its result is too large, naming what the call had noted it creates
//   or changes before such a request went out; before that, that nothing
//   was created or changed.
// - An answer's text is built once, at its exact size, by the thread that
//   ran the call, counted against the request until it has been written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "velmora_mcp/server.hpp"
#include "velmora_mcp/web/server/ledger.hpp"
#include "velmora_mcp/web/server/message_cost.hpp"

namespace velmora_mcp::web {

// The memory of a request of `owner` whose call notes what it creates or
// changes in `changes` (none: null): each request that can change the
// tracker, when sent for its work, marks what the call has noted by then
// as sent.
std::shared_ptr<RequestMemory> open_request_memory(Ledger& ledger, const Ledger::Owner& owner,
                                                   std::shared_ptr<tools::Changes> changes);

// Whether a message whose text `scan` describes may be parsed for
// `memory`; a small notification always may, and from then on nothing the
// request takes is refused.
bool may_parse(RequestMemory& memory, const MessageScan& scan, std::size_t text_bytes);

// The error of a full queue: the call did not run, and may be tried again.
server::Json busy_error(const server::Json& id);

// The error that answers a request whose work failed for memory (see
// above); `changes` are what its call noted, of which it names those sent.
server::Json memory_error(const RequestMemory& memory, const server::Json& id,
                          const tools::Changes* changes);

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
