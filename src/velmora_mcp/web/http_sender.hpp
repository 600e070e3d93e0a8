#pragma once
// The HTTP client the service uses to reach Hub: one request, one answer,
// over the one outbound HTTP layer (`velmora_client::http`, which keeps the
// wire rules: http and https only, no control byte in a header, a fresh
// connection for a POST). It follows no redirects, and a request that cannot
// connect within the connect limit or finish within the whole-request limit
// fails, so a Hub that hangs cannot hold a worker. An answer is read where
// memory is never refused (a rotated token must not be lost), and one past
// `kHubAnswerBytes` fails its request. Requests and headers are
// never logged: they carry tokens and codes.
//
// Synchronous and thread-safe; the HTTP service calls it from its worker pool.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "velmora_client/http.hpp"

namespace velmora_mcp::web {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct OutgoingRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  TextPairs headers;
  std::string body;  // sent with POST
};

struct IncomingResponse {
  int status = 0;
  std::string body;
};

// A request that did not produce a whole answer. `answered` tells whether
// the status line and headers had arrived (the body then failed to arrive).
class SendError : public velmora::Error {
 public:
  SendError(std::string message, bool answered) : velmora::Error(std::move(message)), answered_(answered) {}
  bool answered() const { return answered_; }

 private:
  bool answered_;
};

struct SendLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds whole_request{30'000};  // connect to the last body byte
};

class HttpSender {
 public:
  // Throws velmora::InvariantError when libcurl cannot be initialised.
  explicit HttpSender(SendLimits limits = {});

  // Any status is an answer; only transport failures throw (SendError). A
  // request carries only the headers it names (its own credentials).
  IncomingResponse send(const OutgoingRequest& request) const;

 private:
  SendLimits limits_;
  velmora_client::http::Transport transport_;
};

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay,
// a blank becomes "+", every other byte is %XX with upper-case digits.
std::string form_encode(std::string_view text);
// "k1=v1&k2=v2", each side form-encoded, in the given order.
std::string form_body(const TextPairs& pairs);

// "401 Unauthorized": the code and its standard reason phrase (the code
// alone when it has none).
std::string status_text(int status);

}  // namespace velmora_mcp::web
