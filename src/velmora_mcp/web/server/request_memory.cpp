#include "velmora_mcp/web/server/request_memory.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <vector>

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

// The error that takes the place of a call's answer once a change has gone
// out for it (refused for `why`): what the tracker answered the call's last
// change, that the answer is not sent and why, then what the call's changes
// made and what they may have made. Only a success says that the call was
// carried out, and no status yet that it may have been. A client error is
// that refusal, in the call's own error when the call failed with the
// tracker's answer read; a server error, or a status that is neither, may
// have made the change: a gateway can fail after the tracker acted. It
// says that nothing was made only when the tracker refused every change
// request of the call.
std::string changed_call_text(velmora::memory::Taken why, const tools::Changes* changes) {
  using tools::ChangeAnswer;
  const tools::Changes::Standing standing =
      changes != nullptr ? changes->standing() : tools::Changes::Standing{};
  const std::string_view after = velmora::memory::refusal_words(why).call_text_after_change;
  std::string message;
  // What goes before the first list of what the call made.
  std::string_view lead = "; ";
  switch (standing.last) {
    case ChangeAnswer::none:
      if (why == velmora::memory::Taken::stopping) {
        message = std::string(kShuttingDown) + "; the call may have been carried out";
        lead = ": ";
      } else {
        message = fmt::format("the call may have been carried out, but {}", after);
      }
      break;
    case ChangeAnswer::success:
      message = fmt::format("the call was carried out, but {}", after);
      break;
    case ChangeAnswer::refused:
    case ChangeAnswer::failed:
    case ChangeAnswer::answered:
      if (standing.tracker_text) {
        message = *standing.tracker_text;
      } else {
        message = fmt::format("the tracker {} {} with HTTP {}, but {}",
                              standing.last == ChangeAnswer::refused  ? "refused"
                              : standing.last == ChangeAnswer::failed ? "failed"
                                                                      : "answered",
                              standing.requests > 1 ? "the call's last change" : "the change",
                              standing.last_status, after);
      }
      break;
  }
  const std::size_t said = message.size();
  auto name = [&](std::string_view how, const std::vector<std::string>& whats) {
    for (std::size_t i = 0; i < whats.size(); ++i) {
      if (i == 0) {
        message += lead;
        message += how;
        lead = "; ";
      } else {
        message += ", ";
      }
      message += whats[i];
    }
  };
  name("it created or changed ", standing.made);
  name("it may have created or changed ", standing.maybe);
  if (message.size() == said) {
    if (standing.all_refused) {
      message += "; nothing was created or changed";
    } else if (standing.last == ChangeAnswer::failed || standing.last == ChangeAnswer::answered) {
      message += "; the change may have been made";
    }
  }
  return message;
}

}  // namespace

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
  return server::make_error_response(
      id, error::McpError{error::internal_error_code,
                          changed_call_text(why.value_or(Taken::too_large), changes), std::nullopt});
}

Json shutting_down_error(RequestMemory& memory, const Json& id, const tools::Changes* changes) {
  using velmora::memory::Taken;
  // A call whose work has sent no change sends none from now on.
  std::string message = memory.close_to_changes()
                            ? std::string(velmora::memory::refusal_words(Taken::stopping).call_text)
                            : changed_call_text(Taken::stopping, changes);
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
