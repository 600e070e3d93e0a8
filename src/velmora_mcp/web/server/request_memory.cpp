#include "velmora_mcp/web/server/request_memory.hpp"

#include <fmt/format.h>

#include <iterator>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/memory_account.hpp"
#include "velmora_mcp/error.hpp"
#include "velmora_mcp/session.hpp"
#include "velmora_mcp/web/limits.hpp"

namespace velmora_mcp::web {
namespace {

using server::Json;

// The JSON-RPC error of a tool call refused because its user has too many
// waiting (an implementation-defined server error): the code of a call
// refused for room, since both may be tried again.
constexpr std::int32_t kToolCallsBusyCode =
    velmora::memory::refusal_words(velmora::memory::Taken::no_room).call_code;

// A call refused for room once the service stops reads as one that the
// shutdown ended.
static_assert(
    velmora::memory::refusal_words(velmora::memory::Taken::stopping).call_text.starts_with(kShuttingDown));
static_assert(velmora::memory::refusal_words(velmora::memory::Taken::too_large).call_code ==
              error::internal_error_code);

// The end of a chunked body.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

std::shared_ptr<RequestMemory> open_request_memory(Ledger& ledger, const Ledger::Owner& owner,
                                                   std::shared_ptr<tools::Changes> changes) {
  auto memory = ledger.open(owner);
  if (changes) memory->on_commit([changes = std::move(changes)] { changes->mark_sent(); });
  return memory;
}

bool may_parse(RequestMemory& memory, const MessageScan& scan, std::size_t text_bytes) {
  if (!scan.id && text_bytes <= kSmallNotificationBytes) {
    memory.never_refuse();
    return true;
  }
  return memory.room_for(scan.bytes) == velmora::memory::Taken::granted;
}

Json busy_error(const Json& id) {
  return server::make_error_response(
      id, error::McpError{kToolCallsBusyCode, "too many tool calls waiting; try again later", std::nullopt});
}

Json memory_error(const RequestMemory& memory, const Json& id, const tools::Changes* changes) {
  using velmora::memory::Taken;
  const auto why = memory.refusal();
  if (!memory.is_committed()) {
    // Nothing has been sent that could change the tracker.
    const auto& words = velmora::memory::refusal_words(why.value_or(Taken::no_room));
    return server::make_error_response(
        id, error::McpError{words.call_code, std::string(words.call_text), std::nullopt});
  }
  std::string message = "the call was carried out, but ";
  message += velmora::memory::refusal_words(why.value_or(Taken::too_large)).call_text_after_change;
  if (changes != nullptr) {
    const auto made = changes->made();
    for (std::size_t i = 0; i < made.size(); ++i) {
      message += i == 0 ? "; it created or changed " : ", ";
      message += made[i];
    }
  }
  return server::make_error_response(id, error::McpError{error::internal_error_code, message, std::nullopt});
}

Json shutting_down_error(RequestMemory& memory, const Json& id, const tools::Changes* changes) {
  std::string message(kShuttingDown);
  if (memory.close_to_changes()) {
    message += "; nothing was created or changed";
  } else {
    // Its change went out and no answer came back: the client cannot know
    // whether it was made, and must not make it again blindly.
    message += "; the call may have been carried out";
    if (changes != nullptr) {
      const auto made = changes->made();
      for (std::size_t i = 0; i < made.size(); ++i) {
        message += i == 0 ? ": it may have created or changed " : ", ";
        message += made[i];
      }
    }
  }
  return server::make_error_response(id, error::McpError{error::internal_error_code, message, std::nullopt});
}

std::string answer_text(RequestMemory& memory, Json answer, std::uint64_t event_id,
                        const tools::Changes* changes) {
  if (!memory.refusal()) {
    try {
      const velmora::memory::MayRefuse refusable(velmora::memory::Place::answer_text);
      return last_event(answer, event_id);
    } catch (const velmora::memory::LimitExceeded&) {
      // No room for the text: the answer goes, and the error takes its place.
    }
  }
  // Outside the text's building nothing is refused: the answer's tree goes,
  // and the small error is made whatever the request holds.
  const Json id = answer.is_object() ? answer.value("id", Json(nullptr)) : Json(nullptr);
  answer = Json();
  return last_event(memory_error(memory, id, changes), event_id);
}

std::string last_event(const Json& answer, std::uint64_t event_id) {
  const std::string head = fmt::format("id: {}\nevent: message\ndata: ", event_id);
  constexpr std::string_view kEventEnd = "\n\n";
  // The answer is written into the chunk's room, sized before by its
  // count: its text is never beside it, nor grown as it is written.
  const std::size_t data = head.size() + velmora::codec::json_text_size(answer, -1) + kEventEnd.size();
  std::string out;
  out.reserve(fmt::formatted_size("{:x}\r\n", data) + data + 2 + kLastChunk.size());
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", data);
  out += head;
  velmora::codec::append_json_text(out, answer, -1);
  out += kEventEnd;
  out += "\r\n";
  out += kLastChunk;
  return out;
}

}  // namespace velmora_mcp::web
