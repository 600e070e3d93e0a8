#pragma once
// The HTTP client the service uses to reach Hub: one request, one answer,
// over libcurl. It follows no redirects and sets no request timeout (the
// transport's own limits apply). Only http and https are spoken, and a
// header value holding a control byte fails the request before anything is
// sent. Requests and headers are never logged: they carry tokens and codes.
//
// Synchronous and thread-safe; the HTTP service calls it from its worker pool.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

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

class HttpSender {
 public:
  // Throws velmora::InvariantError when libcurl cannot be initialised.
  HttpSender();

  // Any status is an answer; only transport failures throw (SendError).
  IncomingResponse send(const OutgoingRequest& request) const;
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
