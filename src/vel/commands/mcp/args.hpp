#pragma once
// Argument records of the `mcp` command group. Every option value is kept
// exactly as given (an empty text included); fallbacks to environment
// variables and defaults are applied by the runners, never here.

#include <optional>
#include <string>
#include <variant>

namespace vel::commands::mcp {

struct McpServeArgs {
  std::optional<std::string> bind_addr;
  std::optional<std::string> public_base_url;
  std::optional<std::string> database_url;
};

struct McpStdioArgs {
  std::optional<std::string> base_url;
};

struct InstallArgs {
  std::string public_base_url;
  std::optional<std::string> youtrack_base_url;
  std::string hub_issuer;
  std::string hub_client_id;
  std::optional<std::string> hub_client_secret;
  std::optional<std::string> hub_scope;
  std::optional<std::string> bind_addr;
  std::optional<std::string> database_url;
  std::optional<std::string> admin_hub_login;
  bool no_start = false;
};

struct UninstallArgs {
  bool purge = false;
};

using ServiceAction = std::variant<InstallArgs, UninstallArgs>;

struct ServiceCommand {
  ServiceAction action;
};

struct AllowlistAdd {
  std::string entry;
};

struct AllowlistList {};

struct AllowlistRemove {
  std::string entry;
};

using AllowlistAction = std::variant<AllowlistAdd, AllowlistList, AllowlistRemove>;

struct AllowlistCommand {
  std::optional<std::string> database_url;
  AllowlistAction action;
};

// One mcp subcommand: serve, stdio, service, allowlist.
using McpCommand = std::variant<McpServeArgs, McpStdioArgs, ServiceCommand, AllowlistCommand>;

// The two server modes (they get their own default log levels).
inline bool is_server_mode(const McpCommand& c) {
  return std::holds_alternative<McpServeArgs>(c) || std::holds_alternative<McpStdioArgs>(c);
}

}  // namespace vel::commands::mcp
