/*
 * Makes tracker links absolute against the instance base URL, and prepares URLs for display
 * without credentials. `http_origin` is the shared step: it parses with Boost.URL, lowercases the
 * scheme and host, and drops the default port. When no origin can be had, `resolve_youtrack_url`
 * falls back to joining texts and `display_origin` falls back to `redact_url`.
 */
#include "velmora_client/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/text.hpp"

namespace velmora_client::client {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  // `substr` clamps its length, so a shorter `s` simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// "scheme://host[:port]" of an http(s) URL, the port only when it is not the
// scheme's default; empty when `url` is not an http(s) URL with a host.
std::string http_origin(const boost::urls::url_view& url) {
  auto scheme = velmora::text::ascii_lower(url.scheme());
  // An empty result means "no usable origin"; callers take their text fallback.
  if ((scheme != "http" && scheme != "https") || !url.has_authority() || url.encoded_host().empty()) {
    return {};
  }
  std::string origin = scheme + "://" + velmora::text::ascii_lower(url.encoded_host());
  // A port separator with no digits ("host:") is treated as no port.
  if (url.has_port() && !url.port().empty()) {
    auto number = velmora::text::parse_u64(url.port());
    // A non-numeric or out-of-range port makes the whole origin empty.
    if (!number || *number > 65535) return {};
    std::uint64_t default_port = scheme == "http" ? 80 : 443;
    if (*number != default_port) origin += ":" + std::to_string(*number);
  }
  return origin;
}

}  // namespace

std::string resolve_youtrack_url(std::string_view base_url, std::string_view link) {
  if (starts_with(link, "http://") || starts_with(link, "https://")) return std::string(link);
  // A relative link gets a leading slash: "api/f" becomes "/api/f".
  std::string path = starts_with(link, "/") ? std::string(link) : "/" + std::string(link);

  auto parsed = boost::urls::parse_uri(base_url);
  std::string origin = parsed ? http_origin(*parsed) : std::string();
  // Without an origin the base is used as text: base "tracker" and link "x" give "tracker/x".
  if (origin.empty()) return std::string(base_url) + path;

  // The trailing slashes are trimmed so a base of "/yt/" compares as "/yt", and "/" becomes empty.
  std::string_view base_path = parsed->encoded_path();
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);

  if (base_path.empty() || path == base_path ||
      (starts_with(path, base_path) && path.size() > base_path.size() && path[base_path.size()] == '/')) {
    return origin + path;
  }
  return origin + std::string(base_path) + path;
}

std::string display_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  std::string origin = parsed ? http_origin(*parsed) : std::string();
  // Text that is not an http(s) URL is still shown without credentials.
  return origin.empty() ? redact_url(url) : origin;
}

std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  // The authority runs from after "://" to the first '/', '?' or '#', or to the end.
  auto authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto authority = url.substr(authority_start, authority_end - authority_start);
  // Everything before the last '@' of the authority is hidden, so an '@' in a password is covered
  // too.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_start));
  out += "***";
  out += url.substr(authority_start + at);
  return out;
}

}  // namespace velmora_client::client
