#pragma once
// The failure of every tracker operation.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "velmora_client/client_error.hpp"

namespace velmora_client::api {

// One of four kinds, with their messages:
//   Client          the client's failure, its message unchanged; the cause in
//                   the chain is the client failure's own cause (none for a
//                   status answer), so a printed chain shows that message once
//   BoardNotFound   "board '{board}' not found"
//   SprintNotFound  "sprint '{sprint}' not found on board '{board}'"
//   Invalid         the message alone (a failed input check, and nothing was
//                   sent; or a list whose read did not end, api/paging.hpp)
class ApiError : public velmora::Error, public std::nested_exception {
 public:
  enum class Kind { Client, BoardNotFound, SprintNotFound, Invalid };

  // Implicit on purpose: a client failure passes through as Kind::Client.
  ApiError(client::ClientError error);  // NOLINT(google-explicit-constructor)

  static ApiError board_not_found(std::string board);
  static ApiError sprint_not_found(std::string sprint, std::string board);
  static ApiError invalid(std::string message);

  Kind kind;
  // Kind::Client: the failed request, with its status, URL and body.
  std::optional<client::ClientError> client_error;
  // BoardNotFound and SprintNotFound: the names looked up.
  std::string board;
  std::string sprint;

  // The kind's name and its fields: `Client(Status { ... })`,
  // `BoardNotFound("b")`, `SprintNotFound("s", "b")`, `Invalid("m")`.
  std::string debug_string() const;

 private:
  ApiError(Kind kind, std::string message, std::exception_ptr cause);
};

const char* kind_name(ApiError::Kind kind);

// A log line shows at most this many bytes of a failure's text that quotes
// no tracker answer: such a text may still carry what a caller sent (a
// board's name, an ID).
inline constexpr std::size_t kLoggedErrorLimit = 512;

// The text of `e` for a log line: a tracker client's failure, on its own
// or as ApiError::Client, as `ClientError::logged` shows it (its URL cut as
// `shown_url` cuts it, its answer's body to kLoggedBodyLimit bytes); any
// other failure's text cut to kLoggedErrorLimit bytes. Each cut says how
// many bytes it left out.
std::string logged_text(const std::exception& e);

// Runs `f`; a ClientError it throws leaves as ApiError::Client. Operations
// wrap their client calls in it.
template <class F>
decltype(auto) client_call(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const client::ClientError& e) {
    throw ApiError(e);
  }
}

}  // namespace velmora_client::api
