#pragma once
// Grammar of `vel sprint`.

#include <functional>

#include "vel/commands/sprint/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::sprint {

// Declares the subcommands and arguments of `vel sprint` on `group` (the app the
// root grammar created for the group, about text included) and returns the
// reader that builds the parsed record after a successful parse.
std::function<SprintCommand()> declare(CLI::App& group);

}  // namespace vel::commands::sprint
