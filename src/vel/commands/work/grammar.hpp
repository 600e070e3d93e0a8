#pragma once
// Grammar of `vel work`.

#include <functional>

#include "vel/commands/work/args.hpp"

namespace CLI {
class App;
}

namespace vel::commands::work {

// Declares the subcommands and arguments of `vel work` on `group` (the app the
// root grammar created for the group, about text included) and returns the
// reader that builds the parsed record after a successful parse.
std::function<WorkCommand()> declare(CLI::App& group);

}  // namespace vel::commands::work
