// The Host and Origin checks of /mcp: the allowed list built from the public
// base URL, and each header compared as a parsed host or origin.

#include <gtest/gtest.h>

#include "velmora_mcp/web/host_origin.hpp"

namespace velmora_mcp::web {
namespace {

using Hosts = std::vector<std::string>;

// The allowed list always starts with the three loopback names, followed by the public URL's host
// in lowercase. The port stays only when it differs from the scheme's default: 8080 on http and
// 8443 on https stay, while 443 on https is dropped. A path such as /base is ignored, and an IPv6
// host keeps its brackets and port.
TEST(HostOriginCheck, AllowedHostsAreTheLoopbackNamesThenThePublicHost) {
  EXPECT_EQ(HostOriginCheck("http://127.0.0.1:8080").allowed_hosts(),
            (Hosts{"localhost", "127.0.0.1", "::1", "127.0.0.1:8080"}));
  EXPECT_EQ(HostOriginCheck("https://MCP.Example.com").allowed_hosts(),
            (Hosts{"localhost", "127.0.0.1", "::1", "mcp.example.com"}));
  EXPECT_EQ(HostOriginCheck("https://mcp.example.com:443/base").allowed_hosts(),
            (Hosts{"localhost", "127.0.0.1", "::1", "mcp.example.com"}));
  EXPECT_EQ(HostOriginCheck("https://mcp.example.com:8443").allowed_hosts(),
            (Hosts{"localhost", "127.0.0.1", "::1", "mcp.example.com:8443"}));
  EXPECT_EQ(HostOriginCheck("http://[::1]:9000").allowed_hosts(),
            (Hosts{"localhost", "127.0.0.1", "::1", "[::1]:9000"}));
  // Without a host only the loopback names remain.
  EXPECT_EQ(HostOriginCheck("mailto:ops@example.com").allowed_hosts(),
            (Hosts{"localhost", "127.0.0.1", "::1"}));
}

// One header check: the public URL the checker is built from, the header's values as received
// (none when the header is absent, two when it is sent twice), and the refusal expected, with
// nullopt meaning accepted; the Origin test reuses it.
struct HostCase {
  std::string public_url;
  std::vector<std::string_view> host;
  std::optional<Refusal> expected;
};

// The refusal texts are compared whole, so any change to the checker's wording fails these tests.
const Refusal kHostForbidden{403, "Forbidden: Host header is not allowed"};
const Refusal kHostInvalid{400, "Bad Request: Invalid Host header"};

// A Host is compared as a parsed host and port: case is ignored, and 443 on https counts as no
// port. Any other port, or a name that only begins with the public host, gets 403. Loopback names
// pass with any port, and IPv6 is compared by value, so the long form of ::1 matches. Malformed
// values get 400: unbracketed IPv6, a port above 65535, userinfo, a space, or two Host headers.
// Bytes that are not UTF-8 get their own text.
TEST(HostOriginCheck, HostHeaders) {
  const std::vector<HostCase> cases = {
      {"https://mcp.example.com", {"mcp.example.com"}, std::nullopt},
      {"https://mcp.example.com", {"MCP.example.COM"}, std::nullopt},
      {"https://mcp.example.com", {"mcp.example.com:443"}, std::nullopt},
      {"https://mcp.example.com", {"mcp.example.com:8443"}, kHostForbidden},
      {"https://mcp.example.com", {"evil.example.com"}, kHostForbidden},
      {"https://mcp.example.com", {"mcp.example.com.evil.net"}, kHostForbidden},
      {"https://mcp.example.com:8443", {"mcp.example.com:8443"}, std::nullopt},
      {"https://mcp.example.com:8443", {"mcp.example.com"}, kHostForbidden},
      // Loopback names with or without any port; IPv6 in brackets, by value.
      {"https://mcp.example.com", {"localhost"}, std::nullopt},
      {"https://mcp.example.com", {"localhost:3000"}, std::nullopt},
      {"https://mcp.example.com", {"127.0.0.1:8080"}, std::nullopt},
      {"https://mcp.example.com", {"[::1]"}, std::nullopt},
      {"https://mcp.example.com", {"[::1]:8080"}, std::nullopt},
      {"https://mcp.example.com", {"[0:0:0:0:0:0:0:1]:8080"}, std::nullopt},
      {"https://mcp.example.com", {"127.0.0.2"}, kHostForbidden},
      {"http://127.0.0.1:8080", {"127.0.0.1:8080"}, std::nullopt},
      // Malformed.
      {"https://mcp.example.com", {}, Refusal{400, "Bad Request: missing Host header"}},
      {"https://mcp.example.com", {"::1"}, kHostInvalid},
      {"https://mcp.example.com", {"[::1"}, kHostInvalid},
      {"https://mcp.example.com", {"localhost:99999"}, kHostInvalid},
      {"https://mcp.example.com", {"user@localhost"}, kHostInvalid},
      {"https://mcp.example.com", {"local host"}, kHostInvalid},
      {"https://mcp.example.com", {"localhost", "localhost"}, kHostInvalid},
      {"https://mcp.example.com",
       {"localhost\xff"},
       Refusal{400, "Bad Request: Invalid Host header encoding"}},
  };
  for (const auto& c : cases) {
    HostOriginCheck check(c.public_url);
    EXPECT_EQ(check.check_host(c.host), c.expected)
        << c.public_url << " / " << (c.host.empty() ? "<none>" : std::string(c.host.front()));
  }
}

const Refusal kOriginForbidden{403, "Forbidden: Origin header is not allowed"};
const Refusal kOriginInvalid{400, "Bad Request: Invalid Origin header"};

TEST(HostOriginCheck, OriginHeaders) {
  const std::vector<HostCase> cases = {
      {"https://mcp.example.com", {}, std::nullopt},
      {"https://mcp.example.com", {"https://mcp.example.com"}, std::nullopt},
      {"https://mcp.example.com", {"https://MCP.example.com:443"}, std::nullopt},
      {"https://mcp.example.com/base", {"https://mcp.example.com"}, std::nullopt},
      {"http://127.0.0.1:8080", {"http://127.0.0.1:8080"}, std::nullopt},
      // Another scheme, host or port.
      {"https://mcp.example.com", {"http://mcp.example.com"}, kOriginForbidden},
      {"https://mcp.example.com", {"https://evil.example.com"}, kOriginForbidden},
      {"https://mcp.example.com", {"https://mcp.example.com:8443"}, kOriginForbidden},
      {"http://127.0.0.1:8080", {"http://localhost:8080"}, kOriginForbidden},
      {"https://mcp.example.com", {"null"}, kOriginForbidden},
      // Malformed.
      {"https://mcp.example.com", {"mcp.example.com"}, kOriginInvalid},
      {"https://mcp.example.com", {"https://mcp.example.com/path"}, kOriginInvalid},
      {"https://mcp.example.com", {"https://user@mcp.example.com"}, kOriginInvalid},
      {"https://mcp.example.com", {"https://mcp.example.com", "https://mcp.example.com"}, kOriginInvalid},
      {"https://mcp.example.com",
       {"https://mcp.\xc3(.com"},
       Refusal{400, "Bad Request: Invalid Origin header encoding"}},
  };
  for (const auto& c : cases) {
    HostOriginCheck check(c.public_url);
    EXPECT_EQ(check.check_origin(c.host), c.expected)
        << c.public_url << " / " << (c.host.empty() ? "<none>" : std::string(c.host.front()));
  }
}

}  // namespace
}  // namespace velmora_mcp::web
