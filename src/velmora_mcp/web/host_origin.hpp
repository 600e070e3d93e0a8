#pragma once
// The Host and Origin checks of the MCP endpoint, which keep a web page in a
// browser from reaching the service through DNS rebinding.
//
// Allowed hosts: "localhost", "127.0.0.1", "::1" (any port), then the public
// base URL's host, with ":port" when the URL names a port other than its
// scheme's default. Allowed origin: the public base URL's origin. Both sides
// are compared as parsed hosts and origins: names without regard to case,
// addresses by value, a missing port as the scheme's default.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_mcp::web {

// An answer that refuses the request: status and plain-text body.
struct Refusal {
  unsigned status;
  std::string text;

  bool operator==(const Refusal&) const = default;
};

class HostOriginCheck {
 public:
  explicit HostOriginCheck(std::string_view public_base_url);

  // The allowed Host values in order, as texts ("::1" unbracketed).
  const std::vector<std::string>& allowed_hosts() const { return allowed_texts_; }

  // `values`: every Host header of the request. Missing: 400 "Bad Request:
  // missing Host header"; not UTF-8: 400 "Bad Request: Invalid Host header
  // encoding"; not one host[:port]: 400 "Bad Request: Invalid Host header";
  // not allowed: 403 "Forbidden: Host header is not allowed".
  std::optional<Refusal> check_host(const std::vector<std::string_view>& values) const;

  // `values`: every Origin header. None passes. Not UTF-8 or not one
  // scheme://host[:port]: 400 ("Bad Request: Invalid Origin header
  // encoding", "Bad Request: Invalid Origin header"); another origin
  // ("null" included): 403 "Forbidden: Origin header is not allowed".
  std::optional<Refusal> check_origin(const std::vector<std::string_view>& values) const;

  struct Host {
    std::string name;  // a lower-cased name or an address in canonical form
    std::optional<unsigned> port;
    bool any_port = false;
  };
  struct Origin {
    std::string scheme;  // lower case
    std::string host;    // as in Host::name
    unsigned port = 0;   // the scheme's default when the URL names none
  };

 private:
  std::vector<std::string> allowed_texts_;
  std::vector<Host> allowed_;
  std::optional<unsigned> public_default_port_;
  std::optional<Origin> public_origin_;
};

}  // namespace velmora_mcp::web
