/*
 * Builds ApiError values, renders their debug forms, and gives the text a log line shows for any
 * failure. The private constructor stores a cause through std::nested_exception. That base can
 * only capture the exception currently being handled, so nested_holding makes the cause current
 * first. The named constructors set the kind, its fields and the message. logged_text prefers a
 * client failure's own logged form and otherwise clips the message.
 */
#include "velmora_client/api/errors.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace velmora_client::api {
namespace {

// Built during static initialisation, when no exception is being handled, so
// it holds no cause. A nested_exception constructed later inside a catch
// block would silently capture the exception of that block instead.
const std::nested_exception kNoCause;

// Rethrowing the cause and catching it makes it the current exception, so the
// std::nested_exception built in the catch block holds it. With no cause, a copy of the empty
// kNoCause is returned instead.
std::nested_exception nested_holding(std::exception_ptr cause) {
  if (!cause) return kNoCause;
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    return std::nested_exception();
  }
}

// JSON string quoting escapes quotes and control characters. Bytes that are not valid UTF-8 are
// replaced rather than making dump throw.
std::string debug_quoted(std::string_view s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ApiError::ApiError(Kind k, std::string message, std::exception_ptr cause)
    : velmora::Error(std::move(message)), std::nested_exception(nested_holding(cause)), kind(k) {}

// The delegated constructor reads the message and cause from error before error is moved into
// client_error.
ApiError::ApiError(client::ClientError error)
    : ApiError(Kind::Client, std::string(error.message()), error.cause()) {
  client_error = std::move(error);
}

ApiError ApiError::board_not_found(std::string board) {
  // These kinds carry no cause, so the chain ends at this error.
  ApiError e(Kind::BoardNotFound, fmt::format("board '{}' not found", board), nullptr);
  e.board = std::move(board);
  return e;
}

ApiError ApiError::sprint_not_found(std::string sprint, std::string board) {
  ApiError e(Kind::SprintNotFound, fmt::format("sprint '{}' not found on board '{}'", sprint, board),
             nullptr);
  e.sprint = std::move(sprint);
  e.board = std::move(board);
  return e;
}

ApiError ApiError::invalid(std::string message) {
  return ApiError(Kind::Invalid, std::move(message), nullptr);
}

std::string logged_text(const std::exception& e) {
  // Every kind but Client has no client_error and falls through. An ApiError is not a ClientError,
  // so it ends at the clipping below.
  if (const auto* api = dynamic_cast<const ApiError*>(&e); api != nullptr && api->client_error) {
    return api->client_error->logged();
  }
  if (const auto* client = dynamic_cast<const client::ClientError*>(&e)) return client->logged();
  return velmora::text::clip_utf8(velmora::message_of(e), kLoggedErrorLimit);
}

const char* kind_name(ApiError::Kind kind) {
  switch (kind) {
    case ApiError::Kind::Client:
      return "Client";
    case ApiError::Kind::BoardNotFound:
      return "BoardNotFound";
    case ApiError::Kind::SprintNotFound:
      return "SprintNotFound";
    case ApiError::Kind::Invalid:
      return "Invalid";
  }
  // Reached only for a value outside the four enumerators.
  return "Unknown";
}

std::string ApiError::debug_string() const {
  switch (kind) {
    case Kind::Client:
      return fmt::format("Client({})", client_error ? client_error->debug_string() : "");
    case Kind::BoardNotFound:
      return fmt::format("BoardNotFound({})", debug_quoted(board));
    case Kind::SprintNotFound:
      return fmt::format("SprintNotFound({}, {})", debug_quoted(sprint), debug_quoted(board));
    case Kind::Invalid:
      return fmt::format("Invalid({})", debug_quoted(message()));
  }
  return "Unknown";
}

}  // namespace velmora_client::api
