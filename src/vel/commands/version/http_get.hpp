#pragma once
// The plain GET requests of `version check` and `version update` over the
// outbound HTTP layer: no authorization, no extra headers, redirects
// followed. The tracker client is for the tracker alone.

#include <chrono>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace vel::commands::version {

struct GetLimits {
  // Time allowed to establish the connection.
  std::chrono::seconds connect{10};
  // Time allowed for the whole request; absent for downloads, which are cut
  // only when they stall (below).
  std::optional<std::chrono::seconds> total{std::chrono::seconds(30)};
  // A transfer slower than one byte per second for this long is abandoned.
  std::chrono::seconds stall{30};
};

struct GetReply {
  long status = 0;
  // "404 Not Found"; the status code alone when the server sent no phrase.
  std::string status_text;
  std::string body;

  bool is_success() const { return status >= 200 && status < 300; }
  bool is_error() const { return status >= 400 && status < 600; }
};

// The request could not be sent or no reply arrived.
class TransportError : public velmora::Error {
 public:
  using velmora::Error::Error;
};

// Sends one GET and returns whatever status came back; throws
// TransportError when there is no reply.
GetReply http_get(const std::string& url, const GetLimits& limits = {});

// The failure for a 4xx or 5xx reply: "HTTP status 404 Not Found for {url}".
velmora::Error status_error(const GetReply& reply, const std::string& url);

}  // namespace vel::commands::version
