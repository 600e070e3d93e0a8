/*
 * Decides whether a request's Host and Origin headers name this service. The constructor, given
 * the public base URL, allows the three loopback hosts on any port and the public URL's host,
 * keeping its port only when it differs from the scheme's default. It also keeps the public URL's
 * origin. check_host compares a single Host header against the allowed hosts, and check_origin
 * compares a single Origin header against the kept origin. Each returns nothing when the header is
 * allowed and a Refusal with a status and text otherwise.
 */
#include "velmora_mcp/web/host_origin.hpp"

#include <boost/url/parse.hpp>

#include "common/text.hpp"

namespace velmora_mcp::web {
namespace {

namespace urls = boost::urls;
using Host = HostOriginCheck::Host;
using Origin = HostOriginCheck::Origin;

// An unknown scheme has no default port; parse_origin then records port 0.
std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// A port text of up to five digits within range; nullopt otherwise.
std::optional<unsigned> parse_port(std::string_view text) {
  auto n = velmora::text::parse_u64(text);
  // The length bound refuses zero-padded text such as "000080", which would parse as 80; "65536"
  // fails the range check.
  if (!n || text.size() > 5 || *n > 65535) return std::nullopt;
  return static_cast<unsigned>(*n);
}

// The host part of a parsed authority or URL: the address in canonical form
// or the lower-cased name. Nothing for an empty name or an IPvFuture literal.
template <class View>
std::optional<std::string> host_name(const View& view) {
  switch (view.host_type()) {
    case urls::host_type::ipv4:
      // Addresses are written in canonical form, so two spellings of one address compare equal.
      return view.host_ipv4_address().to_string();
    case urls::host_type::ipv6:
      return view.host_ipv6_address().to_string();
    case urls::host_type::name: {
      std::string name = velmora::text::ascii_lower(std::string_view(view.encoded_host()));
      if (name.empty()) return std::nullopt;
      return name;
    }
    default:
      return std::nullopt;
  }
}

// "host[:port]" as a Host header carries it; an IPv6 address in brackets.
std::optional<Host> parse_host(std::string_view text) {
  auto parsed = urls::parse_authority(text);
  // "user@host" is refused, since a Host value carries no user part.
  if (!parsed || parsed->has_userinfo()) return std::nullopt;
  auto name = host_name(*parsed);
  if (!name) return std::nullopt;
  Host host{std::move(*name), std::nullopt, false};
  // "host:" with an empty port counts as no port.
  if (parsed->has_port() && !parsed->port().empty()) {
    host.port = parse_port(parsed->port());
    if (!host.port) return std::nullopt;
  }
  return host;
}

// "scheme://host[:port]" and nothing more.
std::optional<Origin> parse_origin(std::string_view text, bool allow_path) {
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo() || parsed->has_query())
    return std::nullopt;
  if (!allow_path && (!parsed->encoded_path().empty() || parsed->has_fragment())) return std::nullopt;
  auto name = host_name(*parsed);
  if (!name) return std::nullopt;
  Origin origin{velmora::text::ascii_lower(std::string_view(parsed->scheme())), std::move(*name), 0};
  std::optional<unsigned> port;
  if (parsed->has_port() && !parsed->port().empty()) {
    port = parse_port(parsed->port());
    if (!port) return std::nullopt;
  } else {
    port = default_port(origin.scheme);
  }
  origin.port = port.value_or(0);
  return origin;
}

bool host_matches(const Host& allowed, const Host& seen, std::optional<unsigned> default_port) {
  if (allowed.name != seen.name) return false;
  if (allowed.any_port) return true;
  auto effective = seen.port ? seen.port : default_port;
  if (allowed.port) return effective == allowed.port;
  // The public host without a port: its scheme's default port.
  return !seen.port || seen.port == default_port;
}

Refusal bad_request(std::string_view what) {
  return Refusal{400, "Bad Request: " + std::string(what)};
}

}  // namespace

HostOriginCheck::HostOriginCheck(std::string_view public_base_url) {
  for (std::string_view loopback : {"localhost", "127.0.0.1", "::1"}) {
    allowed_texts_.emplace_back(loopback);
    // "::1" is put through the IPv6 parser so that it reads as host_name writes a parsed address.
    std::string name = loopback == "::1" ? urls::ipv6_address("::1").to_string() : std::string(loopback);
    allowed_.push_back(Host{std::move(name), std::nullopt, true});
  }
  auto parsed = urls::parse_absolute_uri(public_base_url);
  // A base URL that does not parse, or has no host, leaves only the loopback entries and no public
  // origin, so check_origin then refuses every Origin header.
  if (!parsed || !parsed->has_authority()) return;
  auto name = host_name(*parsed);
  if (!name) return;
  std::string scheme = velmora::text::ascii_lower(std::string_view(parsed->scheme()));
  public_default_port_ = default_port(scheme);
  Host host{std::move(*name), std::nullopt, false};
  std::string text = velmora::text::ascii_lower(std::string_view(parsed->encoded_host()));
  if (parsed->has_port() && !parsed->port().empty()) {
    auto port = parse_port(parsed->port());
    if (!port) return;
    if (port != public_default_port_) {
      host.port = port;
      text += ":" + std::to_string(*port);
    }
  }
  allowed_texts_.push_back(std::move(text));
  allowed_.push_back(std::move(host));
  public_origin_ = parse_origin(public_base_url, true);
}

std::optional<Refusal> HostOriginCheck::check_host(const std::vector<std::string_view>& values) const {
  if (values.empty()) return bad_request("missing Host header");
  if (values.size() > 1) return bad_request("Invalid Host header");
  if (!velmora::text::is_valid_utf8(values.front())) return bad_request("Invalid Host header encoding");
  auto seen = parse_host(velmora::text::trim(values.front()));
  if (!seen) return bad_request("Invalid Host header");
  for (const auto& allowed : allowed_) {
    // Loopback entries take any port; the public entry uses its scheme's default.
    if (host_matches(allowed, *seen, public_default_port_)) return std::nullopt;
  }
  return Refusal{403, "Forbidden: Host header is not allowed"};
}

std::optional<Refusal> HostOriginCheck::check_origin(const std::vector<std::string_view>& values) const {
  // A request without an Origin header passes.
  if (values.empty()) return std::nullopt;
  if (values.size() > 1) return bad_request("Invalid Origin header");
  if (!velmora::text::is_valid_utf8(values.front())) return bad_request("Invalid Origin header encoding");
  std::string_view text = velmora::text::trim(values.front());
  const Refusal forbidden{403, "Forbidden: Origin header is not allowed"};
  // An opaque origin (sandboxed frame, local file) is never ours.
  if (text == "null") return forbidden;
  auto seen = parse_origin(text, false);
  if (!seen) return bad_request("Invalid Origin header");
  if (public_origin_ && seen->scheme == public_origin_->scheme && seen->host == public_origin_->host &&
      seen->port == public_origin_->port) {
    return std::nullopt;
  }
  return forbidden;
}

}  // namespace velmora_mcp::web
