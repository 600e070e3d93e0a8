#pragma once
// Argument records of `vel mcp`: plain data filled by the grammar
// (grammar.cpp) and read by the group's runner. No CLI11 here.

#include <variant>

namespace vel::commands::mcp {

// Stands in until the group's subcommands are declared.
struct Undeclared {};

// The parsed subcommand of the group, one alternative per subcommand.
using McpCommand = std::variant<Undeclared>;

}  // namespace vel::commands::mcp

namespace vel::commands::mcp {

// True for `mcp serve` and `mcp stdio`, whose default log levels differ.
inline bool is_server_mode(const McpCommand& command) {
  (void)command;
  return false;
}

}  // namespace vel::commands::mcp
