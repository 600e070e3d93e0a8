#pragma once
// Grammar of `vel mcp`.

#include <functional>

#include "vel/commands/mcp/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::mcp {

// Declares the subcommands and arguments of `vel mcp` on `group` (the app the
// root grammar created for the group, about text included) and returns the
// reader that builds the parsed record after a successful parse.
std::function<McpCommand()> declare(CLI::App& group);

}  // namespace vel::commands::mcp
