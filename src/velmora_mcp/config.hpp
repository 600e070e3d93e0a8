#pragma once
// Settings of the MCP server: `Config` for stdio mode (one tracker identity),
// `HttpConfig` for the HTTP service (read from options, VELMORA_MCP_*
// environment variables and defaults).

#include <optional>
#include <string>
#include <string_view>

namespace velmora_mcp::config {

struct Config {
  std::string base_url;  // exactly as resolved; a trailing "/" stays
  std::string token;

  // Checks that the base URL parses as an absolute URL ("YouTrack base URL is
  // not a valid URL: {}", with the parser's error as cause).
  static Config create(std::string base_url, std::string token);
};

// Command-line values for HttpConfig; a given value wins even when empty.
struct HttpOverrides {
  std::optional<std::string> bind_addr;
  std::optional<std::string> public_base_url;
  std::optional<std::string> database_url;
};

struct HttpConfig {
  std::string bind_addr;
  std::string database_url;
  std::string youtrack_base_url;  // unchanged, a trailing "/" stays
  std::string public_base_url;    // every trailing "/" removed

  // Reads and checks the settings, each named as it was given (option or
  // environment variable). A URL setting that is no http or https URL with a
  // host fails with "YOUTRACK_BASE_URL is not a valid URL: {value}" or
  // "public base URL is not a valid URL: {value}", over "{setting} must be an
  // http:// or https:// URL with a host" (over the parser's reason, if any);
  // the bind address is checked with check_bind_address.
  static HttpConfig load(HttpOverrides overrides);

  // The public base URL, one "/", and the path without its leading slashes.
  std::string public_url(std::string_view path) const;
};

// Throws velmora::Error with the URL parser's reason unless `text` parses as
// an absolute URL (any scheme).
void check_absolute_url(std::string_view text);

// A URL setting that has no refusal text of its own (the Hub issuer): an
// http or https URL with a host, else velmora::Error "{setting} must be an
// http:// or https:// URL with a host, not `{value}`" (the parser's reason,
// if any, as its cause).
void check_web_url(std::string_view setting, std::string_view value);

// The address the service listens on: HOST:PORT (an IPv6 host in brackets),
// else velmora::Error "{setting} must be HOST:PORT, ...".
void check_bind_address(std::string_view setting, std::string_view value);

}  // namespace velmora_mcp::config
