#pragma once
// Grammar of `vel project vcs`.

#include <functional>

#include "vel/commands/project/vcs/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::project::vcs {

// Declares the subcommands and arguments of `vel project vcs` on `group` (the app the
// root grammar created for the group, about text included) and returns the
// reader that builds the parsed record after a successful parse.
std::function<VcsCommand()> declare(CLI::App& group);

}  // namespace vel::commands::project::vcs
