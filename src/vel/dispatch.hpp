#pragma once
// Runs the one top-level command of the process.

#include "vel/cli.hpp"
#include "vel/context.hpp"

namespace vel::commands {

// Hands the parsed command to its runner. Throws whatever the runner throws,
// unchanged; prints nothing of its own.
void dispatch(const cli::Commands& command, Context& ctx);

}  // namespace vel::commands
