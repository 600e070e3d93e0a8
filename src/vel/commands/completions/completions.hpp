#pragma once
// `vel completions <shell>`: the completion script for the whole command
// tree, read from the parser's tree.

#include "vel/commands/completions/args.hpp"
#include "vel/commands/completions/model.hpp"
#include "vel/context.hpp"

namespace vel::commands::completions {

// The command tree the parser uses, as the completion scripts see it.
CommandSpec command_tree();

void run(const CompletionsArgs& args, Context& ctx);

}  // namespace vel::commands::completions
