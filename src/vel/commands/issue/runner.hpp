#pragma once
// `vel issue`: loads the active configuration once and runs one subcommand.

#include "vel/commands/issue/args.hpp"
#include "vel/context.hpp"

namespace vel::commands::issue {

// Loads the configuration (a failure ends the command before any
// subcommand runs, a dry run included) and hands the record to its body.
void run(const IssueCommand& command, Context& ctx);

}  // namespace vel::commands::issue
