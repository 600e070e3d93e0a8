#include "vel/commands/mcp/grammar.hpp"

#include "vel/cli/options.hpp"

namespace vel::commands::mcp {

std::function<McpCommand()> declare(CLI::App& group) {
  (void)group;
  return [] { return McpCommand{}; };
}

}  // namespace vel::commands::mcp
