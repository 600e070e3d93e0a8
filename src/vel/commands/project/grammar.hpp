#pragma once
// Grammar of `vel project`.

#include <functional>

#include "vel/commands/project/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::project {

// Declares the subcommands and arguments of `vel project` on `group` (the app the
// root grammar created for the group, about text included) and returns the
// reader that builds the parsed record after a successful parse.
std::function<ProjectCommand()> declare(CLI::App& group);

}  // namespace vel::commands::project
