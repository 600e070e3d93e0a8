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

  static HttpConfig load(HttpOverrides overrides);

  // The public base URL, one "/", and the path without its leading slashes.
  std::string public_url(std::string_view path) const;
};

// Throws velmora::Error with the URL parser's reason unless `text` parses as
// an absolute URL (any scheme).
void check_absolute_url(std::string_view text);

}  // namespace velmora_mcp::config
