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
    if (!number || *number > 65535)
      throw velmora::Error(fmt::format("port {} is out of range (at most 65535)", port));
  }
}

Config Config::create(std::string base_url, std::string token) {
  velmora::with_context(fmt::format("YouTrack base URL is not a valid URL: {}", base_url),
                        [&] { check_absolute_url(base_url); });
  return Config{std::move(base_url), std::move(token)};
}

HttpConfig HttpConfig::load(HttpOverrides overrides) {
  std::string youtrack_base_url = velmora::env::required("YOUTRACK_BASE_URL");
  velmora::with_context(fmt::format("YOUTRACK_BASE_URL is not a valid URL: {}", youtrack_base_url),
                        [&] { check_absolute_url(youtrack_base_url); });

  auto public_base_url = overrides.public_base_url ? overrides.public_base_url
                                                   : velmora::env::text("VELMORA_MCP_PUBLIC_BASE_URL");
  if (!public_base_url) {
    throw velmora::Error(
        "public base URL is required (pass --public-base-url or set VELMORA_MCP_PUBLIC_BASE_URL)");
  }
  velmora::with_context(fmt::format("public base URL is not a valid URL: {}", *public_base_url),
                        [&] { check_absolute_url(*public_base_url); });

  auto bind_addr = overrides.bind_addr ? overrides.bind_addr : velmora::env::text("VELMORA_MCP_BIND_ADDR");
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
