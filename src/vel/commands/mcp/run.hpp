#pragma once
// The `vel mcp` group's runner: one arm per subcommand.

#include "vel/commands/mcp/args.hpp"
#include "vel/context.hpp"

namespace vel::commands::mcp {

void run(const McpCommand& command, Context& ctx);

// `vel mcp stdio`: resolves the tracker identity (the global --config and
// --instance select the instance that fills in what the option and the
// environment leave missing) and serves one MCP client on stdin and stdout
// until it closes the session or Ctrl+C.
void run_stdio(const McpStdioArgs& args, Context& ctx);

// `vel mcp serve`: the multi-user HTTP service until SIGINT or SIGTERM; the
// global --quiet and --dry-run do not apply.
void run_serve(const McpServeArgs& args, Context& ctx);

}  // namespace vel::commands::mcp
