#include "velmora_mcp/config.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <string_view>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace velmora_mcp::config {
namespace {

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The refusal of a port past the TCP range, worded alike wherever a setting
// names a port.
std::string port_out_of_range(std::string_view port) {
  return fmt::format("port {} is out of range (at most 65535)", port);
}

}  // namespace

void check_absolute_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw velmora::Error(parsed.error().message());
  // A URI may leave the host empty and give any number as port; a web URL
  // of these schemes may not (so the URL Standard refuses both), and such a
  // setting would only fail later, at the first request, less clearly.
  const auto view = [](auto part) { return std::string_view(part.data(), part.size()); };
  const std::string scheme = velmora::text::ascii_lower(view(parsed->scheme()));
  const bool needs_host =
      scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  if (needs_host && parsed->encoded_host().empty()) throw velmora::Error("the URL has no host");
  const std::string_view port = view(parsed->port());
  if (!port.empty()) {
    const auto number = velmora::text::parse_u64(port);
    if (!number || *number > 65535) throw velmora::Error(port_out_of_range(port));
  }
}

Config Config::create(std::string base_url, std::string token) {
  velmora::with_context(fmt::format("YouTrack base URL is not a valid URL: {}", base_url),
                        [&] { check_absolute_url(base_url); });
  return Config{std::move(base_url), std::move(token)};
}

namespace {

// Throws `refusal` (over the parser's reason, when there is one) unless
// `value` is an http or https URL with a host.
void require_web_url(std::string_view value, const std::string& refusal) {
  const auto refuse = [&] { throw velmora::Error(refusal); };
  // The scheme is checked before the parse: "hub.example.com" would
  // otherwise fail as "need more".
  const auto colon = value.find("://");
  if (colon == std::string_view::npos) refuse();
  const std::string scheme = velmora::text::ascii_lower(value.substr(0, colon));
  if (scheme != "http" && scheme != "https") refuse();
  try {
    check_absolute_url(value);
  } catch (const velmora::Error&) {
    std::throw_with_nested(velmora::Error(refusal));
  }
}

std::string web_url_form(std::string_view setting) {
  return fmt::format("{} must be an http:// or https:// URL with a host", setting);
}

// A refusal worded as "{what} is not a valid URL: {value}", which scripts
// match; the form the setting needs comes as its cause.
void check_url_setting(std::string_view what, std::string_view setting, std::string_view value) {
  velmora::with_context(fmt::format("{} is not a valid URL: {}", what, value),
                        [&] { require_web_url(value, web_url_form(setting)); });
}

}  // namespace

void check_web_url(std::string_view setting, std::string_view value) {
  require_web_url(value, fmt::format("{}, not `{}`", web_url_form(setting), value));
}

void check_bind_address(std::string_view setting, std::string_view value) {
  const auto colon = value.rfind(':');
  std::string_view host = colon == std::string_view::npos ? value : value.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const std::string_view port_text = colon == std::string_view::npos ? "" : value.substr(colon + 1);
  const bool numeric =
      !port_text.empty() && port_text.find_first_not_of("0123456789") == std::string_view::npos;
  // An IPv6 address keeps its colons inside brackets: "[::1]:8080".
  if (host.empty() || (!bracketed && host.find(':') != std::string_view::npos) || !numeric) {
    throw velmora::Error(
        fmt::format("{} must be HOST:PORT, for example 127.0.0.1:8080, 0.0.0.0:8080 or [::1]:8080, not `{}`",
                    setting, value));
  }
  // A port that is a number but too large: the form was right, the number not.
  const auto port = velmora::text::parse_u64(port_text);
  if (!port || *port > 65535) {
    throw velmora::Error(fmt::format("{} `{}`: {}", setting, value, port_out_of_range(port_text)));
  }
}

HttpConfig HttpConfig::load(HttpOverrides overrides) {
  std::string youtrack_base_url = velmora::env::required("YOUTRACK_BASE_URL");
  check_url_setting("YOUTRACK_BASE_URL", "YOUTRACK_BASE_URL", youtrack_base_url);

  const bool public_from_option = overrides.public_base_url.has_value();
  auto public_base_url =
      public_from_option ? overrides.public_base_url : velmora::env::text("VELMORA_MCP_PUBLIC_BASE_URL");
  if (!public_base_url) {
    throw velmora::Error(
        "public base URL is required (pass --public-base-url or set VELMORA_MCP_PUBLIC_BASE_URL)");
  }
  check_url_setting("public base URL",
                    public_from_option ? "--public-base-url" : "VELMORA_MCP_PUBLIC_BASE_URL",
                    *public_base_url);

  const bool bind_from_option = overrides.bind_addr.has_value();
  auto bind_addr = bind_from_option ? overrides.bind_addr : velmora::env::text("VELMORA_MCP_BIND_ADDR");
  if (bind_addr) check_bind_address(bind_from_option ? "--bind-addr" : "VELMORA_MCP_BIND_ADDR", *bind_addr);
  auto database_url =
      overrides.database_url ? overrides.database_url : velmora::env::text("VELMORA_MCP_DATABASE_URL");
  return HttpConfig{bind_addr.value_or("0.0.0.0:8080"), database_url.value_or("sqlite://velmora-mcp.db"),
                    std::move(youtrack_base_url), trim_trailing_slashes(*public_base_url)};
}

std::string HttpConfig::public_url(std::string_view path) const {
  std::string_view base = public_base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/{}", base, path);
}

}  // namespace velmora_mcp::config
